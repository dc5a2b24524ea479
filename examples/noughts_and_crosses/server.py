#!/usr/bin/env python3
"""A game server for velmora that referees noughts and crosses in mode "authority".

The hub seats two players in a match and hands everything they send to this server;
the server keeps the board, tells the players what happened and declares the result.
It speaks the hub's game-server protocol: one JSON object per line, both ways, over TLS.
The hub's certificate is trusted by its fingerprint alone (the "certificate" logged
when the hub starts), so a self-signed certificate is enough.

How a match goes, as the players see it:
    FROM,0,"NOUGHTS AND CROSSES: SEAT 1 IS X, SEAT 2 IS O."
    FROM,0,"SEND ALL,<SQUARE 1-9> ON YOUR TURN."
    FROM,0,1 2 3     the board, three rows (a free square shows its number)
    FROM,0,4 5 6
    FROM,0,7 8 9
    FROM,0,"X TO MOVE"
    ALL,5            a player's move (any ALL or TELL,0 reaches only the server)
    ...
    OVER,1,"ANN WINS"

Run it (Python 3.8 or later, standard library only):
    VELMORA_SERVER_KEY=... python3 server.py --game NAC --port 6503 \\
        --fingerprint AB:CD:...   (the hub's certificate fingerprint)
"""

import argparse
import hashlib
import hmac
import json
import os
import socket
import ssl
import sys
import time

PROTOCOL_VERSION = 1
# The hub takes lines of up to 64 KiB; its own lines are far shorter.
MAX_LINE = 65536
# Failures that retrying cannot mend: the server stops instead of reconnecting.
FATAL = {"version", "unknown_game", "suspended", "no_server_mode", "bad_key", "replaced"}

LINES = [(0, 1, 2), (3, 4, 5), (6, 7, 8), (0, 3, 6), (1, 4, 7), (2, 5, 8), (0, 4, 8), (2, 4, 6)]
MARKS = {1: "X", 2: "O"}


def log(*parts):
    print("nac:", *parts, file=sys.stderr, flush=True)


class Board:
    """One match's board: nine squares, seat 1 plays X and moves first."""

    def __init__(self, handles):
        self.squares = [0] * 9  # 0 empty, else the seat that took it
        self.turn = 1
        self.handles = handles  # seat number -> handle

    def rows(self):
        def mark(i):
            return MARKS.get(self.squares[i]) or str(i + 1)

        return ["%s %s %s" % (mark(r), mark(r + 1), mark(r + 2)) for r in (0, 3, 6)]

    def winner(self):
        """The winning seat, 0 for a draw, None while the game goes on."""
        for a, b, c in LINES:
            if self.squares[a] and self.squares[a] == self.squares[b] == self.squares[c]:
                return self.squares[a]
        return 0 if all(self.squares) else None


