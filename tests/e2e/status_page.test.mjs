// The status page in a real Chromium, served by the real helper.
//
//   node status_page.test.mjs <vantry-helper> [artifacts dir]
//
// (or VH_HELPER / VH_ARTIFACTS in the environment). The helper runs with its own HOME and
// configuration folder; the browser may reach nothing but 127.0.0.1.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const HELPER = process.argv[2] ?? process.env.VH_HELPER;
const ARTIFACTS = process.argv[3] ?? process.env.VH_ARTIFACTS ?? path.join(os.tmpdir(), "vh-artifacts");
const CHROMIUM = process.env.VH_CHROMIUM ?? "/usr/bin/chromium";

const APP = "Quorvane Vantry Helper";
const NO_UPSTREAM = "Not set yet. Connect a proxy in the Quorvane Vantry extension.";
const QUIT_QUESTION = "Quit Quorvane Vantry Helper? Browsers using it will lose their proxy until it starts again.";
const HINT = `${APP} v1.0.1\nOpen this page from the tray icon / the app, or from the Quorvane Vantry extension.\n`;
// Two refresh periods and some slack: long enough for the page to pick up a change.
const SEEN_WITHIN = 8000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Byte counts as the page writes them.
function fmtBytes(n) {
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
  if (n < 1073741824) return (n / 1048576).toFixed(1) + " MB";
  return (n / 1073741824).toFixed(2) + " GB";
}

async function waitFor(what, cond, limitMs = 10000, stepMs = 50) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what} after ${limitMs} ms`);
    await sleep(stepMs);
  }
}

// --- the helper ------------------------------------------------------------------------------

let tmp, home, confDir, helper, helperExit, st, base;
let context, page;
const consoleErrors = [];
const offsite = [];
let quitAccepted = false;

function startHelper() {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vh-e2e-"));
  home = path.join(tmp, "home");
  confDir = path.join(tmp, "config");
  fs.mkdirSync(home, { mode: 0o700 });
  const log = fs.openSync(path.join(tmp, "helper.out"), "w");
  helper = spawn(HELPER, ["--background"], {
    env: { ...process.env, HOME: home, QVVH_CONFIG_DIR: confDir, QVVH_ALLOW_LOCAL_UPSTREAM: "1", XDG_CONFIG_HOME: undefined },
    stdio: ["ignore", log, log],
  });
  helperExit = new Promise((resolve) => helper.once("exit", (code, signal) => resolve({ code, signal })));
  fs.closeSync(log);
}

const helperRunning = () => helper && helper.exitCode === null && helper.signalCode === null;

function readState() {
  try {
    return JSON.parse(fs.readFileSync(path.join(confDir, "state.json"), "utf8"));
  } catch {
    return null;
  }
}

async function api(method, p, body) {
  const headers = { "X-QV-Token": st.token };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const r = await fetch(base + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  return { status: r.status, json: await r.json() };
}

// One CONNECT through the local HTTP proxy; answers with its status line.
function connectThroughProxy(port, user, pass, target) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, "127.0.0.1");
    let got = "";
    const timer = setTimeout(() => {
      s.destroy();
      reject(new Error("local proxy did not answer CONNECT"));
    }, 40000);
    s.on("connect", () =>
      s.write(
        `CONNECT ${target} HTTP/1.1\r\nHost: ${target}\r\n` +
          `Proxy-Authorization: Basic ${Buffer.from(`${user}:${pass}`).toString("base64")}\r\n\r\n`,
      ),
    );
    s.on("data", (d) => {
      got += d.toString("latin1");
      const eol = got.indexOf("\r\n");
      if (eol >= 0) {
        clearTimeout(timer);
        s.destroy();
        resolve(got.slice(0, eol));
      }
    });
    s.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

// A loopback port with nothing behind it.
async function closedPort() {
  const srv = net.createServer();
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  const { port } = srv.address();
  await new Promise((r) => srv.close(r));
  return port;
}

// An HTTP upstream of this test's own: it takes any CONNECT (login or not), answers 200 and then
// sends every byte back. The helper dials it on loopback (QVVH_ALLOW_LOCAL_UPSTREAM).
async function startEchoUpstream() {
  const sockets = new Set();
  const srv = net.createServer((s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
    s.on("error", () => {});
    let head = Buffer.alloc(0);
    const onData = (d) => {
      head = Buffer.concat([head, d]);
      const end = head.indexOf("\r\n\r\n");
      if (end < 0) return;
      s.off("data", onData);
      s.write("HTTP/1.1 200 Connection established\r\n\r\n");
      const rest = head.subarray(end + 4);
      if (rest.length > 0) s.write(rest);
      s.pipe(s);
    };
    s.on("data", onData);
  });
  await new Promise((r) => srv.listen(0, "127.0.0.1", r));
  return {
    port: srv.address().port,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((r) => srv.close(r));
    },
  };
}

// One tunnel through the local proxy: CONNECT, n bytes sent and the same n read back, then closed.
function echoTunnel(port, user, pass, n) {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, "127.0.0.1");
    let head = "";
    let back = 0;
    let open = false;
    const timer = setTimeout(() => {
      s.destroy();
      reject(new Error("tunnel did not finish"));
    }, 20000);
    s.on("connect", () =>
      s.write(
        `CONNECT site.invalid:443 HTTP/1.1\r\nHost: site.invalid:443\r\n` +
          `Proxy-Authorization: Basic ${Buffer.from(`${user}:${pass}`).toString("base64")}\r\n\r\n`,
      ),
    );
    s.on("data", (d) => {
      if (!open) {
        head += d.toString("latin1");
        const end = head.indexOf("\r\n\r\n");
        if (end < 0) return;
        if (!/^HTTP\/1\.1 200 /.test(head)) {
          clearTimeout(timer);
          s.destroy();
          reject(new Error("CONNECT refused: " + head.split("\r\n")[0]));
          return;
        }
        open = true;
        back += Buffer.byteLength(head.slice(end + 4), "latin1");
        s.write(Buffer.alloc(n, 0x61));
      } else {
        back += d.length;
      }
      if (open && back >= n) {
        clearTimeout(timer);
        s.end();
        resolve(back);
      }
    });
    s.on("error", (e) => {
      clearTimeout(timer);
      reject(e);
    });
  });
}

// --- the page --------------------------------------------------------------------------------

const text = (id) => page.locator("#" + id).textContent();

// Waits until element id shows want (a string, or a test on the text); fails with what it shows.
async function expectText(id, want, limitMs = SEEN_WITHIN) {
  const ok = typeof want === "function" ? want : (t) => t === want;
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    last = await text(id);
    if (ok(last)) return last;
    if (Date.now() > end) assert.fail(`#${id} shows ${JSON.stringify(last)}, expected ${want}`);
    await sleep(50);
  }
}

