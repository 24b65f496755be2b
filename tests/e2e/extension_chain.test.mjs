// The whole chain in a real browser: a test extension of our own sends native messages to the
// installed helper, points Chromium at the helper's local proxy and answers its login demand; the
// helper carries the pages through real upstreams (dante with a login, tinyproxy with BasicAuth)
// to a local origin whose name only those upstreams can resolve.
//
//   node extension_chain.test.mjs <vantry-helper> [artifacts dir]
//
// Needs root: dante checks its login against a system user, and the upstreams run in a mount
// namespace of their own where /etc/hosts names the origin.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const HELPER = process.argv[2] ?? process.env.VH_HELPER;
const ARTIFACTS = process.argv[3] ?? process.env.VH_ARTIFACTS ?? path.join(os.tmpdir(), "vh-artifacts");
const CHROMIUM = process.env.VH_CHROMIUM ?? "/usr/bin/chromium";
const EXTENSION = path.join(path.dirname(fileURLToPath(import.meta.url)), "extension");

const APP = "Quorvane Vantry Helper";
const HOST_NAME = "com.quorvane.vantry_helper";
const PRODUCT_ID = "pgmdakhobfenlcjipgmdakhobfenlcji";
const DANTE_LOGIN = { user: "vhpeer", pass: "vhpeer-secret-1" };
const run = Math.random().toString(36).slice(2, 8);
// A name nothing resolves outside the upstreams' own namespace.
const ORIGIN_NAME = `origin-${run}.vh-e2e.test`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const randomToken = () => crypto.randomBytes(12).toString("hex");

async function waitFor(what, cond, limitMs = 15000, stepMs = 100) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what} after ${limitMs} ms`);
    await sleep(stepMs);
  }
}

function must(argv, opts = {}) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: "utf8", ...opts });
  if (r.status !== 0) throw new Error(`${argv.join(" ")} failed (${r.status ?? r.error}): ${r.stderr}`);
  return r.stdout;
}

// The extension's ID follows from the key in its manifest: SHA-256 of the DER public key, first
// 32 hex digits, each mapped 0-f to a-p.
function extensionId(dir) {
  const { key } = JSON.parse(fs.readFileSync(path.join(dir, "manifest.json"), "utf8"));
  const hex = crypto.createHash("sha256").update(Buffer.from(key, "base64")).digest("hex").slice(0, 32);
  return [...hex].map((d) => String.fromCharCode(97 + parseInt(d, 16))).join("");
}

// --- the pieces ----------------------------------------------------------------------------------

let tmp, home, env, extId, manifestPath;
let ca, origin, dante, tiny, context, worker;
const loaded = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function accepts(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

// A CA of this run and the origin's certificate under its name, made with the openssl command.
function makeCerts(dir) {
  const p = (f) => path.join(dir, f);
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  const caName = `vh e2e CA ${run}`;
  must(["openssl", "req", "-x509", ...ec, "-keyout", p("ca.key"), "-out", p("ca.pem"), "-days", "2",
    "-subj", `/CN=${caName}`, "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"]);
  must(["openssl", "req", ...ec, "-keyout", p("origin.key"), "-out", p("origin.csr"), "-subj", `/CN=${ORIGIN_NAME}`]);
  fs.writeFileSync(p("origin.ext"), `subjectAltName=DNS:${ORIGIN_NAME}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  must(["openssl", "x509", "-req", "-in", p("origin.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-set_serial", "4242",
    "-days", "2", "-out", p("origin.pem"), "-extfile", p("origin.ext")]);
  const cert = fs.readFileSync(p("origin.pem"), "utf8");
  const spki = new crypto.X509Certificate(cert).publicKey.export({ type: "spki", format: "der" });
  return { caName, cert, key: fs.readFileSync(p("origin.key"), "utf8"), spki: crypto.createHash("sha256").update(spki).digest("base64") };
}