class GameServer:
    def __init__(self, conn, game):
        self.conn = conn
        self.reader = conn.makefile("rb")
        self.game = game
        self.boards = {}  # match id -> Board
        self.next_id = 0

    # --- talking to the hub ---

    def op(self, name, **keys):
        """Sends an op with a request id, so that a failure comes back as a reply."""
        self.next_id += 1
        keys = dict(op=name, id=self.next_id, **keys)
        line = json.dumps(keys, separators=(",", ":"), ensure_ascii=False)
        self.conn.sendall(line.encode("utf-8") + b"\n")

    def say(self, match, text, to="all"):
        self.op("send", match=match, to=to, text=text)

    def show(self, match, board):
        for row in board.rows():
            self.op("send", match=match, to="all", line=row)

    def events(self):
        while True:
            line = self.reader.readline(MAX_LINE + 1)
            if not line:
                return
            if not line.strip():
                continue
            yield json.loads(line)

    def login(self, key):
        self.op("hello", v=PROTOCOL_VERSION, game=self.game, key=key)
        for ev in self.events():
            if ev.get("ev") == "welcome":
                log("logged in as the server of", ev["game"])
                return
            raise HubError(ev.get("error", "?"), ev.get("text", ""))
        raise HubError("closed", "the hub closed the connection")

    # --- the game ---

    def serve(self):
        for ev in self.events():
            handler = getattr(self, "on_" + ev.get("ev", ""), None)
            if handler:
                handler(ev)

    def on_open(self, ev):
        match = ev["match"]
        if match in self.boards:
            # Back after a lost connection: the board is still ours.
            self.show(match, self.boards[match])
            return
        handles = {s["seat"]: s["handle"] for s in ev["seats"]}
        self.boards[match] = Board(handles)
        if ev["playing"]:
            # A match that began before this server started: its board is lost.
            self.op("end", match=match, result=-1, reason="THE GAME SERVER RESTARTED")

    def on_ready(self, ev):
        match = ev["match"]
        board = self.boards.get(match)
        if not board:
            return
        self.say(match, "NOUGHTS AND CROSSES: SEAT 1 IS X, SEAT 2 IS O.")
        self.say(match, "SEND ALL,<SQUARE 1-9> ON YOUR TURN.")
        self.show(match, board)
        self.say(match, "X TO MOVE")

    def on_msg(self, ev):
        match, seat = ev["match"], ev["seat"]
        board = self.boards.get(match)
        if not board or "line" not in ev:
            return
        text = ev["line"].strip()
        if seat != board.turn:
            self.say(match, "NOT YOUR TURN", to=seat)
            return
        if len(text) != 1 or text not in "123456789":
            self.say(match, "SEND A SQUARE, 1 TO 9", to=seat)
            return
        square = int(text) - 1
        if board.squares[square]:
            self.say(match, "THAT SQUARE IS TAKEN", to=seat)
            return
        board.squares[square] = seat
        board.turn = 3 - seat
        self.show(match, board)
        result = board.winner()
        if result is None:
            self.say(match, MARKS[board.turn] + " TO MOVE")
            return
        # The hub names the winner ("ANN WINS") or calls a draw when no reason is given.
        self.op("end", match=match, result=result)

    def on_leave(self, ev):
        board = self.boards.get(ev["match"])
        if board and ev.get("out") and board.winner() is None:
            other = 3 - ev["seat"]
            self.op("end", match=ev["match"], result=other, reason=board.handles[other] + " WINS, NO OPPONENT")

    def on_end(self, ev):
        # The players reported an end: the board decides, and an unfinished game has no result.
        board = self.boards.get(ev["match"])
        result = board.winner() if board else None
        if result is None:
            self.op("end", match=ev["match"], result=-1, reason="UNFINISHED")
        else:
            self.op("end", match=ev["match"], result=result)

    def on_close(self, ev):
        self.boards.pop(ev["match"], None)

    def on_reply(self, ev):
        if not ev.get("ok"):
            log("op", ev.get("id"), "refused:", ev.get("error"), ev.get("text"))

    def on_error(self, ev):
        log("error:", ev.get("error"), ev.get("text"), ev.get("op", ""))
        if "op" not in ev and ev.get("error") in FATAL | {"shutting_down", "too_long", "bad_request"}:
            raise HubError(ev["error"], ev.get("text", ""))


class HubError(Exception):
    def __init__(self, code, text):
        super().__init__("%s: %s" % (code, text))
        self.code = code


def fingerprint(der):
    digest = hashlib.sha256(der).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


def connect(args):
    sock = socket.create_connection((args.host, args.port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.plain:
        sock.settimeout(None)
        return sock
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    # The certificate is checked against the pinned fingerprint below, not against a
    # certificate authority: the hub's may be self-signed.
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    conn = ctx.wrap_socket(sock, server_hostname=args.host)
    seen = fingerprint(conn.getpeercert(binary_form=True))
    want = args.fingerprint.strip().upper()
    if not hmac.compare_digest(seen.encode(), want.encode()):
        conn.close()
        raise HubError("certificate", "the hub's certificate is %s, not the pinned %s" % (seen, want))
    conn.settimeout(None)
    return conn


def main():
    p = argparse.ArgumentParser(description="A noughts-and-crosses game server for velmora.")
    p.add_argument("--host", default="127.0.0.1", help="the hub's address")
    p.add_argument("--port", type=int, default=6503, help="the game servers' port")
    p.add_argument("--game", required=True, help="the game's id, in mode authority")
    p.add_argument("--fingerprint", default="", help="the hub's certificate fingerprint (SHA-256)")
    p.add_argument("--key-file", help="a file holding the game's server key (else $VELMORA_SERVER_KEY)")
    p.add_argument("--plain", action="store_true", help="the development plain port, without TLS")
    args = p.parse_args()
    if not args.plain and not args.fingerprint:
        p.error("--fingerprint is required with TLS")
    if args.key_file:
        with open(args.key_file, encoding="utf-8") as f:
            key = f.read().strip()
    else:
        key = os.environ.get("VELMORA_SERVER_KEY", "")
    if not key:
        p.error("no server key: give --key-file or set VELMORA_SERVER_KEY")

    pause = 1
    while True:
        try:
            conn = connect(args)
            server = GameServer(conn, args.game.upper())
            server.login(key)
            pause = 1
            server.serve()
            log("the hub closed the connection")
        except HubError as e:
            log(e)
            if e.code in FATAL or e.code == "certificate":
                return 1
        except (OSError, ValueError) as e:
            log("connection lost:", e)
        # Reconnect, waiting a little longer each time (at most 30 s).
        time.sleep(pause)
        pause = min(pause * 2, 30)


if __name__ == "__main__":
    sys.exit(main())
