// The status page's text and its logo, as compiled in; the sentences that differ by system.
#include "control/page.hpp"

namespace vh {
namespace {

// The status page. Everything it needs is inline, so it works under the control server's
// content security policy: inline style and script, images and API calls from its own origin.
// Every value the script shows goes in through textContent; nothing from the helper is markup.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="robots" content="noindex">
<title>{{.App}}</title>
<link rel="icon" href="/logo.png">
<style>
:root{--bg:#f4f6fb;--card:#fff;--line:#e2e8f0;--text:#0f172a;--muted:#64748b;--brand:#02027d;--ok:#137f15;--err:#b3261e;--soft:#f1f5f9;--link:#02027d;--down:#1d4ed8;--upc:#c2410c;color-scheme:light dark}
*{box-sizing:border-box}
html,body{margin:0}
body{background:var(--bg);color:var(--text);font:14px/1.5 -apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,Roboto,"Helvetica Neue",Arial,sans-serif}
.wrap{max-width:640px;margin:0 auto;padding:24px 16px 32px}
.band{display:flex;align-items:center;gap:14px;padding:18px 20px;margin-bottom:16px;border-radius:12px;background:linear-gradient(135deg,#02027d,#1e3a8a);color:#fff}
.band img{width:52px;height:52px;border-radius:50%;flex:none;display:block}
.mark{font-size:20px;font-weight:700;line-height:1.2}
.tagline{opacity:.85}
.card{background:var(--card);border:1px solid var(--line);border-radius:12px;padding:16px 20px;margin-bottom:16px}
.card h2{margin:0;font-size:16px;font-weight:600}
.head{display:flex;align-items:center;gap:10px}
.pill{display:inline-block;padding:2px 10px;border-radius:999px;font-size:12px;font-weight:600;line-height:1.6}
.pill.on{background:#e7f6e7;color:var(--ok)}
.pill.bad{background:#fdecea;color:var(--err)}
.pill.idle{background:#eef2f7;color:var(--muted)}
dl{display:grid;grid-template-columns:150px 1fr;gap:8px 12px;margin:14px 0 0}
dt{color:var(--muted)}
dd{margin:0;overflow-wrap:anywhere}
code{font:13px/1.5 ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;background:var(--soft);padding:1px 5px;border-radius:4px}
.muted{color:var(--muted)}
.graph{margin:14px 0 0}
.graph svg{display:block;width:100%;height:72px;background:var(--soft);border-radius:8px}
.graph polyline{fill:none;stroke-width:2;stroke-linejoin:round;vector-effect:non-scaling-stroke}
.graph .down{stroke:var(--down)}
.graph .up{stroke:var(--upc);stroke-dasharray:5 3}
.graph .base{stroke:var(--line);stroke-width:1;vector-effect:non-scaling-stroke}
.legend{display:flex;flex-wrap:wrap;gap:4px 14px;margin-top:4px;font-size:12px}
.key{display:inline-block;width:10px;height:10px;border-radius:2px;margin-right:5px;vertical-align:-1px}
.key.down{background:var(--down)}
.key.up{background:repeating-linear-gradient(90deg,var(--upc) 0 4px,transparent 4px 6px)}
.probe{display:flex;flex-wrap:wrap;align-items:center;justify-content:flex-end;gap:8px 12px;margin-top:14px}
.probe p{margin:0;flex:1 1 240px;overflow-wrap:anywhere}
.probe p:empty{display:none}
.probe p.good{color:var(--ok)}
.probe p.bad{color:var(--err)}
.gone{margin:12px 0 0;padding:10px 12px;border-radius:8px;background:var(--soft);border-left:4px solid var(--err)}
.stopped dd,.stopped .graph,.stopped .probe p{opacity:.5}
.check{display:flex;align-items:center;gap:8px;margin-top:12px;cursor:pointer}
.check input{width:16px;height:16px;margin:0;accent-color:var(--brand)}
.settings p{margin:14px 0 6px}
.settings ul{margin:0;padding-left:20px}
.settings li{margin:2px 0}
.actions{display:flex;justify-content:flex-end;margin-top:14px}
button{background:var(--brand);color:#fff;border:0;border-radius:8px;padding:8px 16px;font:inherit;font-weight:600;cursor:pointer}
button:hover{filter:brightness(1.15)}
button.danger{background:var(--err)}
button:disabled{cursor:default;filter:grayscale(1);opacity:.5}
.stopped .check{cursor:default;opacity:.5}
.foot{text-align:center;font-size:12px;margin:4px 0}
.foot a{color:var(--link)}
@media (max-width:480px){dl{grid-template-columns:1fr;gap:0 12px}dd{margin-bottom:8px}}
@media (prefers-color-scheme:dark){
:root{--bg:#0b1120;--card:#111827;--line:#2b3647;--text:#e5e7eb;--muted:#9ca3af;--ok:#4ade80;--err:#f87171;--soft:#1f2937;--link:#93c5fd;--down:#60a5fa;--upc:#fb923c}
.pill.on{background:#0f2e1a}
.pill.bad{background:#3a1513}
.pill.idle{background:#1f2937}
button{background:#3344cc}
button.danger{background:#b3261e}
.check input{accent-color:#6d7cff}
}
</style>
</head>
<body>
<div class="wrap">
<header class="band">
<img src="/logo.png" alt="" width="52" height="52">
<div>
<div class="mark">Quorvane</div>
<div class="tagline">Vantry Helper &middot; free local proxy for SOCKS5 logins</div>
</div>
</header>
<main>
<section class="card">
<div class="head"><h2>Status</h2><span id="pill" class="pill idle" role="status" aria-live="polite">...</span></div>
<p id="gone" class="gone" hidden>The helper is not running, so the browser has no proxy. To start it again, open the Quorvane Vantry extension, or run <code>vantry-helper</code> in a terminal; then reload this page.</p>
<dl>
<dt>Local proxy</dt>
<dd><code id="lp">-</code> <span class="muted">(this computer only; only the Quorvane Vantry extension can use it)</span></dd>
<dt>Upstream proxy</dt>
<dd id="up">-</dd>
<dt>Connections</dt>
<dd id="cn">-</dd>
<dt>Failed connections</dt>
<dd id="fl">-</dd>
<dt>Refused local logins</dt>
<dd id="ad">-</dd>
<dt>Traffic</dt>
<dd id="tr">-</dd>
<dt>Rate</dt>
<dd id="rt">-</dd>
<dt>Last problem</dt>
<dd id="le">-</dd>
</dl>
<figure class="graph">
<svg id="graph" viewBox="0 0 300 60" preserveAspectRatio="none" role="img" aria-label="Traffic rate over the last 5 minutes">
<line class="base" x1="0" y1="57" x2="300" y2="57"></line>
<polyline id="gdown" class="down" points=""></polyline>
<polyline id="gup" class="up" points=""></polyline>
</svg>
<figcaption class="legend muted"><span><span class="key down"></span>Down</span><span><span class="key up"></span>Up</span><span>Last 5 minutes, peak <span id="gpeak">-</span></span></figcaption>
</figure>
<div class="probe"><p id="ck" aria-live="polite"></p><button type="button" id="check">Test upstream</button></div>
</section>
<section class="card settings">
<h2>Settings</h2>
<label class="check"><input type="checkbox" id="auto"> Start Quorvane Vantry Helper when I log in</label>
<p class="muted">The Quorvane Vantry extension sets the proxy for you. What this helper does and does not do:</p>
<ul class="muted">
<li>Carries only the traffic of the browser where Quorvane Vantry is installed (Chrome / Edge). Other apps and the rest of Windows / macOS are not touched.</li>
<li>Never changes your system proxy settings.</li>
<li>Listens on this computer only (127.0.0.1) and refuses every connection without the extension's private key.</li>
<li>Keeps your proxy login in memory only: never written to disk, never logged.</li>
<li>Uninstall anytime (Windows: Settings &gt; Apps; Mac: run uninstall.command).</li>
</ul>
<div class="actions"><button type="button" id="quit" class="danger">Quit helper</button></div>
</section>
</main>
<footer>
<p class="foot muted">No tracking, no telemetry. Hostnames are resolved by your proxy (no DNS leaks). <a href="https://quorvane.example/vantry" target="_blank" rel="noopener">quorvane.example/vantry</a></p>
<p class="foot muted">{{.App}} v{{.Version}}</p>
</footer>
</div>
<script>
"use strict";
const T = {{.Token}};
const QUIT_QUESTION = "Quit Quorvane Vantry Helper? Browsers using it will lose their proxy until it starts again.";
const NO_UPSTREAM = "Not set yet. Connect a proxy in the Quorvane Vantry extension.";
// The graph's span, and the shortest time between two polls that makes a rate.
const WINDOW_MS = 5 * 60 * 1000;
const MIN_GAP_MS = 1000;
const GRAPH_W = 300;
const GRAPH_H = 60;
// Nothing moved: a line just above the bottom edge, where the rounded corners do not cut it.
const GRAPH_FLOOR = 57;

const el = (id) => document.getElementById(id);
const num = (v) => (typeof v === "number" && isFinite(v) ? v : 0);

// toFixed, not the locale's formatting: the decimal point is a full stop in every language.
function bytes(n) {
  if (n < 1024) return n + " B";
  if (n < 1048576) return (n / 1024).toFixed(1) + " KB";
  if (n < 1073741824) return (n / 1048576).toFixed(1) + " MB";
  return (n / 1073741824).toFixed(2) + " GB";
}
const perSecond = (n) => bytes(Math.round(n)) + "/s";
// Both directions, as the traffic line and the rate line show them.
const upDown = (up, down, fmt) => fmt(up) + " up, " + fmt(down) + " down";

// Only a change is written: a screen reader announces every write to the live region.
function pill(style, text) {
  const p = el("pill");
  if (p.className !== "pill " + style) p.className = "pill " + style;
  if (p.textContent !== text) p.textContent = text;
}

// A time of today as the time of day alone; of another day with its date.
function when(ms) {
  const d = new Date(ms);
  const now = new Date();
  const today = d.getFullYear() === now.getFullYear() && d.getMonth() === now.getMonth() && d.getDate() === now.getDate();
  return today ? d.toLocaleTimeString() : d.toLocaleDateString() + " " + d.toLocaleTimeString();
}

function upstreamText(u) {
  const host = String(u.host);
  let s = String(u.type).toUpperCase() + " " + (host.includes(":") ? "[" + host + "]" : host) + ":" + u.port;
  if (u.hasLogin === true) s += " (with login)";
  return s;
}

// --- rates and the graph, from the byte counters of successive polls ---

let last = null;   // the counters of the poll rates are taken from
const rates = [];  // { at, up, down } per poll, bytes a second, oldest first

function sample(st) {
  const at = performance.now();
  const up = num(st.bytesUp);
  const down = num(st.bytesDown);
  if (last && (up < last.up || down < last.down)) {
    // Counters that went back are another helper's: start over.
    rates.length = 0;
    last = null;
  }
  if (!last) {
    last = { at, up, down };
  } else if (at - last.at >= MIN_GAP_MS) {
    const secs = (at - last.at) / 1000;
    rates.push({ at, up: (up - last.up) / secs, down: (down - last.down) / secs });
    last = { at, up, down };
  }
  while (rates.length > 0 && at - rates[0].at > WINDOW_MS) rates.shift();
  const now = rates[rates.length - 1];
  el("rt").textContent = now ? upDown(now.up, now.down, perSecond) : "-";
  draw(at);
}

function draw(at) {
  let peak = 0;
  for (const r of rates) peak = Math.max(peak, r.up, r.down);
  // A floor on the scale, so that a trickle does not fill the graph; room above the peak.
  const top = Math.max(peak * 1.15, 1024);
  const line = (key) =>
    rates
      .map((r) => {
        const x = GRAPH_W - ((at - r.at) / WINDOW_MS) * GRAPH_W;
        const y = GRAPH_FLOOR - (r[key] / top) * (GRAPH_FLOOR - 3);
        return x.toFixed(1) + "," + y.toFixed(1);
      })
      .join(" ");
  el("gdown").setAttribute("points", line("down"));
  el("gup").setAttribute("points", line("up"));
  el("gpeak").textContent = rates.length > 0 ? perSecond(peak) : "-";
}

// --- the helper gone, or back ---

let gone = false;
let hasUpstream = false;
let checking = false;

function controls() {
  el("quit").disabled = gone;
  el("auto").disabled = gone;
  el("check").disabled = gone || checking || !hasUpstream;
  el("check").title = hasUpstream || gone ? "" : "Set a proxy in the Quorvane Vantry extension first.";
}

function setGone(on) {
  gone = on;
  document.body.classList.toggle("stopped", on);
  el("gone").hidden = !on;
  controls();
}

function render(d) {
  if (d === null || typeof d !== "object") throw new Error("not a status document");
  setGone(false);
  // An error answer (a refused start-on-login change, say) has nothing else to show.
  if (d.ok === false) {
    pill("bad", typeof d.error === "string" && d.error !== "" ? d.error : "Request refused");
    return;
  }
  const st = d.stats !== null && typeof d.stats === "object" ? d.stats : {};
  const up = d.upstream !== null && typeof d.upstream === "object" ? d.upstream : null;
  const errAt = num(st.lastErrorAt);
  el("lp").textContent = "127.0.0.1:" + d.proxyPort;
  el("up").textContent = up ? upstreamText(up) : NO_UPSTREAM;
  el("cn").textContent = num(st.active) + " open, " + num(st.total) + " total";
  el("fl").textContent = String(num(st.failed));
  el("ad").textContent = String(num(st.authDenied));
  el("tr").textContent = upDown(num(st.bytesUp), num(st.bytesDown), bytes);
  el("le").textContent = errAt !== 0 ? String(st.lastError ?? "") + " (" + when(errAt) + ")" : "None";
  if (!up) pill("idle", "Waiting for a proxy");
  else if (errAt !== 0 && errAt > num(st.lastOk)) pill("bad", "Upstream problem");
  else pill("on", "Running");
  el("auto").checked = d.autostart === true;
  hasUpstream = up !== null;
  controls();
  sample(st);
}

async function call(method, path, body) {
  const init = { method, headers: { "X-QV-Token": T }, cache: "no-store" };
  if (body !== undefined) {
    init.headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const r = await fetch(path, init);
  return r.json();
}

// Answers can overtake each other; only the newest request's answer is shown.
let issued = 0;
let shown = 0;
function latest(seq, show) {
  if (seq < shown) return;
  shown = seq;
  show();
}
const stopped = () => {
  pill("bad", "Helper stopped");
  setGone(true);
};

async function ask(method, path, body) {
  const seq = ++issued;
  try {
    const d = await call(method, path, body);
    latest(seq, () => render(d));
  } catch (e) {
    latest(seq, stopped);
  }
}

const refresh = () => ask("GET", "/api/status");

// --- the upstream check ---

const LOGIN = {
  "accepted": "Login accepted.",
  "not-needed": "It asks for no login.",
  "refused": "Login refused.",
  "not-checked": "Login not checked: an HTTP proxy looks at it only when a site is opened.",
};

// One line of plain text for what the check found.
function checkText(a) {
  if (a === null || typeof a !== "object") return "The helper gave no answer.";
  if (typeof a.reachable !== "boolean") return "Check refused: " + String(a.error ?? "no reason given");
  if (a.code === "no-upstream") return String(a.error);
  const took = num(a.ms) + " ms";
  const login = LOGIN[a.login] ?? "";
  if (a.ok === true) return "Reachable, ready in " + took + ". " + login;
  const why = String(a.error ?? "") + " (" + String(a.code ?? "unknown") + ", after " + took + ")";
  if (a.login === "refused") return "Login refused: " + why + ".";
  return (a.reachable ? "Reached, but it failed: " : "Not reachable: ") + why + ".";
}

function showCheck(text, style) {
  const p = el("ck");
  p.className = style;
  p.textContent = text;
}

el("check").addEventListener("click", async () => {
  if (checking) return;
  checking = true;
  controls();
  showCheck("Testing the upstream...", "");
  try {
    const a = await call("POST", "/api/check", {});
    const good = a !== null && typeof a === "object" && a.ok === true;
    showCheck(new Date().toLocaleTimeString() + " \u2014 " + checkText(a).trim(), good ? "good" : "bad");
  } catch (e) {
    showCheck("", "");
    stopped();
  }
  checking = false;
  controls();
  // The check's result is the last success or problem now.
  refresh();
});

el("auto").addEventListener("change", (e) => ask("POST", "/api/autostart", { enabled: e.target.checked }));

el("quit").addEventListener("click", async () => {
  if (!confirm(QUIT_QUESTION)) return;
  const seq = ++issued;
  try {
    await call("POST", "/api/quit", {});
  } catch (e) {
    // Gone already: the outcome the user asked for.
  }
  latest(seq, stopped);
});

refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)HTML";

constexpr unsigned char kLogo[] = {
#include "control/logo.inc"
};

// The two sentences that name systems, as the macOS page has them and as Linux gets them.
constexpr std::string_view kOtherAppsMac =
    "Carries only the traffic of the browser where Quorvane Vantry is installed (Chrome / Edge). Other apps and "
    "the rest of Windows / macOS are not touched.";
constexpr std::string_view kOtherAppsLinux =
    "Carries only the traffic of the browser where Quorvane Vantry is installed (Chrome / Edge). Other apps and "
    "the rest of Linux are not touched.";
constexpr std::string_view kUninstallMac = "Uninstall anytime (Windows: Settings &gt; Apps; Mac: run uninstall.command).";
constexpr std::string_view kUninstallLinux = "Uninstall anytime (run vantry-helper --uninstall).";

std::string replaceOnce(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

std::string pageTemplateFor(OS os) {
  std::string t(kPage);
  if (os == OS::Linux) {
    t = replaceOnce(std::move(t), kOtherAppsMac, kOtherAppsLinux);
    t = replaceOnce(std::move(t), kUninstallMac, kUninstallLinux);
  }
  return t;
}

std::string_view pageTemplate() {
  static const std::string t = pageTemplateFor(hostOS());
  return t;
}

std::string_view logoPNG() { return {reinterpret_cast<const char*>(kLogo), sizeof kLogo}; }

}  // namespace vh
