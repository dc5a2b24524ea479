-- Achievements, the awards players hold, and game pages. An achievement is what the
-- game's server last awarded under its id; created is when it was first awarded. The
-- primary key of awards counts an achievement's holders; awards_recent reads a game's
-- latest awards backwards, equal times by achievement and player.

CREATE TABLE IF NOT EXISTS achievements (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  id VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  title VARCHAR(40) NOT NULL,
  text VARCHAR(120) NOT NULL,
  created DATETIME(3) NOT NULL,
  PRIMARY KEY (game, id),
  CONSTRAINT achievements_game FOREIGN KEY (game) REFERENCES games (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS awards (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  achievement VARCHAR(32) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  player BIGINT NOT NULL,
  at DATETIME(3) NOT NULL,
  PRIMARY KEY (game, achievement, player),
  KEY awards_recent (game, at),
  KEY awards_player (player, game, at),
  CONSTRAINT awards_achievement FOREIGN KEY (game, achievement) REFERENCES achievements (game, id),
  CONSTRAINT awards_player FOREIGN KEY (player) REFERENCES players (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS game_pages (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  text TEXT NOT NULL,
  at DATETIME(3) NOT NULL,
  PRIMARY KEY (game),
  CONSTRAINT game_pages_game FOREIGN KEY (game) REFERENCES games (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;
