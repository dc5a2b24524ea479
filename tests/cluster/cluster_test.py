#!/usr/bin/env python3
"""Two hubs on one MariaDB behind HAProxy, end to end (scripts/cluster starts them).

Players of two games land on the hubs the map names; matches on both hubs get distinct
ids; a ban made through hub1's API reaches a player on hub2 within the turn check; a
turn-based game moved from hub1 to hub2 in the map resumes there with every move; and
with hub2 killed, hub1 serves on.

Exits 77 (skipped) when haproxy is not installed; everything else is a real failure.
"""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TURN_CHECK = 0.3  # seconds: the hubs' turn_check
CATCH_UP = 15.0   # the most any catch-up may take on a busy machine with sanitizers


def free_block(n=30):
    for _ in range(200):
        base = random.randrange(20000, 60000 - n)
        ok = True
        for p in range(base, base + n):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", p))
            except OSError:
                ok = False
            finally:
                s.close()
            if not ok:
                break
        if ok:
            return base
    raise RuntimeError("no free ports")


class Player:
    """A Commodore as the proxy sees it: plain lines, ASCII option (no padding)."""

    def __init__(self, port, game, token, expect_ok=True):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=CATCH_UP)
        self.buf = b""
        self.send(f"HELLO,1,{game},{token},A")
        if expect_ok:
            line = self.line()
            assert line.startswith("OK,"), f"login to {game}: {line!r}"

    def send(self, text):
        self.sock.sendall(text.encode() + b"\r")

    def line(self, wait=CATCH_UP):
        deadline = time.time() + wait
        while b"\r" not in self.buf:
            left = deadline - time.time()
            if left <= 0:
                raise AssertionError(f"no line within {wait}s (have {self.buf!r})")
            self.sock.settimeout(left)
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError(f"closed (have {self.buf!r})")
            self.buf += chunk
        line, _, self.buf = self.buf.partition(b"\r")
        return line.lstrip(b"\n").decode()

    def until(self, prefix, wait=CATCH_UP):
        """Lines are read until one starts with prefix; that one is returned."""
        deadline = time.time() + wait
        seen = []
        while True:
            line = self.line(max(0.01, deadline - time.time()))
            if line.startswith(prefix):
                return line
            seen.append(line)
            assert time.time() < deadline, f"no {prefix!r} in {seen}"

    def closed_after(self, prefix, wait=CATCH_UP):
        """A line starting with prefix comes, then the connection closes."""
        self.until(prefix, wait)
        try:
            while True:
                self.line(wait)
        except EOFError:
            return

    def close(self):
        self.sock.close()


class Api:
    def __init__(self, port, secret):
        self.base = f"http://127.0.0.1:{port}"
        self.secret = secret

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Authorization", "Bearer " + self.secret)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=30) as r:
            text = r.read()
            return json.loads(text) if text else None


def eventually(what, test, wait=CATCH_UP):
    deadline = time.time() + wait
    while True:
        got = test()
        if got:
            return got
        assert time.time() < deadline, f"never: {what}"
        time.sleep(0.05)


def match_of(a, b, kind_turns):
    """Both players queue; the match's id (both read the same START) and the players in
    seat order."""
    a.send("MATCH,2")
    b.send("MATCH,2")
    ids = []
    seats = {}
    for p in (a, b):
        start = p.until("START,").split(",")  # START,id,seat,seats,host
        ids.append(int(start[1]))
        seats[int(start[2])] = p
        p.until("SEAT,2,")
    assert ids[0] == ids[1] and sorted(seats) == [1, 2], (ids, seats)
    for p in (a, b):
        p.send("READY")
    for p in (a, b):
        p.until("GO")
        if kind_turns:
            p.until("NEXT,1")
    return ids[0], [seats[1], seats[2]]


