// A small extension of the project's own, doing what the product's extension does with the
// helper: one native message per command, the browser's proxy pointed at the helper, and the
// helper's login demands answered. The test calls these functions in the service worker.
const HOST = "com.quorvane.vantry_helper";

// The local proxy learnt from the helper's "status" reply; the login goes only to it.
let proxy = null;
// Every login demand the browser raised, for the test to look at.
const authSeen = [];
const answered = new Set();

// One native message; a failure (no host, refused caller) comes back as its text.
async function native(msg) {
  try {
    return { reply: await chrome.runtime.sendNativeMessage(HOST, msg) };
  } catch (e) {
    return { error: String((e && e.message) || e) };
  }
}

async function connect(upstream) {
  const out = {};
  out.hello = await native({ cmd: "hello" });
  if (!out.hello.reply?.ok) return out;
  out.set = await native({ cmd: "set", upstream });
  if (!out.set.reply?.ok) return out;
  out.status = await native({ cmd: "status" });
  const s = out.status.reply;
  if (!s?.ok) return out;
  proxy = { host: s.proxyHost, port: s.proxyPort, username: s.proxyAuth.username, password: s.proxyAuth.password };
  await chrome.proxy.settings.set({
    value: { mode: "fixed_servers", rules: { singleProxy: { scheme: s.proxyScheme, host: s.proxyHost, port: s.proxyPort } } },
    scope: "regular",
  });
  out.applied = (await chrome.proxy.settings.get({})).value;
  return out;
}

// The browser keeps its proxy setting: the next page still goes to the helper, which has none.
async function disconnect() {
  return { clear: await native({ cmd: "clear" }) };
}

chrome.webRequest.onAuthRequired.addListener(
  (d, respond) => {
    authSeen.push({ url: d.url, isProxy: d.isProxy, scheme: d.scheme, realm: d.realm, challenger: d.challenger });
    const fromHelper = proxy && d.isProxy && d.challenger.host === proxy.host && d.challenger.port === proxy.port;
    // Once per request: a second demand means the login was refused, and asking again would loop.
    if (!fromHelper || answered.has(d.requestId)) {
      respond({ cancel: true });
      return;
    }
    answered.add(d.requestId);
    respond({ authCredentials: { username: proxy.username, password: proxy.password } });
  },
  { urls: ["<all_urls>"] },
  ["asyncBlocking"],
);

Object.assign(globalThis, { native, connect, disconnect, authSeen });
