// The browser client end to end: web/ served by a small static server, opened in
// headless Chromium (Debian's package, driven by playwright-core; no browser is
// downloaded), against a development hub whose browsers' port admits only that page.
// A browser player and a TCP player meet in the lobby (chat, WHO), form a quick match of
// two and exchange lines both ways; a screenshot of the lobby is written.
//
//   node browser_e2e.mjs HUB_PROGRAM WEB_DIR OUT_DIR
//
// Exit status 0 when everything held, 1 on a failure, 77 (skipped) when no Chromium or no
// playwright-core is installed on this machine.
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import http from "node:http";
import net from "node:net";
import path from "node:path";
import readline from "node:readline";

const [hubProgram, webDir, outDir] = process.argv.slice(2);
if (!hubProgram || !webDir || !outDir) {
  console.error("usage: node browser_e2e.mjs HUB_PROGRAM WEB_DIR OUT_DIR");
  process.exit(2);
}

const chromiumPath = process.env.VELMORA_CHROMIUM || ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find(existsSync);
if (!chromiumPath) {
  console.log("SKIPPED: no Chromium on this machine (scripts/install-deps --test installs Debian's chromium)");
  process.exit(77);
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  console.log("SKIPPED: playwright-core is not installed (scripts/install-deps --test installs it with npm)");
  process.exit(77);
}

const GAME = "CHESS";
const WAIT = 15000;
let failed = false;
const cleanups = [];

function check(ok, what) {
  console.log((ok ? "ok   " : "FAIL ") + what);
  if (!ok) failed = true;
  return ok;
}

// ---------------------------------------------------------------------------------------
// The static server of web/.

function serveStatic(dir) {
  dir = path.resolve(dir);
  const types = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript" };
  const server = http.createServer((req, res) => {
    const name = new URL(req.url, "http://x").pathname.replace(/^\/+/, "") || "index.html";
    const file = path.join(dir, path.normalize(name));
    if (!file.startsWith(dir + path.sep) || !existsSync(file)) {
      res.writeHead(404).end("not found");
      return;
    }
    res.writeHead(200, { "Content-Type": (types[path.extname(file)] || "application/octet-stream") + "; charset=utf-8" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// ---------------------------------------------------------------------------------------
// The hub: its ports on its first line, a ticket per command.

function startHub(origin) {
  const child = spawn(hubProgram, [origin], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (l) => waiting.shift()?.(l));
  const next = () =>
    new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error("the hub said nothing")), WAIT);
      waiting.push((l) => {
        clearTimeout(t);
        resolve(l);
      });
    });
  return {
    child,
    ports: next().then(JSON.parse),
    async ticket(handle, game) {
      const answer = next();
      child.stdin.write(`ticket ${handle} ${game}\n`);
      const t = await answer;
      if (!/^[A-Z2-9]{24}$/.test(t)) throw new Error("no ticket: " + t);
      return t;
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => child.on("exit", (code) => resolve(code)));
    },
  };
}

// ---------------------------------------------------------------------------------------
// A TCP player, as a Commodore would be.

function tcpPlayer(port) {
  const sock = net.connect(port, "127.0.0.1");
  let buf = "";
  const lines = [];
  let wake = null;
  sock.setEncoding("latin1");
  sock.on("data", (d) => {
    buf += d;
    let cr;
    while ((cr = buf.indexOf("\r")) >= 0) {
      lines.push(buf.slice(0, cr).replace(/^\n/, ""));
      buf = buf.slice(cr + 1);
    }
    wake?.();
  });
  return {
    send(line) {
      sock.write(line + "\r");
    },
    // Lines are read until one matches; the ones before it are dropped.
    async expect(match, what) {
      const deadline = Date.now() + WAIT;
      const seen = [];
      for (;;) {
        while (lines.length) {
          const l = lines.shift();
          if (typeof match === "string" ? l === match : match.test(l)) return l;
          seen.push(l);
        }
        if (Date.now() > deadline) throw new Error(`TCP player never got ${what || match}; saw ${JSON.stringify(seen)}`);
        await new Promise((r) => {
          wake = r;
          setTimeout(r, 200);
        });
      }
    },
    close() {
      sock.destroy();
    },
  };
}

// ---------------------------------------------------------------------------------------