// The site: every answer carries a fresh token, noted with what the request looked like.
async function startOrigin(certs) {
  const served = [];
  const handler = (scheme) => (req, res) => {
    const token = randomToken();
    served.push({ scheme, host: req.headers.host, path: req.url, token });
    const body = `<!doctype html><title>vh e2e ${scheme}</title><h1>${scheme} origin</h1>` +
      `<p>token <code id="token">${token}</code></p><p>asked for <code>${req.headers.host}${req.url}</code></p>\n`;
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
    res.end(body);
  };
  const plain = http.createServer(handler("http"));
  const secure = https.createServer({ cert: certs.cert, key: certs.key }, handler("https"));
  for (const s of [plain, secure]) await new Promise((r) => s.listen(0, "127.0.0.1", r));
  return {
    served,
    httpPort: plain.address().port,
    httpsPort: secure.address().port,
    close: () => Promise.all([plain, secure].map((s) => new Promise((r) => s.close(r)))),
  };
}

// An upstream peer in a mount namespace whose /etc/hosts names the origin; started on a free
// port, retried when the port was taken in between.
async function startPeer(name, hostsFile, argvFor) {
  const dir = fs.mkdtempSync(path.join(tmp, `${name}-`));
  const out = path.join(dir, `${name}.out`);
  for (let attempt = 0; attempt < 3; ++attempt) {
    const port = await freePort();
    const argv = argvFor(port, dir);
    const fd = fs.openSync(out, "a");
    const child = spawn("unshare", ["--mount", "--", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', hostsFile, ...argv], {
      stdio: ["ignore", fd, fd],
    });
    fs.closeSync(fd);
    const exited = new Promise((r) => child.once("exit", () => r(true)));
    const up = await Promise.race([
      waitFor(`${name} on port ${port}`, () => accepts(port), 15000).then(() => true, () => false),
      exited.then(() => false),
    ]);
    if (up && child.exitCode === null) return { name, port, child, dir, log: path.join(dir, `${name}.log`) };
    if (child.exitCode === null) child.kill("SIGKILL");
  }
  const logs = [out, path.join(dir, `${name}.log`)].filter((f) => fs.existsSync(f));
  throw new Error(`${name} did not start: ${logs.map((f) => fs.readFileSync(f, "utf8").slice(-2000)).join("\n")}`);
}

function stopPeer(p) {
  if (p && p.child.exitCode === null && p.child.signalCode === null) p.child.kill("SIGTERM");
}

const readLog = (p) => (fs.existsSync(p.log) ? fs.readFileSync(p.log, "utf8") : "");

// dante checks the login against a system user; its password is stored as SHA-512 crypt so
// each check stays cheap. Other test programs set up the same user with the same hash and may do
// so at the same moment: a refused attempt (user just made, password file locked) is retried.
async function ensureDanteUser() {
  const hash = must(["openssl", "passwd", "-6", "-salt", "vhpeersalt", DANTE_LOGIN.pass]).trim();
  let last = "";
  for (let attempt = 0; attempt < 20; ++attempt) {
    const exists = spawnSync("id", [DANTE_LOGIN.user]).status === 0;
    const argv = exists ? ["usermod", "-p", hash, DANTE_LOGIN.user] : ["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", "-p", hash, DANTE_LOGIN.user];
    const r = spawnSync(argv[0], argv.slice(1), { encoding: "utf8" });
    if (r.status === 0) return;
    last = `${argv[0]}: ${r.stderr}`;
    await sleep(250);
  }
  throw new Error(`could not set up the dante user: ${last}`);
}

function startDante(hostsFile) {
  return startPeer("danted", hostsFile, (port, dir) => {
    const conf = path.join(dir, "danted.conf");
    fs.writeFileSync(conf, [
      `logoutput: ${path.join(dir, "danted.log")}`,
      `internal: 127.0.0.1 port = ${port}`,
      "external: 127.0.0.1",
      "socksmethod: username",
      "clientmethod: none",
      "user.privileged: root",
      "user.unprivileged: nobody",
      "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }",
      "socks pass {",
      "  from: 127.0.0.0/8 to: 0.0.0.0/0",
      "  command: connect",
      "  log: connect disconnect error",
      "}",
      "",
    ].join("\n"));
    return ["/usr/sbin/danted", "-f", conf, "-p", path.join(dir, "danted.pid"), "-N", "1"];
  });
}

