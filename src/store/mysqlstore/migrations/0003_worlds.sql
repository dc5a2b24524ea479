-- Saved party instances of world games. A party's id comes from the "match" counter;
-- visited is when a member last entered it; closed is set when it ends for good. Its
-- members are fixed when it forms, in seat order; a member who quits keeps the seat.

CREATE TABLE IF NOT EXISTS parties (
  id INT NOT NULL,
  game VARCHAR(8) CHARACTER SET ascii COLLATE ascii_bin NOT NULL,
  created DATETIME(3) NOT NULL,
  visited DATETIME(3) NOT NULL,
  closed DATETIME(3) NULL,
  reason VARCHAR(80) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY parties_due (closed, visited),
  KEY parties_game (game, closed),
  CONSTRAINT parties_game FOREIGN KEY (game) REFERENCES games (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;

CREATE TABLE IF NOT EXISTS party_members (
  party_id INT NOT NULL,
  seat SMALLINT NOT NULL,
  player BIGINT NOT NULL,
  visited DATETIME(3) NOT NULL,
  quit BOOLEAN NOT NULL DEFAULT FALSE,
  PRIMARY KEY (party_id, seat),
  KEY party_members_player (player, party_id),
  CONSTRAINT party_members_party FOREIGN KEY (party_id) REFERENCES parties (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_0900_ai_ci;
