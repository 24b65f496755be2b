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
    const cases = [
      {
        doc: {
          ok: true, proxyPort: 17890, autostart: false,
          upstream: { type: "https", host: "proxy.example", port: 443, hasLogin: true },
          stats: { active: 2, total: 9, bytesUp: 1023, bytesDown: 1024, lastOk: 2000, lastErrorAt: 1000, lastError: markup },
        },
        want: {
          lp: "127.0.0.1:17890", up: "HTTPS proxy.example:443 (with login)", cn: "2 open, 9 total",
          tr: "1023 B up, 1.0 KB down", pill: "Running", pillClass: "pill on",
        },
        le: [markup, 1000],
      },
      {
        doc: {
          ok: true, proxyPort: 1, autostart: false,
          upstream: { type: "socks5", host: "::1", port: 1080, hasLogin: false },
          stats: { active: 0, total: 0, bytesUp: 1536, bytesDown: 1048575, lastOk: 5, lastErrorAt: 6, lastError: "x" },
        },
        want: { up: "SOCKS5 [::1]:1080", tr: "1.5 KB up, 1024.0 KB down", pill: "Upstream problem", pillClass: "pill bad" },
        le: ["x", 6],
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
      if (c.le) want.le = `${c.le[0]} (${await page.evaluate((t) => new Date(t).toLocaleTimeString(), c.le[1])})`;
      await waitFor(`the page to show ${JSON.stringify(want)}`, async () => {
        const got = await page.evaluate(() => ({
          lp: document.getElementById("lp").textContent, up: document.getElementById("up").textContent,
          cn: document.getElementById("cn").textContent, tr: document.getElementById("tr").textContent,
          le: document.getElementById("le").textContent, pill: document.getElementById("pill").textContent,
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
});

test("nothing was logged and nothing left the machine", () => {
  // Once the helper is gone the browser reports each refused refresh; those are expected.
  const refused = /Failed to load resource: net::ERR_CONNECTION_REFUSED/;
  const errors = consoleErrors.filter((e) => !(quitAccepted && refused.test(e)));
  assert.deepEqual(errors, []);
  assert.deepEqual(offsite, []);
});
