-- Moderation of players and the chat log. A player has at most one mute and one ban
-- in force; ends is NULL for good. The administrator's actions are kept for good. The
-- chat log has no foreign keys: a line outlives a purged game, and a batch of lines
-- must not fail on one of them. Each filter of the chat log has an index that ends in
-- id, so a page newest first is read from the index.

CREATE TABLE IF NOT EXISTS player_sanctions (
  player BIGINT NOT NULL,
  kind VARCHAR(4) CHARACTER SET ascii NOT NULL,
  by_user BIGINT NOT NULL,
  at DATETIME(3) NOT NULL,
  ends DATETIME(3) NULL,
  reason VARCHAR(500) NOT NULL,
  PRIMARY KEY (player, kind),
  CONSTRAINT player_sanctions_player FOREIGN KEY (player) REFERENCES players (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS player_actions (
  id BIGINT NOT NULL AUTO_INCREMENT,
  player BIGINT NOT NULL,
  action VARCHAR(8) CHARACTER SET ascii NOT NULL,
  by_user BIGINT NOT NULL,
  at DATETIME(3) NOT NULL,
  ends DATETIME(3) NULL,
  reason VARCHAR(500) NOT NULL,
  PRIMARY KEY (id),
  KEY player_actions_player (player, id),
  CONSTRAINT player_actions_player FOREIGN KEY (player) REFERENCES players (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

-- The text's collation makes a search ignore case but not accents.
CREATE TABLE IF NOT EXISTS chat_log (
  id BIGINT NOT NULL AUTO_INCREMENT,
  at DATETIME(3) NOT NULL,
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  room VARCHAR(5) CHARACTER SET ascii NOT NULL,
  match_id INT NOT NULL,
  place VARCHAR(32) NOT NULL,
  player BIGINT NOT NULL,
  handle VARCHAR(12) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  text VARCHAR(100) COLLATE utf8mb4_0900_as_ci NOT NULL,
  PRIMARY KEY (id),
  KEY chat_log_at (at),
  KEY chat_log_player (player, id),
  KEY chat_log_handle (handle, id),
  KEY chat_log_game (game, id),
  KEY chat_log_match (match_id, id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;