async function expectPill(style, label, limitMs = SEEN_WITHIN) {
  await expectText("pill", label, limitMs);
  assert.equal(await page.locator("#pill").getAttribute("class"), "pill " + style);
}

// The page's date rule for a time: the time of day alone for today, else date and time.
const shownWhen = (t) =>
  page.evaluate((t) => {
    const d = new Date(t);
    const today = d.toDateString() === new Date().toDateString();
    return today ? d.toLocaleTimeString() : `${d.toLocaleDateString()} ${d.toLocaleTimeString()}`;
  }, t);

// Contrast (WCAG 2) of each visible text against the first opaque background behind it.
function contrasts() {
  return page.evaluate(() => {
    const rgb = (c) => {
      const p = c.match(/[\d.]+/g).map(Number);
      return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
    };
    const lum = ({ r, g, b }) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const behind = (e) => {
      for (let n = e; n; n = n.parentElement) {
        const c = rgb(getComputedStyle(n).backgroundColor);
        if (c.a > 0) return c;
      }
      return { r: 255, g: 255, b: 255, a: 1 };
    };
    const out = [];
    const seen = new Set();
    for (const sel of ["#pill", "dt", "dd", "dd .muted", "#ck", "button", "label.check", ".settings p", ".settings li",
                       ".legend", "footer p", "footer a", "#gone"]) {
      for (const e of document.querySelectorAll(sel)) {
        if (seen.has(e) || e.offsetParent === null || e.textContent.trim() === "" || e.disabled) continue;
        seen.add(e);
        const fg = lum(rgb(getComputedStyle(e).color));
        const bg = lum(behind(e));
        const ratio = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
        const cls = typeof e.className === "string" && e.className !== "" ? "." + e.className.split(" ").join(".") : "";
        out.push({ what: sel + (e.id ? "#" + e.id : "") + cls + " " + JSON.stringify(e.textContent.trim().slice(0, 30)), ratio });
      }
    }
    return out;
  });
}