function startTinyproxy(hostsFile, login) {
  return startPeer("tinyproxy", hostsFile, (port, dir) => {
    const conf = path.join(dir, "tinyproxy.conf");
    fs.writeFileSync(conf, [
      `Port ${port}`,
      "Listen 127.0.0.1",
      "Timeout 60",
      "MaxClients 32",
      "Allow 127.0.0.1",
      "LogLevel Info",
      `LogFile "${path.join(dir, "tinyproxy.log")}"`,
      `PidFile "${path.join(dir, "tinyproxy.pid")}"`,
      `BasicAuth ${login.user} ${login.pass}`,
      "",
    ].join("\n"));
    return ["/usr/bin/tinyproxy", "-d", "-c", conf];
  });
}

function helperCmd(args) {
  const r = spawnSync(HELPER, args, { env, encoding: "utf8", timeout: 20000 });
  return { status: r.status, out: r.stdout, err: r.stderr };
}

// Linux: $XDG_CONFIG_HOME/Quorvane/VantryHelper, with XDG_CONFIG_HOME unset here.
function configDir() {
  return path.join(home, ".config", "Quorvane", "VantryHelper");
}

function helperState() {
  try {
    return JSON.parse(fs.readFileSync(path.join(configDir(), "state.json"), "utf8"));
  } catch {
    return null;
  }
}

// --- the browser ---------------------------------------------------------------------------------

async function launchBrowser(spki) {
  context = await chromium.launchPersistentContext(path.join(home, ".config", "chromium"), {
    executablePath: CHROMIUM,
    headless: true,
    env,
    ignoreDefaultArgs: ["--disable-extensions"],
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      `--disable-extensions-except=${EXTENSION}`,
      `--load-extension=${EXTENSION}`,
      // The browser resolves nothing itself; only the proxy's address is reachable directly.
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
      // Trust exactly the origin's key, so a page that shows up under any other certificate fails.
      `--ignore-certificate-errors-spki-list=${spki}`,
    ],
    viewport: { width: 900, height: 600 },
  });
  const want = `chrome-extension://${extId}/background.js`;
  worker = context.serviceWorkers().find((w) => w.url() === want) ??
    (await context.waitForEvent("serviceworker", { predicate: (w) => w.url() === want, timeout: 20000 }));
}

const inExtension = (fn, arg) => worker.evaluate(fn, arg);

// Loads a page of the origin and notes what came back.
async function load(label, scheme, upstream) {
  const port = scheme === "http" ? origin.httpPort : origin.httpsPort;
  const url = `${scheme}://${ORIGIN_NAME}:${port}/${label}/${randomToken()}`;
  const page = await context.newPage();
  try {
    let response = null, failure = null;
    try {
      response = await page.goto(url, { timeout: 30000 });
    } catch (e) {
      failure = e.message.split("\n")[0];
    }
    const entry = { label, url, upstream, status: response?.status() ?? null, failure };
    if (response) {
      entry.body = await response.text();
      entry.token = await page.locator("#token").textContent({ timeout: 1000 }).catch(() => null);
      const sec = await response.securityDetails();
      entry.security = sec?.subjectName ? sec : null;
      await page.screenshot({ path: path.join(ARTIFACTS, `extension-chain-${label}.png`) });
    }
    loaded.push(entry);
    console.log(`loaded ${url} via ${upstream}: ${entry.status ?? failure}` +
      (entry.token ? ` token ${entry.token}` : "") +
      (entry.security ? ` cert "${entry.security.subjectName}" by "${entry.security.issuer}"` : ""));
    return entry;
  } finally {
    await page.close();
  }
}

// The page arrived from the origin itself, for this very request, under its own certificate.
function expectFromOrigin(entry, scheme) {
  assert.equal(entry.status, 200, `${entry.url}: ${entry.failure ?? entry.body}`);
  const u = new URL(entry.url);
  const hit = origin.served.filter((s) => s.path === u.pathname);
  assert.equal(hit.length, 1, `the origin saw ${JSON.stringify(hit)} for ${u.pathname}`);
  assert.equal(hit[0].scheme, scheme);
  assert.equal(hit[0].host, u.host);
  assert.equal(entry.token, hit[0].token);
  if (scheme === "https") {
    assert.equal(entry.security?.subjectName, ORIGIN_NAME);
    assert.equal(entry.security?.issuer, certs.caName);
  } else {
    assert.equal(entry.security, null);
  }
}

