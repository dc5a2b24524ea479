-- Game servers: a game's server key, kept only as the SHA-256 of the key in upper
-- case, and the players who logged in to a game with a server, so that the server can
-- be told to forget one whose account is deleted (the row goes when it answers).

CREATE TABLE IF NOT EXISTS server_keys (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  key_hash BINARY(32) NOT NULL,
  created DATETIME(3) NOT NULL,
  PRIMARY KEY (game),
  CONSTRAINT server_keys_game FOREIGN KEY (game) REFERENCES games (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS server_players (
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  player BIGINT NOT NULL,
  forget BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (game, player),
  KEY server_players_player (player),
  KEY server_players_forget (game, forget, player),
  CONSTRAINT server_players_game FOREIGN KEY (game) REFERENCES games (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;