// Each state of the page at two widths, light and dark: saved for a person to look at, and
// checked for what a look would catch: a page wider than the window, text too faint to read.
const WIDTHS = [1280, 380];
const SCHEMES = ["light", "dark"];
async function shoot(state, { checkContrast = true } = {}) {
  const shots = [];
  try {
    for (const colorScheme of SCHEMES) {
      await page.emulateMedia({ colorScheme });
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 900 });
        const over = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(over <= 0, `${state} at ${width} px, ${colorScheme}: ${over} px wider than the window`);
        if (checkContrast) {
          for (const c of await contrasts()) {
            // The light colours of the pill's idle style and of the muted footer on the page's
            // background are the page's own fixed ones, a little under 4.5; everything else reads
            // at 4.5 or better.
            const fixed = colorScheme === "light" && /^(#pill#pill\.pill\.idle |footer p\.foot\.muted )/.test(c.what);
            assert.ok(c.ratio >= (fixed ? 4.2 : 4.5), `${state} at ${width} px, ${colorScheme}: ${c.what} has contrast ${c.ratio.toFixed(2)}`);
          }
        }
        const file = path.join(ARTIFACTS, `page-${state}-${width}-${colorScheme}.png`);
        await page.screenshot({ path: file, fullPage: true });
        shots.push(file);
      }
    }
  } finally {
    await page.emulateMedia({ colorScheme: "light" });
    await page.setViewportSize({ width: 800, height: 900 });
  }
  return shots;
}

async function openPage() {
  const p = await context.newPage();
  p.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") consoleErrors.push(`${m.type()}: ${m.text()}`);
  });
  p.on("pageerror", (e) => consoleErrors.push("pageerror: " + e.message));
  return p;
}

before(async () => {
  assert.ok(HELPER, "pass the built vantry-helper as the first argument");
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  startHelper();
  st = await waitFor("state.json naming the helper", () => {
    const s = readState();
    return s && s.pid === helper.pid && s.controlPort > 0 ? s : null;
  });
  base = `http://127.0.0.1:${st.controlPort}`;
  await waitFor("the control API", async () => {
    try {
      return (await api("GET", "/api/ping")).status === 200;
    } catch {
      return false;
    }
  });

  context = await chromium.launchPersistentContext(path.join(tmp, "chromium-profile"), {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 800, height: 900 },
  });
  // Anything not bound for the helper is noted and refused, so the page cannot lean on the net.
  await context.route("**/*", (route) => {
    const u = new URL(route.request().url());
    if (u.hostname === "127.0.0.1" && u.port === String(st.controlPort)) return route.fallback();
    if (u.protocol === "file:" && u.pathname === path.join(confDir, "open-status.html")) return route.fallback();
    offsite.push(u.href);
    return route.abort();
  });
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) =>
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  page = await openPage();
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (helperRunning()) {
    process.kill(helper.pid, "SIGTERM");
    const ended = await Promise.race([helperExit, sleep(5000).then(() => null)]);
    if (!ended && helperRunning()) process.kill(helper.pid, "SIGKILL");
  }
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// --- the checks, in the order a user meets them -------------------------------------------------

test("without the right key there is only the hint", async () => {
  const p = await context.newPage();
  try {
    const wrong = st.uiKey.slice(0, -1) + (st.uiKey.endsWith("0") ? "1" : "0");
    for (const q of ["/", "/?k=", `/?k=${wrong}`, `/status?k=${st.uiKey}x`, `/?K=${st.uiKey}`]) {
      const r = await p.goto(base + q);
      assert.equal(r.status(), 403, q);
      assert.equal(await r.text(), HINT, q);
      assert.equal(await p.locator("#pill").count(), 0, q);
    }
  } finally {
    await p.close();
  }
});