async function main() {
  mkdirSync(outDir, { recursive: true });
  const web = await serveStatic(webDir);
  cleanups.push(() => web.close());
  const origin = `http://127.0.0.1:${web.address().port}`;

  const hub = startHub(origin);
  cleanups.push(() => hub.child.kill());
  const { players, web: webPort } = await hub.ports;
  console.log(`hub: players' port ${players}, browsers' port ${webPort}; page ${origin}`);

  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
  });
  cleanups.push(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  page.on("pageerror", (e) => check(false, "no script error in the page: " + e.message));
  page.on("console", (m) => console.log("page: " + m.text()));
  cleanups.push(async () => {
    if (failed && !page.isClosed()) {
      console.log("page status: " + (await page.locator("#status").textContent()));
      console.log("page console:\n" + (await page.locator("#console").textContent()));
    }
  });

  // The browser player signs in with a ticket handed to the page, as the website would.
  const ticket = await hub.ticket("WEBBY", GAME);
  const hubUrl = `ws://127.0.0.1:${webPort}/`;
  await page.goto(`${origin}/index.html?hub=${encodeURIComponent(hubUrl)}&game=${GAME}&ticket=${ticket}`);
  await page.locator("#lobby").waitFor({ state: "visible", timeout: WAIT });
  check((await page.locator("#who-am-i").textContent()) === `WEBBY in ${GAME}`, "the browser player is signed in");

  // The ticket was spent: a second page with it is refused.
  const again = await browser.newPage();
  await again.goto(`${origin}/index.html?hub=${encodeURIComponent(hubUrl)}&game=${GAME}&ticket=${ticket}`);
  await again.locator("#status", { hasText: "BAD TOKEN" }).waitFor({ timeout: WAIT });
  check(true, "a spent ticket is refused");
  await again.close();

  // The TCP player arrives; the browser sees it and they chat.
  const c64 = tcpPlayer(players);
  cleanups.push(() => c64.close());
  c64.send(`HELLO,1,${GAME},COMMIE,A`);
  await c64.expect("OK,COMMIE", "its OK");
  await page.locator("#chat", { hasText: "COMMIE arrives." }).waitFor({ timeout: WAIT });
  check(true, "the browser sees the TCP player arrive");

  await page.fill("#say-text", "hello from the web");
  await page.click("#say-form button");
  await c64.expect('SAID,WEBBY,"hello from the web"', "the browser's SAY");
  check(true, "the TCP player reads the browser's chat");
  c64.send('SAY,"HI FROM A C64"');
  await page.locator("#chat", { hasText: "COMMIE: HI FROM A C64" }).waitFor({ timeout: WAIT });
  check(true, "the browser reads the TCP player's chat");

  await page.click("#who-button");
  await page.locator("#who-list", { hasText: "COMMIE (lobby)" }).waitFor({ timeout: WAIT });
  check((await page.locator("#who-list").textContent()).includes("WEBBY (lobby)"), "WHO lists both players");

  await page.screenshot({ path: path.join(outDir, "lobby.png"), fullPage: true });
  check(existsSync(path.join(outDir, "lobby.png")), `the lobby's screenshot is in ${outDir}/lobby.png`);

  // A quick match of two: the TCP player queues first and takes seat 1.
  c64.send("MATCH,2");
  await c64.expect("WAIT");
  await page.fill("#group-size", "2");
  await page.click("#match-button");
  const start = await c64.expect(/^START,/, "START");
  const matchId = start.split(",")[1];
  check(start === `START,${matchId},1,2,1`, "the TCP player has seat 1: " + start);
  await page.locator("#match").waitFor({ state: "visible", timeout: WAIT });
  await page.locator("#seat-list", { hasText: "WEBBY (you)" }).waitFor({ timeout: WAIT });
  check((await page.locator("#match-id").textContent()) === `#${matchId}`, "the browser is in the same match");

  c64.send("READY");
  await page.click("#ready-button");
  await c64.expect("GO");
  await page.locator("#match-state", { hasText: "playing" }).waitFor({ timeout: WAIT });
  check(true, "both are ready and the match goes");

  // Lines both ways.
  c64.send("ALL,E2E4");
  await page.locator("#match-log", { hasText: "1 COMMIE: E2E4" }).waitFor({ timeout: WAIT });
  check(true, "the browser gets the TCP player's line");
  await page.fill("#send-text", "E7E5");
  await page.click("#send-form button");
  await c64.expect("FROM,2,E7E5", "the browser's line");
  check(true, "the TCP player gets the browser's line");
  await page.selectOption("#send-to", "1");
  await page.fill("#send-text", "GOOD GAME");
  await page.click("#send-form button");
  await c64.expect("FROM,2,GOOD GAME", "the browser's TELL");
  check(true, "a TELL from the browser reaches seat 1");

  // They agree on a draw.
  c64.send("END,0");
  await page.fill("#end-seat", "0");
  await page.click("#end-form button");
  await c64.expect(/^OVER,0,/, "OVER");
  await page.locator("#match-state", { hasText: "over" }).waitFor({ timeout: WAIT });
  check(true, "the match is over for both");

  await browser.close();
  c64.close();
  const code = await hub.close();
  check(code === 0, "the hub closes cleanly (status " + code + ")");
}

try {
  await main();
} catch (e) {
  check(false, e.stack || String(e));
} finally {
  for (const c of cleanups.reverse()) {
    try {
      await c();
    } catch {
      // already gone
    }
  }
}
console.log(failed ? "browser end to end: FAILED" : "browser end to end: passed");
process.exit(failed ? 1 : 0);