let certs;

before(async () => {
  assert.ok(HELPER, "pass the built vantry-helper as the first argument");
  assert.equal(process.getuid(), 0, "this test starts dante with a system user and needs root");
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), "vh-chain-"));
  home = path.join(tmp, "home");
  fs.mkdirSync(home, { mode: 0o700 });
  extId = extensionId(EXTENSION);
  env = { ...process.env, HOME: home, QVVH_EXTRA_EXTENSION_IDS: extId, QVVH_ALLOW_LOCAL_UPSTREAM: "1" };
  for (const k of ["XDG_CONFIG_HOME", "QVVH_CONFIG_DIR", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"])
    delete env[k];
  manifestPath = path.join(home, ".config", "chromium", "NativeMessagingHosts", `${HOST_NAME}.json`);

  certs = makeCerts(fs.mkdtempSync(path.join(tmp, "certs-")));
  origin = await startOrigin(certs);
  const hostsFile = path.join(tmp, "hosts");
  fs.writeFileSync(hostsFile, `127.0.0.1 localhost\n127.0.0.1 ${ORIGIN_NAME}\n`);
  await ensureDanteUser();
  dante = await startDante(hostsFile);
  tiny = await startTinyproxy(hostsFile, { user: `tp${run}`, pass: randomToken() });
  tiny.login = fs.readFileSync(path.join(tiny.dir, "tinyproxy.conf"), "utf8").match(/^BasicAuth (\S+) (\S+)$/m).slice(1);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  // The helper was started by the native host, detached; stop it by the PID it published.
  const st = helperState();
  if (st?.pid > 0) {
    try {
      process.kill(st.pid, "SIGTERM");
    } catch {}
  }
  stopPeer(dante);
  stopPeer(tiny);
  if (origin) await origin.close();
  if (loaded.length) {
    console.log("what the browser loaded:");
    for (const e of loaded) console.log(`  ${e.label}: ${e.status ?? e.failure} (${e.upstream})`);
  }
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// --- the checks -------------------------------------------------------------------------------------

test("--install registers the host where Chromium looks, for the test extension too", () => {
  const r = helperCmd(["--install", "--no-autostart"]);
  assert.equal(r.status, 0, r.out + r.err);
  const m = JSON.parse(fs.readFileSync(manifestPath, "utf8"));
  assert.equal(m.name, HOST_NAME);
  assert.equal(m.type, "stdio");
  assert.equal(m.path, fs.realpathSync(HELPER));
  assert.deepEqual([...m.allowed_origins].sort(), [`chrome-extension://${extId}/`, `chrome-extension://${PRODUCT_ID}/`].sort());
  assert.equal(fs.existsSync(path.join(home, ".config", "autostart", "com.quorvane.vantry-helper.desktop")), false);
});

test("without the helper's proxy the browser reaches nothing", async () => {
  await launchBrowser(certs.spki);
  const e = await load("direct-http", "http", "none");
  assert.equal(e.status, null);
  assert.match(e.failure, /ERR_NAME_NOT_RESOLVED/);
  assert.equal(origin.served.length, 0);
});

const upstreams = [
  {
    name: "dante",
    peer: () => dante,
    upstream: () => ({ type: "socks5", host: "127.0.0.1", port: dante.port, username: DANTE_LOGIN.user, password: DANTE_LOGIN.pass }),
  },
  {
    name: "tinyproxy",
    peer: () => tiny,
    upstream: () => ({ type: "http", host: "127.0.0.1", port: tiny.port, username: tiny.login[0], password: tiny.login[1] }),
  },
];

for (const [i, u] of upstreams.entries()) {
  test(`through ${u.name}: the extension sets the helper up and both pages come from the origin`, async () => {
    const up = u.upstream();
    const got = await inExtension((x) => connect(x), up);
    assert.equal(got.hello?.reply?.ok, true, JSON.stringify(got));
    assert.equal(got.hello.reply.app, APP);
    assert.equal(got.hello.reply.version, "1.0.1");
    if (i === 0) assert.equal(got.hello.reply.upstream, null);
    const view = { type: up.type, host: up.host, port: up.port, hasLogin: true };
    assert.equal(got.set?.reply?.ok, true, JSON.stringify(got.set));
    assert.deepEqual(got.set.reply.upstream, view);
    const st = got.status.reply;
    assert.deepEqual(st.upstream, view);
    assert.equal(st.udp, up.type === "socks5");
    assert.equal(st.proxyHost, "127.0.0.1");
    assert.equal(st.proxyAuth.username, "qvvantry");
    assert.match(st.proxyAuth.password, /^[0-9a-f]{48}$/);
    assert.equal(st.proxyPort, helperState()?.proxyPort);
    assert.deepEqual(got.applied, {
      mode: "fixed_servers",
      rules: { singleProxy: { scheme: "http", host: "127.0.0.1", port: st.proxyPort } },
    });
    // No secret of the upstream travels back to the extension.
    for (const r of [got.hello, got.set, got.status]) assert.equal(JSON.stringify(r).includes(up.password), false);

    // Connections opened, not closed: the helper closes the old upstream's when it changes.
    const opened = (p) => readLog(p).split("\n").filter((l) => l.includes("tcp/connect [:") || / Established connection /.test(l));
    const others = upstreams.filter((o) => o !== u).map((o) => [o, opened(o.peer())]);
    const before = readLog(u.peer());
    for (const scheme of ["http", "https"]) expectFromOrigin(await load(`${u.name}-${scheme}`, scheme, u.name), scheme);

    // The upstream carried both connections to the origin's name; the other one saw nothing new.
    const fresh = readLog(u.peer()).slice(before.length);
    for (const port of [origin.httpPort, origin.httpsPort]) {
      // dante logs the login and the address it resolved the name to; tinyproxy the name.
      const want = u.name === "dante"
        ? new RegExp(`tcp/connect \\S+ username%${DANTE_LOGIN.user}@127\\.0\\.0\\.1\\.\\d+ \\S+ -> \\S+ 127\\.0\\.0\\.1\\.${port}$`, "m")
        : new RegExp(`${ORIGIN_NAME.replaceAll(".", "\\.")}:${port}\\b`);
      assert.match(fresh, want, `${u.name} did not log the connection to port ${port}`);
    }
    for (const [o, was] of others) assert.deepEqual(opened(o.peer()), was, `${o.name} was used`);

    // The browser met the helper's login demand and the extension answered it.
    const auth = await inExtension(() => authSeen);
    assert.ok(auth.length > 0, "no login demand reached the extension");
    for (const a of auth) {
      assert.equal(a.isProxy, true);
      assert.equal(a.realm, APP);
      assert.deepEqual(a.challenger, { host: "127.0.0.1", port: st.proxyPort });
    }
  });
}

test("after clear the next page is the helper's error page", async () => {
  const got = await inExtension(() => disconnect());
  assert.equal(got.clear?.reply?.ok, true, JSON.stringify(got));
  assert.equal(got.clear.reply.upstream, null);
  const servedBefore = origin.served.length;
  const plain = await load("cleared-http", "http", "none");
  assert.equal(plain.status, 502);
  assert.equal(plain.body, `${APP}: upstream failed\n`);
  const secure = await load("cleared-https", "https", "none");
  assert.equal(secure.status, null);
  assert.match(secure.failure, /ERR_TUNNEL_CONNECTION_FAILED/);
  assert.equal(origin.served.length, servedBefore);
});

test("--uninstall removes the manifest and the extension can no longer reach the host", async () => {
  const r = helperCmd(["--uninstall"]);
  assert.equal(r.status, 0, r.out + r.err);
  assert.equal(fs.existsSync(manifestPath), false);
  const last = await inExtension(() => native({ cmd: "hello" }));
  assert.equal(last.reply, undefined, JSON.stringify(last));
  assert.match(last.error, /native messaging host not found/i);
});