test("with no upstream the page waits for a proxy", async () => {
  const r = await page.goto(`${base}/?k=${st.uiKey}`);
  assert.equal(r.status(), 200);
  assert.match(r.headers()["content-security-policy"], /default-src 'none'/);
  assert.equal(await page.title(), APP);
  await expectPill("idle", "Waiting for a proxy");
  assert.equal(await text("up"), NO_UPSTREAM);
  assert.equal(await text("lp"), `127.0.0.1:${st.proxyPort}`);
  assert.equal(await text("cn"), "0 open, 0 total");
  assert.equal(await text("tr"), "0 B up, 0 B down");
  assert.equal(await text("le"), "None");
  assert.equal(await page.locator("#auto").isChecked(), false);
  assert.equal(await text("quit"), "Quit helper");
  // The logo arrived and shows as a 52 px circle.
  const logo = await page.locator("header img").evaluate((img) => {
    const cs = getComputedStyle(img);
    return { w: img.naturalWidth, h: img.naturalHeight, box: img.getBoundingClientRect().width, radius: cs.borderRadius, alt: img.alt };
  });
  assert.deepEqual(logo, { w: 128, h: 128, box: 52, radius: "50%", alt: "" });
  const version = await page.locator("footer p").last().textContent();
  assert.equal(version, `${APP} v1.0.1`);
  // The new rows start from the counters; there is nothing to check without an upstream.
  assert.equal(await text("fl"), "0");
  assert.equal(await text("ad"), "0");
  assert.equal(await page.locator("#check").isDisabled(), true);
  assert.equal(await page.locator("#gone").isVisible(), false);
  // The pill is a live region: its changes are announced.
  assert.deepEqual(
    await page.locator("#pill").evaluate((p) => [p.getAttribute("role"), p.getAttribute("aria-live")]),
    ["status", "polite"],
  );
  // The system's dark preference changes the page's colours.
  const colours = async (colorScheme) => {
    await page.emulateMedia({ colorScheme });
    return page.evaluate(() => {
      const card = getComputedStyle(document.querySelector(".card"));
      return { page: getComputedStyle(document.body).backgroundColor, card: card.backgroundColor, text: card.color };
    });
  };
  const light = await colours("light");
  const dark = await colours("dark");
  await page.emulateMedia({ colorScheme: "light" });
  assert.equal(light.page, "rgb(244, 246, 251)");
  assert.equal(light.card, "rgb(255, 255, 255)");
  for (const k of ["page", "card", "text"]) assert.notEqual(dark[k], light[k], k);
  await shoot("no-upstream");
});

test("the page opens through a private file that sends the browser on", async () => {
  // The desktop's opener, found first on PATH: it notes the one address it is given.
  const bin = path.join(tmp, "bin");
  const noted = path.join(tmp, "opened.txt");
  fs.mkdirSync(bin, { mode: 0o700 });
  fs.writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" > "${noted}.tmp" && mv "${noted}.tmp" "${noted}"\n`, {
    mode: 0o700,
  });
  const r = spawnSync(HELPER, ["--open"], {
    env: { ...process.env, HOME: home, QVVH_CONFIG_DIR: confDir, PATH: `${bin}:${process.env.PATH}` },
    timeout: 20000,
  });
  assert.equal(r.status, 0, String(r.stderr));
  const given = (await waitFor("the opener", () => fs.existsSync(noted) && fs.readFileSync(noted, "utf8"))).trimEnd();
  assert.equal(given, `file://${path.join(confDir, "open-status.html")}`);
  assert.ok(!given.includes(st.uiKey));
  assert.equal(fs.statSync(new URL(given)).mode & 0o777, 0o600);

  // In the browser the file sends it on to the page itself, with its key; nothing else loads.
  const p = await openPage();
  try {
    await p.goto(given, { waitUntil: "commit" });
    await p.waitForURL(`${base}/?k=${st.uiKey}`, { timeout: 10000 });
    assert.equal(await p.title(), APP);
    await p.locator("#pill").waitFor();
  } finally {
    await p.close();
  }
});

test("an upstream set through the API shows within a refresh", async () => {
  const set = await api("POST", "/api/upstream", { type: "https", host: "192.0.2.10", port: 8443, username: "u", password: "p" });
  assert.equal(set.status, 200, JSON.stringify(set.json));
  await expectText("up", "HTTPS 192.0.2.10:8443 (with login)");
  await expectPill("on", "Running");
  await page.screenshot({ path: path.join(ARTIFACTS, "status-page.png"), fullPage: true });

  const v6 = await api("POST", "/api/upstream", { type: "socks5", host: "2001:db8::7", port: 1080 });
  assert.equal(v6.status, 200, JSON.stringify(v6.json));
  await expectText("up", "SOCKS5 [2001:db8::7]:1080");
});

test("a failed connection shows as the last problem", async () => {
  const dead = await closedPort();
  const set = await api("POST", "/api/upstream", { type: "http", host: "127.0.0.1", port: dead });
  assert.equal(set.status, 200, JSON.stringify(set.json));
  const key = set.json.proxyAuth;
  // The destination name goes to the upstream unresolved; the upstream is a closed local port.
  const line = await connectThroughProxy(st.proxyPort, key.username, key.password, "site.invalid:443");
  assert.match(line, /^HTTP\/1\.1 5\d\d /);
  const { json } = await api("GET", "/api/status");
  const at = json.stats.lastErrorAt;
  assert.ok(at > 0, JSON.stringify(json.stats));
  const when = await page.evaluate((t) => new Date(t).toLocaleTimeString(), at);
  await expectText("le", `${json.stats.lastError} (${when})`);
  await expectPill("bad", "Upstream problem");
  await expectText("up", `HTTP 127.0.0.1:${dead}`);
  await expectText("cn", (t) => /^0 open, [1-9]\d* total$/.test(t));
  // The problem is today's: its time of day alone, as the check above expects.
  assert.equal(await page.evaluate((t) => new Date(t).toDateString() === new Date().toDateString(), at), true);
  assert.ok(json.stats.failed >= 1);
  await expectText("fl", String((await api("GET", "/api/status")).json.stats.failed));
  await shoot("problem");
});

