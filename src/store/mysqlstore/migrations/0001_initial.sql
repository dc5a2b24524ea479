-- The first schema: the id counter, players with their held handles and login
-- tokens, games with their boards, testers and moderation history, results with the
-- wins and score boards, stored turn-based matches with their seats and moves, and
-- saved data. Ids, handles, tokens and keys are ASCII compared byte for byte; times are
-- UTC to the millisecond. Every statement may run again: a migration that stopped half
-- way is run again whole.

CREATE TABLE IF NOT EXISTS counters (
  name VARCHAR(16) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  next BIGINT NOT NULL,
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

INSERT IGNORE INTO counters (name, next) VALUES ('match', 1);

CREATE TABLE IF NOT EXISTS players (
  id BIGINT NOT NULL AUTO_INCREMENT,
  wp_user BIGINT NULL,
  handle VARCHAR(12) CHARACTER SET ascii COLLATE ascii_bin NULL,
  created DATETIME(3) NOT NULL,
  deleted DATETIME(3) NULL,
  PRIMARY KEY (id),
  UNIQUE KEY players_wp_user (wp_user),
  UNIQUE KEY players_handle (handle)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS held_handles (
  handle VARCHAR(12) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  held_until DATETIME(3) NOT NULL,
  PRIMARY KEY (handle)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS tokens (
  token CHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  player BIGINT NOT NULL,
  label VARCHAR(40) NOT NULL,
  created DATETIME(3) NOT NULL,
  last_used DATETIME(3) NULL,
  PRIMARY KEY (token),
  KEY tokens_player (player),
  CONSTRAINT tokens_player FOREIGN KEY (player) REFERENCES players (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

-- A purged game keeps its row, so that its id is never registered again.
CREATE TABLE IF NOT EXISTS games (
  id VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  owner BIGINT NULL,
  name VARCHAR(40) NOT NULL,
  description TEXT NOT NULL,
  kind VARCHAR(8) CHARACTER SET ascii NOT NULL,
  mode VARCHAR(10) CHARACTER SET ascii NOT NULL,
  min_players SMALLINT NOT NULL,
  max_players SMALLINT NOT NULL,
  turn_limit INT NOT NULL DEFAULT 0,
  instances VARCHAR(8) CHARACTER SET ascii NOT NULL DEFAULT '',
  presence VARCHAR(8) CHARACTER SET ascii NOT NULL DEFAULT '',
  visibility VARCHAR(8) CHARACTER SET ascii NOT NULL,
  delisted_by BIGINT NULL,
  delisted_at DATETIME(3) NULL,
  delisted_reason VARCHAR(500) NULL,
  suspended_by BIGINT NULL,
  suspended_at DATETIME(3) NULL,
  suspended_reason VARCHAR(500) NULL,
  created DATETIME(3) NOT NULL,
  updated DATETIME(3) NOT NULL,
  deleted DATETIME(3) NULL,
  purged BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (id),
  KEY games_owner (owner),
  KEY games_updated (updated),
  CONSTRAINT games_owner FOREIGN KEY (owner) REFERENCES players (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS boards (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  id VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  pos TINYINT NOT NULL,
  label VARCHAR(40) NOT NULL,
  sort VARCHAR(4) CHARACTER SET ascii NOT NULL,
  keep VARCHAR(6) CHARACTER SET ascii NOT NULL,
  submit VARCHAR(8) CHARACTER SET ascii NOT NULL,
  PRIMARY KEY (game, id),
  CONSTRAINT boards_game FOREIGN KEY (game) REFERENCES games (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS testers (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  player BIGINT NOT NULL,
  PRIMARY KEY (game, player),
  KEY testers_player (player),
  CONSTRAINT testers_game FOREIGN KEY (game) REFERENCES games (id),
  CONSTRAINT testers_player FOREIGN KEY (player) REFERENCES players (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS game_actions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  action VARCHAR(12) CHARACTER SET ascii NOT NULL,
  by_user BIGINT NOT NULL,
  at DATETIME(3) NOT NULL,
  reason VARCHAR(500) NOT NULL,
  PRIMARY KEY (id),
  KEY game_actions_game (game, id),
  CONSTRAINT game_actions_game FOREIGN KEY (game) REFERENCES games (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

-- Results are kept for good and outlive a purged game: no foreign key. A match is
-- recorded once: a result written again after its first write landed is refused by
-- results_match.
CREATE TABLE IF NOT EXISTS results (
  id BIGINT NOT NULL AUTO_INCREMENT,
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  match_id INT NOT NULL,
  kind VARCHAR(8) CHARACTER SET ascii NOT NULL,
  winner SMALLINT NOT NULL,
  disputed BOOLEAN NOT NULL,
  reason VARCHAR(80) NOT NULL,
  ended DATETIME(3) NOT NULL,
  PRIMARY KEY (id),
  KEY results_game (game, id),
  UNIQUE KEY results_match (game, match_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS result_players (
  result BIGINT NOT NULL,
  seat SMALLINT NOT NULL,
  player BIGINT NOT NULL,
  played BOOLEAN NOT NULL DEFAULT TRUE,
  PRIMARY KEY (result, seat),
  KEY result_players_player (player, result),
  CONSTRAINT result_players_result FOREIGN KEY (result) REFERENCES results (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS wins (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  player BIGINT NOT NULL,
  wins INT NOT NULL,
  losses INT NOT NULL,
  draws INT NOT NULL,
  at DATETIME(3) NOT NULL,
  PRIMARY KEY (game, player),
  KEY wins_rank (game, wins, losses, at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS scores (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  board VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  player BIGINT NOT NULL,
  value BIGINT NOT NULL,
  at DATETIME(3) NOT NULL,
  PRIMARY KEY (game, board, player),
  KEY scores_rank (game, board, value, at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

-- A match's id comes from the "match" counter. Its due time is when the turn runs out
-- (due_forfeit) or when the match counts as abandoned.
CREATE TABLE IF NOT EXISTS turn_matches (
  id INT NOT NULL,
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  turn SMALLINT NOT NULL,
  moves INT NOT NULL,
  due DATETIME(3) NULL,
  due_forfeit BOOLEAN NOT NULL,
  is_over BOOLEAN NOT NULL,
  winner SMALLINT NOT NULL,
  disputed BOOLEAN NOT NULL,
  reason VARCHAR(80) NOT NULL,
  created DATETIME(3) NOT NULL,
  last_move DATETIME(3) NOT NULL,
  ended DATETIME(3) NULL,
  moves_gone BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (id),
  KEY turn_matches_game (game),
  KEY turn_matches_due (is_over, due),
  KEY turn_matches_ended (is_over, ended)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS turn_seats (
  match_id INT NOT NULL,
  seat SMALLINT NOT NULL,
  player BIGINT NOT NULL,
  is_out BOOLEAN NOT NULL,
  played BOOLEAN NOT NULL DEFAULT TRUE,
  reported BOOLEAN NOT NULL,
  report SMALLINT NOT NULL,
  PRIMARY KEY (match_id, seat),
  KEY turn_seats_player (player, match_id),
  CONSTRAINT turn_seats_match FOREIGN KEY (match_id) REFERENCES turn_matches (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS turn_moves (
  match_id INT NOT NULL,
  n INT NOT NULL,
  seat SMALLINT NOT NULL,
  payload VARBINARY(160) NOT NULL,
  at DATETIME(3) NOT NULL,
  PRIMARY KEY (match_id, n),
  CONSTRAINT turn_moves_match FOREIGN KEY (match_id) REFERENCES turn_matches (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

-- Saved data; player 0 is the game's own scope. saved_usage counts the bytes of key
-- and value per player and game, for the quotas. A value is a MEDIUMBLOB: the game's
-- own scope is bound only by the game's 4 MB, which a BLOB (64 KB) could not hold.
CREATE TABLE IF NOT EXISTS saved (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  player BIGINT NOT NULL,
  k VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  v MEDIUMBLOB NOT NULL,
  PRIMARY KEY (game, player, k),
  KEY saved_player (player)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS saved_usage (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  player BIGINT NOT NULL,
  used INT NOT NULL,
  PRIMARY KEY (game, player),
  KEY saved_usage_player (player)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;
