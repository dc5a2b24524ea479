// velmora's browser client: the same line protocol a Commodore speaks, over a WebSocket.
//
// The page signs in with a ticket (HELLO with the ticket where a token would go, and the
// options AW: plain ASCII, no padding, 80 columns), then shows the lobby (chat, WHO,
// quick match, tables, the player's turn-based matches) and, while the player is seated,
// the match (seats, READY, lines to everyone or one seat, moves, END). Every line the
// hub sends arrives in binary frames whose boundaries mean nothing: the bytes are joined
// and cut at CR. Every line sent is one text frame ending in CR. Everything shown comes
// from the hub and is put on the page as text, never as markup.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const OPTIONS = "AW";
  const MAX_LINE = 79;
  const latin1 = new TextDecoder("latin1");

  const state = {
    ws: null,
    buffer: "",
    handle: "",
    game: "",
    signedIn: false,
    who: [],          // collected USER lines until LIST,WHO
    tables: [],       // collected TABLE lines until LIST,TABLES
    mine: [],         // collected TURNS lines until LIST,MINE
    match: null,      // {id, seat, seats: [], host, over, turns}
  };

  // ---------------------------------------------------------------------------------
  // Lines

  // Splits a line at commas outside double quotes; a quoted item loses its quotes.
  function parseLine(line) {
    const items = [];
    let cur = "";
    let quoted = false;
    for (const ch of line) {
      if (ch === '"') {
        quoted = !quoted;
        cur += ch;
      } else if (ch === "," && !quoted) {
        items.push(cur);
        cur = "";
      } else {
        cur += ch;
      }
    }
    items.push(cur);
    return items.map((it) => (it.length >= 2 && it.startsWith('"') && it.endsWith('"') ? it.slice(1, -1) : it));
  }

  // Free text as the hub takes it: printable ASCII, no double quotes, within one line.
  function cleanText(text) {
    return text.replace(/"/g, "'").replace(/[^\x20-\x7e]/g, "?");
  }

  function send(line) {
    if (!state.ws || state.ws.readyState !== WebSocket.OPEN) return false;
    if (line.length > MAX_LINE) line = line.slice(0, MAX_LINE);
    state.ws.send(line + "\r");
    logTo($("console"), "> " + line, "out");
    return true;
  }

  // ---------------------------------------------------------------------------------
  // Showing things

  function logTo(box, text, kind) {
    const div = document.createElement("div");
    div.className = kind || "in";
    div.textContent = text;
    box.appendChild(div);
    while (box.childNodes.length > 500) box.removeChild(box.firstChild);
    box.scrollTop = box.scrollHeight;
  }

  function setStatus(text) {
    $("status").textContent = text;
  }

  function show(section) {
    $("sign-in").hidden = section !== "sign-in";
    $("lobby").hidden = section === "sign-in";
    $("match").hidden = section !== "match";
    $("sign-out").hidden = section === "sign-in";
  }

  function fillList(list, rows) {
    list.replaceChildren();
    for (const row of rows) {
      const li = document.createElement("li");
      const span = document.createElement("span");
      span.textContent = row.text;
      li.appendChild(span);
      if (row.button) {
        const b = document.createElement("button");
        b.className = "small";
        b.textContent = row.button;
        b.addEventListener("click", row.onClick);
        li.appendChild(b);
      }
      list.appendChild(li);
    }
    if (rows.length === 0) {
      const li = document.createElement("li");
      li.textContent = "(none)";
      list.appendChild(li);
    }
  }

  function seatName(n) {
    const m = state.match;
    const h = m && m.seats[n - 1];
    return h ? n + " " + h : "seat " + n;
  }

  function renderSeats() {
    const m = state.match;
    if (!m) return;
    const list = $("seat-list");
    list.replaceChildren();
    const to = $("send-to");
    to.replaceChildren(new Option("everyone", ""));
    m.seats.forEach((h, i) => {
      const li = document.createElement("li");
      li.textContent = (h || "?") + (i + 1 === m.seat ? " (you)" : "") + (m.gone.has(i + 1) ? " (gone)" : "");
      list.appendChild(li);
      to.appendChild(new Option("seat " + (i + 1) + " " + (h || ""), String(i + 1)));
    });
  }

  function matchState(text) {
    $("match-state").textContent = text;
  }

  // ---------------------------------------------------------------------------------
  // What the hub says

  function onLine(line) {
    logTo($("console"), "< " + line, line.startsWith("ERR") ? "err" : "in");
    const f = parseLine(line);
    const verb = f[0];
    const chat = $("chat");
    const mlog = $("match-log");

    if (!state.signedIn) {
      if (verb === "OK" && f[1]) {
        state.signedIn = true;
        state.handle = f[1];
        $("who-am-i").textContent = f[1] + " in " + state.game;
        $("lobby-game").textContent = state.game;
        setStatus("signed in");
        show("lobby");
        logTo(chat, "Welcome, " + f[1] + ".", "note");
        send("WHO");
        return;
      }
      if (verb === "ERR") {
        setStatus("refused: " + (f[2] || f[1]));
        return;
      }
    }

    switch (verb) {
      case "ERR": {
        const box = state.match && !state.match.over ? mlog : chat;
        logTo(box, "! " + (f[2] || "") + " (" + f[1] + ")", "err");
        break;
      }
      case "NOTE":
        logTo(chat, "* " + (f[1] || ""), "note");
        if (state.match) logTo(mlog, "* " + (f[1] || ""), "note");
        break;
      case "ARRIVE":
        logTo(chat, f[1] + " arrives.", "note");
        break;
      case "DEPART":
        logTo(chat, f[1] + " leaves the lobby.", "note");
        break;
      case "SAID":
        logTo(chat, f[1] + ": " + (f[2] || ""));
        break;
      case "USER":
        state.who.push(f[1] + " (" + (f[2] || "").toLowerCase() + ")" + (f[3] === "WEB" ? " in a browser" : ""));
        break;
      case "TABLE":
        state.tables.push({ id: f[1], host: f[2], n: f[3], size: f[4] });
        break;
      case "TURNS":
        state.mine.push({ id: f[1], opponent: f[2], status: f[3] });
        break;
      case "LIST":
        if (f[1] === "WHO") {
          fillList($("who-list"), state.who.map((t) => ({ text: t })));
          state.who = [];
        } else if (f[1] === "TABLES") {
          fillList($("tables-list"), state.tables.map((t) => ({
            text: "#" + t.id + " " + t.host + " " + t.n + "/" + t.size,
            button: "Join",
            onClick: () => send("JOIN," + t.id),
          })));
          state.tables = [];
        } else if (f[1] === "MINE") {
          fillList($("mine-list"), state.mine.map((t) => ({
            text: "#" + t.id + " " + t.opponent + " " + (t.status || "").toLowerCase(),
            button: "Resume",
            onClick: () => send("RESUME," + t.id),
          })));
          state.mine = [];
        }
        break;
      case "WAIT":
        $("group-status").textContent = "Waiting for players...";
        break;
      case "OK":
        $("group-status").textContent = f[1] ? "Table #" + f[1] + " is yours; Begin when enough have joined." : "Done.";
        break;
      case "JOINED":
        $("group-status").textContent = f[2] + " joined table #" + f[1] + ".";
        break;
      case "INVITED":
        $("group-status").textContent = f[2] + " invites you to table #" + f[1] + " (ACCEPT," + f[1] + ").";
        break;
      case "DECLINED":
        $("group-status").textContent = f[2] + " declined table #" + f[1] + ".";
        break;
      case "CLOSED":
        $("group-status").textContent = "Table #" + f[1] + " closed: " + (f[2] || "");
        break;
      case "START":
        state.match = {
          id: f[1], seat: Number(f[2]), seats: new Array(Number(f[3])).fill(""), host: Number(f[4]),
          over: false, gone: new Set(), next: 0,
        };
        $("match-id").textContent = "#" + f[1];
        matchState("seated as " + f[2] + " of " + f[3] + "; press Ready");
        mlog.replaceChildren();
        logTo(mlog, "Match #" + f[1] + " starts; you are seat " + f[2] + ".", "note");
        $("group-status").textContent = "";
        $("turn-form").hidden = true;
        show("match");
        break;
      case "SEAT":
        if (state.match) {
          state.match.seats[Number(f[1]) - 1] = f[2];
          renderSeats();
        }
        break;
      case "GO":
        matchState("playing");
        logTo(mlog, "Everyone is ready: go!", "note");
        break;
      case "FROM":
        logTo(mlog, seatName(Number(f[1])) + ": " + f.slice(2).join(","));
        break;
      case "GONE":
      case "DROP":
        if (state.match) state.match.gone.add(Number(f[1]));
        renderSeats();
        logTo(mlog, seatName(Number(f[1])) + (verb === "GONE" ? " is gone." : " dropped out."), "note");
        break;
      case "BACK":
        if (state.match) state.match.gone.delete(Number(f[1]));
        renderSeats();
        logTo(mlog, seatName(Number(f[1])) + " is back.", "note");
        break;
      case "NEWHOST":
        logTo(mlog, seatName(Number(f[1])) + " hosts now.", "note");
        break;
      case "HIST":
        logTo(mlog, f[1] + " moves so far.", "note");
        break;
      case "NEXT":
        if (state.match) {
          state.match.next = Number(f[1]);
          const mine = state.match.next === state.match.seat;
          $("turn-form").hidden = !mine;
          matchState(mine ? "your move" : "waiting for " + seatName(state.match.next));
        }
        break;
      case "OVER":
        if (state.match) state.match.over = true;
        matchState("over");
        logTo(mlog, "Over: " + (f[2] || f[1]), "note");
        $("turn-form").hidden = true;
        $("lobby").hidden = false;
        break;
      default:
        break;
    }
  }

  // ---------------------------------------------------------------------------------
  // The connection

  function connect(url, game, ticket) {
    if (state.ws) state.ws.close();
    state.buffer = "";
    state.signedIn = false;
    state.game = game;
    setStatus("connecting...");
    let ws;
    try {
      ws = new WebSocket(url);
    } catch (e) {
      setStatus("cannot connect: " + e.message);
      return;
    }
    ws.binaryType = "arraybuffer";
    state.ws = ws;
    ws.addEventListener("open", () => {
      setStatus("signing in...");
      send("HELLO,1," + game + "," + ticket + "," + OPTIONS);
    });
    ws.addEventListener("message", (ev) => {
      const bytes = typeof ev.data === "string" ? ev.data : latin1.decode(ev.data);
      state.buffer += bytes;
      let cr;
      while ((cr = state.buffer.indexOf("\r")) >= 0) {
        let line = state.buffer.slice(0, cr);
        state.buffer = state.buffer.slice(cr + 1);
        if (line.startsWith("\n")) line = line.slice(1);
        onLine(line);
      }
    });
    ws.addEventListener("close", (ev) => {
      if (state.ws !== ws) return;
      state.ws = null;
      const was = state.signedIn;
      state.signedIn = false;
      setStatus("disconnected" + (ev.code ? " (" + ev.code + ")" : ""));
      if (was) logTo($("chat"), "Disconnected from the hub.", "note");
      show("sign-in");
    });
  }

  // ---------------------------------------------------------------------------------
  // The page's controls

  function defaultHub() {
    const h = location.hostname;
    if (location.protocol === "file:" || h === "" || h === "localhost" || h === "127.0.0.1") return "ws://127.0.0.1:6504/";
    return (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws";
  }

  function numberOf(id) {
    const n = parseInt($(id).value, 10);
    return Number.isFinite(n) && n > 0 ? n : 0;
  }

  function wire() {
    const q = new URLSearchParams(location.search);
    $("hub-url").value = q.get("hub") || defaultHub();
    $("game-id").value = (q.get("game") || "").toUpperCase();
    $("ticket").value = q.get("ticket") || "";

    $("sign-in-form").addEventListener("submit", (e) => {
      e.preventDefault();
      connect($("hub-url").value.trim(), $("game-id").value.trim().toUpperCase(), $("ticket").value.trim().toUpperCase());
    });
    $("sign-out").addEventListener("click", () => {
      send("BYE");
      if (state.ws) state.ws.close(1000);
    });
    $("say-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const text = cleanText($("say-text").value.trim());
      if (!text) return;
      send('SAY,"' + text + '"');
      logTo($("chat"), state.handle + ": " + text, "out");
      $("say-text").value = "";
    });
    $("who-button").addEventListener("click", () => send("WHO"));
    $("match-button").addEventListener("click", () => send("MATCH," + (numberOf("group-size") || 2)));
    $("host-button").addEventListener("click", () => send("HOST," + (numberOf("group-size") || 2)));
    $("begin-button").addEventListener("click", () => send("BEGIN"));
    $("cancel-button").addEventListener("click", () => send("CANCEL"));
    $("tables-button").addEventListener("click", () => send("TABLES"));
    $("mine-button").addEventListener("click", () => send("MINE"));

    $("ready-button").addEventListener("click", () => send("READY"));
    $("leave-button").addEventListener("click", () => {
      send("LEAVE");
      if (state.match && state.match.over) show("lobby");
    });
    $("send-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const text = cleanText($("send-text").value.trim());
      if (!text) return;
      const to = $("send-to").value;
      send(to ? "TELL," + to + "," + text : "ALL," + text);
      logTo($("match-log"), "you" + (to ? " to " + seatName(Number(to)) : "") + ": " + text, "out");
      $("send-text").value = "";
    });
    $("turn-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const text = cleanText($("turn-text").value.trim());
      if (!text) return;
      send("TURN," + text);
      $("turn-text").value = "";
    });
    $("end-form").addEventListener("submit", (e) => {
      e.preventDefault();
      send("END," + Math.max(0, parseInt($("end-seat").value, 10) || 0));
    });
    $("raw-form").addEventListener("submit", (e) => {
      e.preventDefault();
      const line = $("raw-text").value.replace(/[\r\n]/g, "");
      if (!line) return;
      send(line);
      $("raw-text").value = "";
    });

    show("sign-in");
    // A page opened by the website with its ticket signs in at once.
    if ($("game-id").value && $("ticket").value) $("sign-in-form").requestSubmit();
  }

  wire();
})();