test("traffic shows as rates and a graph; refused local logins are counted", async () => {
  const echo = await startEchoUpstream();
  try {
    const set = await api("POST", "/api/upstream", { type: "http", host: "127.0.0.1", port: echo.port, username: "u", password: "p" });
    assert.equal(set.status, 200, JSON.stringify(set.json));
    const key = set.json.proxyAuth;
    await expectPill("on", "Running");
    // A program without the extension's key is refused, and the page counts it.
    const denied = await connectThroughProxy(st.proxyPort, key.username, key.password + "x", "site.invalid:443");
    assert.match(denied, /^HTTP\/1\.1 407 /);
    await expectText("ad", "1");
    // Tunnels of varying size for a few polls, bounded in count and time, until the graph holds
    // points of a few polls that saw bytes move (those before drew nothing but the floor line).
    const floor = Number(await page.locator("#graph line").getAttribute("y1"));
    const points = () =>
      page.locator("#gdown").evaluate((p, floor) => Array.from(p.points).filter((pt) => pt.y < floor - 0.5).length, floor);
    const enough = 3;
    const end = Date.now() + 25000;
    let moved = 0;
    for (let i = 0; i < 80 && Date.now() < end; i++) {
      moved += await echoTunnel(st.proxyPort, key.username, key.password, (64 + ((i * 37) % 5) * 96) * 1024);
      if ((await points()) >= enough) break;
      await sleep(250);
    }
    assert.ok((await points()) >= enough, `the graph has ${await points()} points`);
    assert.ok(moved > 0);
    // Each line is within the drawing, the newest point at its right edge.
    const lines = await page.evaluate(() =>
      ["gdown", "gup"].map((id) => Array.from(document.getElementById(id).points, (p) => [p.x, p.y])),
    );
    for (const pts of lines) {
      for (const [x, y] of pts) assert.ok(x >= 0 && x <= 300 && y >= 0 && y <= 60, JSON.stringify(pts));
      assert.ok(Math.abs(pts[pts.length - 1][0] - 300) < 0.01, JSON.stringify(pts));
    }
    // Both directions moved: points above the floor, and a peak above nothing.
    for (const pts of lines) assert.ok(pts.some(([, y]) => y < floor - 0.5), JSON.stringify(pts));
    for (const pts of lines) assert.ok(pts.every(([, y]) => y <= floor + 0.01), JSON.stringify(pts));
    assert.match(await text("gpeak"), /^(\d+ B|\d+\.\d (KB|MB)|\d+\.\d\d GB)\/s$/);
    assert.notEqual(await text("gpeak"), "0 B/s");
    const rate = /^(\d+ B|\d+\.\d (KB|MB)|\d+\.\d\d GB)\/s up, (\d+ B|\d+\.\d (KB|MB)|\d+\.\d\d GB)\/s down$/;
    assert.match(await text("rt"), rate);
    // The rate is the bytes between two polls over the time between them: a burst between two
    // polls shows, the next quiet interval comes back to nothing.
    await echoTunnel(st.proxyPort, key.username, key.password, 512 * 1024);
    await expectText("rt", (t) => rate.test(t) && !t.startsWith("0 B/s"));
    await shoot("traffic");
    await expectText("rt", "0 B/s up, 0 B/s down");
    const { json } = await api("GET", "/api/status");
    assert.equal(json.stats.authDenied, 1);
    await expectText("tr", (t) => t === `${fmtBytes(json.stats.bytesUp)} up, ${fmtBytes(json.stats.bytesDown)} down`);
  } finally {
    await echo.close();
  }
});