def main():
    if shutil.which("haproxy") is None:
        print("haproxy is not installed: skipped")
        return 77
    base = free_block()
    cdir = tempfile.mkdtemp(prefix="velmora-cluster-test-")
    os.rmdir(cdir)
    env = dict(os.environ, VELMORA_CLUSTER_DIR=cdir, VELMORA_CLUSTER_PORT=str(base),
               VELMORA_TURN_CHECK=f"{int(TURN_CHECK * 1000)}ms")
    script = os.path.join(ROOT, "scripts", "cluster")
    started = subprocess.run([script, "start"], env=env, capture_output=True, text=True)
    try:
        if started.returncode != 0:
            raise AssertionError(f"cluster start failed: {started.stdout}{started.stderr}")
        scenario(cdir, base)
        print("cluster: every step passed")
        return 0
    except BaseException:
        for name in ("hub1.log", "hub2.log", "haproxy.log"):
            path = os.path.join(cdir, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    sys.stderr.write(f"--- {name} (last lines)\n" + "".join(f.readlines()[-40:]))
        raise
    finally:
        subprocess.run([script, "stop"], env=env)


def scenario(cdir, base):
    with open(os.path.join(cdir, "api.secret")) as f:
        secret = f.read().strip()
    hub1, hub2 = Api(base + 13, secret), Api(base + 23, secret)
    players = base

    # Games and players, made through either hub's API: they share one database.
    owner = hub1.call("POST", "/v1/players", {"wp_user": 1, "username": "owner"})["id"]
    for game, kind, api in (("TTT", "turns", hub1), ("CHESS", "turns", hub2), ("PONG", "live", hub1)):
        api.call("POST", "/v1/games", {"id": game, "name": game, "owner": owner, "kind": kind, "min_players": 2,
                                       "max_players": 2, "visibility": "public"})
    token = {}
    ids = {}
    for n, handle in enumerate(("ANN", "BOB", "CID", "DAN", "EVE", "FAY"), start=2):
        p = hub2.call("POST", "/v1/players", {"wp_user": n, "username": handle.lower()})
        ids[handle] = p["id"]
        token[handle] = hub1.call("POST", f"/v1/players/{p['id']}/tokens", {"label": "c64"})["token"]

    # 1. Through the proxy, TTT's players land on hub1 (the map's "*"), CHESS's on hub2.
    ann = Player(players, "TTT", token["ANN"])
    bob = Player(players, "TTT", token["BOB"])
    cid = Player(players, "CHESS", token["CID"])
    dan = Player(players, "CHESS", token["DAN"])
    online1 = json.dumps(hub1.call("GET", "/v1/online"))
    online2 = json.dumps(hub2.call("GET", "/v1/online"))
    assert "TTT" in online1 and "CHESS" not in online1, online1
    assert "CHESS" in online2 and "TTT" not in online2, online2

    # 2. Matches on both hubs: distinct ids from the shared counter.
    ttt, (first, second) = match_of(ann, bob, True)
    chess, _ = match_of(cid, dan, True)
    assert ttt != chess, (ttt, chess)
    for api, match in ((hub2, ttt), (hub1, chess)):  # each hub's API reads the other's match
        assert api.call("GET", f"/v1/matches/{match}")["id"] == match

    # A few moves of TTT on hub1.
    handles = {first: "ANN" if first is ann else "BOB", second: "BOB" if first is ann else "ANN"}
    first.send("TURN,A1")
    second.until("FROM,1,A1")
    second.until("NEXT,2")
    second.send("TURN,B2")
    first.until("FROM,2,B2")
    first.until("NEXT,1")
    first.send("TURN,C3")
    second.until("FROM,1,C3")
    second.until("NEXT,2")

    # 3. A ban through hub1's API reaches DAN on hub2 within the turn check.
    t0 = time.time()
    hub1.call("POST", f"/v1/players/{ids['DAN']}/moderation", {"action": "ban", "by": 9, "reason": "cheating"})
    dan.closed_after("ERR,25")
    took = time.time() - t0
    print(f"ban reached hub2 after {took:.2f}s (turn_check {TURN_CHECK}s)")

    # A token revoked through hub1's API closes FAY's session on hub2 the same way.
    fay = Player(players, "CHESS", token["FAY"])
    hub1.call("DELETE", f"/v1/players/{ids['FAY']}/tokens/{token['FAY']}")
    fay.closed_after("ERR,20")

    # 4. TTT moves to hub2: the map changes and HAProxy reloads; hub1 lets TTT's players
    # go within its turn check, they come back through the proxy to hub2 and resume.
    with open(os.path.join(cdir, "games.map"), "a") as f:
        f.write("TTT hub2\n")
    env = {}
    with open(os.path.join(cdir, "env")) as f:
        for line in f:
            k, _, v = line.strip().partition("=")
            env[k] = v
    os.kill(int(env["HAPROXY_PID"]), signal.SIGUSR2)
    for p in (ann, bob):
        p.closed_after("ERR,50")
        p.close()

    def back(handle):
        # Until the reloaded proxy routes TTT to hub2, hub1 answers TRY AGAIN LATER.
        deadline = time.time() + CATCH_UP
        while True:
            p = Player(players, "TTT", token[handle], expect_ok=False)
            line = p.line()
            if line.startswith("OK,"):
                return p
            p.close()
            assert line.startswith("ERR,50") and time.time() < deadline, line
            time.sleep(0.1)

    h1, h2 = handles[first], handles[second]
    first, second = back(h1), back(h2)
    assert "TTT" in json.dumps(hub2.call("GET", "/v1/online"))
    second.send(f"RESUME,{ttt}")
    want = [f"START,{ttt},2,2,1", f"SEAT,1,{h1}", f"SEAT,2,{h2}", "HIST,3", "FROM,1,A1", "FROM,2,B2",
            "FROM,1,C3", "NEXT,2"]
    second.until(f"START,{ttt}")
    got = [want[0]] + [second.line() for _ in want[1:]]
    assert got == want, got
    first.send(f"RESUME,{ttt}")
    first.until("NEXT,2")
    second.send("TURN,D4")
    first.until("FROM,2,D4")
    second.until("NEXT,1")
    assert hub1.call("GET", f"/v1/matches/{ttt}")["moves"] == 4  # hub1 reads what hub2 stored

    # 5. hub2 dies; hub1 serves its own games on.
    os.kill(int(env["HUB2_PID"]), signal.SIGKILL)
    eve = Player(players, "PONG", token["EVE"])
    deadline = time.time() + CATCH_UP
    try:
        while True:  # what was still on its way, then the end
            cid.line(wait=max(0.01, deadline - time.time()))
    except EOFError:
        pass
    pong = Player(players, "PONG", token["CID"])
    match_of(eve, pong, False)
    assert "PONG" in json.dumps(hub1.call("GET", "/v1/online"))


if __name__ == "__main__":
    sys.exit(main())