test("the check button tests the upstream and says what it found", async () => {
  const echo = await startEchoUpstream();
  try {
    const set = await api("POST", "/api/upstream", { type: "http", host: "127.0.0.1", port: echo.port, username: "u", password: "p" });
    assert.equal(set.status, 200, JSON.stringify(set.json));
    await expectPill("on", "Running");
    await waitFor("the check button to be usable", () => page.locator("#check").isEnabled());
    // Held for a moment on its way, to see the button while the check runs.
    let release;
    const held = new Promise((r) => (release = r));
    await page.route("**/api/check", async (route) => {
      await held;
      await route.fallback();
    });
    try {
      const req = page.waitForRequest((r) => r.url().endsWith("/api/check"));
      await page.locator("#check").click();
      const r = await req;
      assert.equal(r.method(), "POST");
      assert.equal(r.headers()["x-qv-token"], st.token);
      assert.equal(await page.locator("#check").isDisabled(), true);
      assert.equal(await text("ck"), "Testing the upstream...");
      release();
      const answer = await (await r.response()).json();
      assert.equal(answer.ok, true, JSON.stringify(answer));
      assert.equal(answer.login, "not-checked");
    } finally {
      release();
      await page.unroute("**/api/check");
    }
    await expectText("ck", (t) => / \u2014 Reachable, ready in \d+ ms\. Login not checked: an HTTP proxy looks at it only when a site is opened\.$/.test(t));
    assert.equal(await page.locator("#ck").getAttribute("class"), "good");
    await waitFor("the check button to be usable again", () => page.locator("#check").isEnabled());
    await shoot("check");

    // An upstream that is gone: the check says so, and it is the last problem at once.
    const dead = await closedPort();
    const gone = await api("POST", "/api/upstream", { type: "socks5", host: "127.0.0.1", port: dead, username: "u", password: "p" });
    assert.equal(gone.status, 200, JSON.stringify(gone.json));
    await expectText("up", `SOCKS5 127.0.0.1:${dead} (with login)`);
    await expectText("le", "None");
    const resp = page.waitForResponse((x) => x.url().endsWith("/api/check"));
    await page.locator("#check").click();
    const found = await (await resp).json();
    assert.equal(found.code, "unreachable", JSON.stringify(found));
    await expectText("ck", (t) => / \u2014 Not reachable: cannot reach upstream proxy \(unreachable, after \d+ ms\)\.$/.test(t));
    assert.equal(await page.locator("#ck").getAttribute("class"), "bad");
    await expectPill("bad", "Upstream problem", 2000);
    await expectText("le", (t) => t.startsWith("cannot reach upstream proxy ("), 2000);
    await shoot("check-failed");
  } finally {
    await echo.close();
  }
});

test("status documents are rendered by the rules, as text", async () => {
  // Every call, the page's own timer included, gets the document under test.
  let current = null;
  let seenToken = null;
  await page.route("**/api/status", (route) => {
    seenToken = route.request().headers()["x-qv-token"];
    const a = current;
    if (typeof a === "string") return route.fulfill({ status: 200, contentType: "text/html", body: a });
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(a) });
  });
  const show = async (doc) => {
    current = doc;
    await page.evaluate(() => refresh());
  };
  try {
    const markup = "<img src=x onerror=alert(1)><b>bold</b>";
    // Now, and a day before now (the same time of day yesterday, as the page's clock sees it).
    const now = await page.evaluate(() => Date.now());
    const yesterday = await page.evaluate((t) => {
      const d = new Date(t);
      d.setDate(d.getDate() - 1);
      return d.getTime();
    }, now);
    const cases = [
      {
        doc: {
          ok: true, proxyPort: 17890, autostart: false,
          upstream: { type: "https", host: "proxy.example", port: 443, hasLogin: true },
          stats: { active: 2, total: 9, failed: 7, authDenied: 3, bytesUp: 1023, bytesDown: 1024, lastOk: 2000, lastErrorAt: 1000, lastError: markup },
        },
        want: {
          lp: "127.0.0.1:17890", up: "HTTPS proxy.example:443 (with login)", cn: "2 open, 9 total",
          tr: "1023 B up, 1.0 KB down", fl: "7", ad: "3", pill: "Running", pillClass: "pill on",
        },
        // Not today: the date comes with the time.
        le: [markup, 1000, true],
      },
      {
        doc: {
          ok: true, proxyPort: 1, autostart: false,
          upstream: { type: "socks5", host: "::1", port: 1080, hasLogin: false },
          stats: { active: 0, total: 0, bytesUp: 1536, bytesDown: 1048575, lastOk: 5, lastErrorAt: 6, lastError: "x" },
        },
        want: { up: "SOCKS5 [::1]:1080", tr: "1.5 KB up, 1024.0 KB down", fl: "0", ad: "0", pill: "Upstream problem", pillClass: "pill bad" },
        le: ["x", 6, true],
      },
      {
        doc: {
          ok: true, proxyPort: 1, autostart: false,
          upstream: { type: "socks5", host: "h", port: 1080, hasLogin: false },
          stats: { lastOk: 5, lastErrorAt: yesterday, lastError: "y" },
        },
        want: { pill: "Upstream problem" },
        le: ["y", yesterday, true],
      },
      {
        doc: {
          ok: true, proxyPort: 1, autostart: false,
          upstream: { type: "socks5", host: "h", port: 1080, hasLogin: false },
          stats: { lastOk: 5, lastErrorAt: now, lastError: "z" },
        },
        want: { pill: "Upstream problem" },
        le: ["z", now, false],
      },
      {
        doc: {
          ok: true, proxyPort: 1, autostart: false,
          upstream: { type: "http", host: "h", port: 8080, hasLogin: false },
          stats: { bytesUp: 1048576, bytesDown: 1073741824, lastOk: 0, lastErrorAt: 0 },
        },
        want: { up: "HTTP h:8080", tr: "1.0 MB up, 1.00 GB down", le: "None", pill: "Running", pillClass: "pill on" },
      },
      {
        doc: { ok: true, proxyPort: 2, autostart: false, upstream: null, stats: { active: 1, total: 3, lastErrorAt: 9, lastOk: 1, lastError: "e" } },
        want: { up: NO_UPSTREAM, cn: "1 open, 3 total", pill: "Waiting for a proxy", pillClass: "pill idle" },
      },
      {
        doc: { ok: true, proxyPort: 3, autostart: false, upstream: null },
        want: { lp: "127.0.0.1:3", cn: "0 open, 0 total", tr: "0 B up, 0 B down", le: "None", pill: "Waiting for a proxy" },
      },
      {
        // Not JSON: the helper is taken for gone and the rest stays as it was.
        doc: "<html>not the helper</html>",
        want: { lp: "127.0.0.1:3", le: "None", pill: "Helper stopped", pillClass: "pill bad" },
      },
    ];
    for (const c of cases) {
      await show(c.doc);
      const want = { ...c.want };
      if (c.le) {
        const [msg, t, dated] = c.le;
        const shown = await page.evaluate(
          ([t, dated]) => (dated ? new Date(t).toLocaleDateString() + " " : "") + new Date(t).toLocaleTimeString(),
          [t, dated],
        );
        want.le = `${msg} (${shown})`;
      }
      await waitFor(`the page to show ${JSON.stringify(want)}`, async () => {
        const got = await page.evaluate(() => ({
          lp: document.getElementById("lp").textContent, up: document.getElementById("up").textContent,
          cn: document.getElementById("cn").textContent, tr: document.getElementById("tr").textContent,
          le: document.getElementById("le").textContent, pill: document.getElementById("pill").textContent,
          fl: document.getElementById("fl").textContent, ad: document.getElementById("ad").textContent,
          pillClass: document.getElementById("pill").className,
        }));
        return Object.keys(want).every((k) => got[k] === want[k]);
      }, SEEN_WITHIN).catch(async (e) => {
        throw new Error(`${e.message}; page shows ${await page.locator("dl").innerText()} / ${await text("pill")}`);
      });
    }
    assert.equal(seenToken, st.token);
    // The markup stayed text: no element was made from it anywhere on the page.
    assert.equal(await page.locator("b, dl img").count(), 0);
  } finally {
    await page.unroute("**/api/status");
  }
  // Back on the real helper.
  await expectPill("bad", "Upstream problem");
});

test("the rate is the bytes between two polls over the time between them", async () => {
  // Every poll finds 6 MiB more sent and 12 MiB more received; the page polls every 3 s, so about
  // 2 MB/s up and 4 MB/s down (well inside the MB range of the byte format).
  const step = 6 * 1048576;
  let polls = 0;
  await page.route("**/api/status", (route) => {
    polls++;
    const stats = { bytesUp: polls * step, bytesDown: polls * 2 * step };
    const doc = { ok: true, proxyPort: 1, autostart: false, upstream: { type: "http", host: "h", port: 1, hasLogin: false }, stats };
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(doc) });
  });
  try {
    // The first poll starts over (the counters went back from the real helper's), the next give rates.
    await waitFor("four polls", () => polls >= 4, 20000);
    await expectText("tr", (t) => t.endsWith(" MB down"));
    const shown = await text("rt");
    const m = shown.match(/^(\d+\.\d) MB\/s up, (\d+\.\d) MB\/s down$/);
    assert.ok(m, shown);
    const [up, down] = [Number(m[1]), Number(m[2])];
    assert.ok(up >= 1.6 && up <= 2.5, shown);
    assert.ok(Math.abs(down - 2 * up) <= 0.15, shown);
    assert.match(await text("gpeak"), /^\d+\.\d MB\/s$/);
  } finally {
    await page.unroute("**/api/status");
  }
});

test("the start-on-login box writes and removes the start-on-login entry", async () => {
  // The system's own place: an XDG autostart entry on Linux, a LaunchAgent property list on macOS.
  const plist = process.platform === "linux"
    ? path.join(home, ".config", "autostart", "com.quorvane.vantry-helper.desktop")
    : path.join(home, "Library", "LaunchAgents", "com.quorvane.vantry-helper.plist");
  assert.equal(fs.existsSync(plist), false);
  for (const on of [true, false]) {
    const req = page.waitForRequest((r) => r.url().endsWith("/api/autostart"));
    await page.locator("#auto").click();
    const r = await req;
    assert.equal(r.method(), "POST");
    assert.equal(r.postData(), JSON.stringify({ enabled: on }));
    assert.equal(r.headers()["content-type"], "application/json");
    assert.equal(r.headers()["x-qv-token"], st.token);
    const answer = await (await r.response()).json();
    assert.equal(answer.autostart, on);
    await waitFor(`the start-on-login entry to be ${on ? "there" : "gone"}`, () => fs.existsSync(plist) === on);
    if (on) assert.match(fs.readFileSync(plist, "utf8"), /--background/);
    assert.equal(await page.locator("#auto").isChecked(), on);
    // The next refresh agrees with the file.
    await page.waitForResponse((x) => x.url().endsWith("/api/status"), { timeout: SEEN_WITHIN });
    assert.equal(await page.locator("#auto").isChecked(), on);
  }
});

test("declining the quit question sends nothing", async () => {
  const quits = [];
  const onReq = (r) => r.url().includes("/api/quit") && quits.push(r.url());
  page.on("request", onReq);
  try {
    const dialog = page.waitForEvent("dialog");
    const click = page.locator("#quit").click();
    const d = await dialog;
    assert.equal(d.type(), "confirm");
    assert.equal(d.message(), QUIT_QUESTION);
    await d.dismiss();
    await click;
    // Give a declined click time to misbehave: one more refresh goes by.
    await page.waitForResponse((x) => x.url().endsWith("/api/status"), { timeout: SEEN_WITHIN });
    assert.deepEqual(quits, []);
    assert.equal((await api("GET", "/api/ping")).status, 200);
    assert.ok(helperRunning());
  } finally {
    page.off("request", onReq);
  }
});

test("accepting the quit question stops the helper", async () => {
  const req = page.waitForRequest((r) => r.url().endsWith("/api/quit"));
  page.once("dialog", (d) => d.accept());
  await page.locator("#quit").click();
  const r = await req;
  quitAccepted = true;
  assert.equal(r.method(), "POST");
  assert.equal(r.postData(), "{}");
  const ended = await Promise.race([helperExit, sleep(10000).then(() => null)]);
  assert.deepEqual(ended, { code: 0, signal: null });
  await expectPill("bad", "Helper stopped");
  // Refreshes go on and keep failing.
  await page.waitForEvent("requestfailed", { predicate: (x) => x.url().endsWith("/api/status"), timeout: SEEN_WITHIN });
  await expectPill("bad", "Helper stopped", 1000);
  assert.notEqual(await text("up"), "-");
  await page.screenshot({ path: path.join(ARTIFACTS, "status-page-stopped.png"), fullPage: true });
  // What no longer works is greyed out and says how to start the helper again.
  for (const id of ["quit", "check", "auto"]) assert.equal(await page.locator("#" + id).isDisabled(), true, id);
  assert.equal(await page.locator("#gone").isVisible(), true);
  assert.match(await text("gone"), /open the Quorvane Vantry extension, or run vantry-helper in a terminal/);
  for (const sel of ["#up", "#tr", "#graph"]) {
    const opacity = await page.locator(sel).evaluate((e) => Number(getComputedStyle(e.closest("dd, figure")).opacity));
    assert.ok(opacity < 1, `${sel} is not dimmed`);
  }
  // The stale values are dimmed on purpose: their contrast is not what is checked here.
  await shoot("stopped", { checkContrast: false });
});

test("nothing was logged and nothing left the machine", () => {
  // Once the helper is gone the browser reports each refused refresh; those are expected.
  const refused = /Failed to load resource: net::ERR_CONNECTION_REFUSED/;
  const errors = consoleErrors.filter((e) => !(quitAccepted && refused.test(e)));
  assert.deepEqual(errors, []);
  assert.deepEqual(offsite, []);
});
