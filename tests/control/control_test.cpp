// The control API through a real socket: checks, routes, refusals, the status document.
#include <algorithm>
#include <thread>

#include "autostart/autostart.hpp"
#include "instance/platform.hpp"
#include "common/secret.hpp"
#include "common/version.hpp"
#include "control/page.hpp"
#include "fixture.hpp"

namespace vh::test {
namespace {

const char* kJSONType = "application/json";
const char* kTextType = "text/plain; charset=utf-8";
const std::string kUpstreamBody = R"({"type":"socks5","host":"proxy.example","port":1080,"username":"u","password":"p"})";

void expectSecurityHeaders(const Reply& r) {
  EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
}

void expectJSON(const Reply& r, unsigned status, const std::string& body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.header("content-type"), kJSONType);
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.body, body);
  expectSecurityHeaders(r);
}

std::string errorBody(const std::string& error) { return R"({"error":")" + error + R"(","ok":false})" "\n"; }

// --- host and origin --------------------------------------------------------------------------

TEST_F(ControlTest, HostAndOriginDecideBeforeAnythingElse) {
  const std::string p = std::to_string(port);
  const std::string other = std::to_string(port == 65535 ? port - 1 : port + 1);
  struct Case {
    std::string host;
    std::optional<std::string> origin;
    bool pass;
  } cases[] = {
      {"127.0.0.1:" + p, std::nullopt, true},
      {"localhost:" + p, std::nullopt, true},
      {"LOCALHOST:" + p, std::nullopt, false},
      {"127.0.0.1", std::nullopt, false},
      {"localhost", std::nullopt, false},
      {"127.0.0.1:" + other, std::nullopt, false},
      {"[::1]:" + p, std::nullopt, false},
      {"", std::nullopt, false},
      {"127.0.0.1:" + p, "", true},
      {"127.0.0.1:" + p, "http://localhost:" + p, true},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, true},
      {"127.0.0.1:" + p, "null", false},
      {"127.0.0.1:" + p, "https://127.0.0.1:" + p, false},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + other, false},
      {"127.0.0.1:" + p, "http://127.0.0.1", false},
      {"127.0.0.1:" + p, "chrome-extension://abcdefghijklmnop", false},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/ping", "/logo.png"}) {
      SCOPED_TRACE("host=" + c.host + " origin=" + c.origin.value_or("<none>") + " path=" + path);
      std::vector<std::pair<std::string, std::string>> h{{"Host", c.host}};
      if (c.origin) h.emplace_back("Origin", *c.origin);
      Reply r = call("GET", path, h);
      if (c.pass) {
        EXPECT_EQ(r.status, 200u);
      } else {
        EXPECT_EQ(r.status, 403u);
        EXPECT_EQ(r.body, "forbidden\n");
        EXPECT_EQ(r.header("content-type"), kTextType);
        expectSecurityHeaders(r);
      }
    }
  }
}

TEST_F(ControlTest, AbsoluteFormTargetBringsItsOwnHost) {
  // The authority in the request line is the host that counts, whatever the Host header says.
  Reply ok = exchange(request("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/ping",
                              {{"Host", "elsewhere.example"}}));
  EXPECT_EQ(ok.status, 200u);
  Reply bad = exchange(request("GET", "http://elsewhere.example/api/ping", {}));
  EXPECT_EQ(bad.status, 403u);
}

// --- the control token ------------------------------------------------------------------------

TEST_F(ControlTest, TokenMustMatchWholly) {
  const std::string t = st->token;
  std::string lastDigit = t;
  lastDigit.back() = lastDigit.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    std::optional<std::string> value;
    bool pass;
  } cases[] = {
      {"X-QV-Token", t, true},
      {"x-qv-token", t, true},
      {"X-QV-TOKEN", t, true},
      {"X-QV-Token", std::nullopt, false},
      {"X-QV-Token", "", false},
      {"X-QV-Token", lastDigit, false},
      {"X-QV-Token", t.substr(0, 63), false},
      {"X-QV-Token", t + "0", false},
      {"X-QV-Token", st->uiKey, false},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/ping", "/api/status", "/api/quit", "/api/no-such-thing"}) {
      SCOPED_TRACE(c.name + "=" + c.value.value_or("<none>") + " " + path);
      std::vector<std::pair<std::string, std::string>> h;
      if (c.value) h.emplace_back(c.name, *c.value);
      // GET: the quit route refuses the method, so nothing quits here.
      Reply r = call("GET", path, h, std::nullopt, false);
      if (c.pass)
        EXPECT_NE(r.status, 401u);
      else
        expectJSON(r, 401, errorBody("unauthorized"));
    }
  }
  EXPECT_EQ(quits.load(), 0);
}

// --- routes -----------------------------------------------------------------------------------

TEST_F(ControlTest, RouteTable) {
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool token;
    unsigned status;
    std::string contentType;
    std::string body;  // exact
  } cases[] = {
      {"GET", "/api/ping", {}, true, 200, kJSONType, R"({"ok":true,"version":"1.0.1"})" "\n"},
      {"POST", "/api/ping", {}, true, 200, kJSONType, R"({"ok":true,"version":"1.0.1"})" "\n"},
      {"GET", "/api/no-such-thing", {}, false, 401, kJSONType, errorBody("unauthorized")},
      {"GET", "/api/no-such-thing", {}, true, 404, kJSONType, errorBody("not found")},
      {"GET", "/api/", {}, true, 404, kJSONType, errorBody("not found")},
      {"GET", "/api/ping/", {}, true, 404, kJSONType, errorBody("not found")},
      {"GET", "/api", {}, true, 404, kTextType, "404 page not found\n"},
      {"GET", "/API/ping", {}, true, 404, kTextType, "404 page not found\n"},
      {"GET", "/nothing", {}, false, 404, kTextType, "404 page not found\n"},
      {"GET", "/logo.png?x=1", {}, false, 200, "image/png", std::string(logoPNG())},
      {"GET", "/api/quit", {}, true, 405, kJSONType, "{\"ok\":false}\n"},
      {"PUT", "/api/quit", {}, true, 405, kJSONType, "{\"ok\":false}\n"},
      {"post", "/api/quit", {}, true, 405, kJSONType, "{\"ok\":false}\n"},
      {"GET", "/api/clear", {}, true, 405, kJSONType, "{\"ok\":false}\n"},
      {"GET", "/api/check", {}, true, 405, kJSONType, "{\"ok\":false}\n"},
      {"POST", "/api/check", {}, false, 401, kJSONType, errorBody("unauthorized")},
      {"GET", "/api/upstream", {}, true, 415, kJSONType, errorBody("POST application/json only")},
      {"GET", "/api/autostart", {{"Content-Type", "application/json"}}, true, 415, kJSONType,
       errorBody("POST application/json only")},
      // The path is compared after percent-decoding.
      {"GET", "/api/p%69ng", {}, true, 200, kJSONType, R"({"ok":true,"version":"1.0.1"})" "\n"},
      {"GET", "/logo%2Epng", {}, false, 200, "image/png", std::string(logoPNG())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = call(c.method, c.target, c.headers, std::nullopt, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.contentType);
    EXPECT_EQ(r.body, c.body);
    expectSecurityHeaders(r);
  }
  EXPECT_EQ(quits.load(), 0);
  EXPECT_FALSE(upstreamNow().has_value());
}

TEST_F(ControlTest, ProofAnswersAChallengeWithoutTheToken) {
  const std::string challenge = randHex(kChallengeBytes);
  const std::string proved =
      R"({"ok":true,"proof":")" + aliveProof(st->token, challenge) + R"(","version":"1.0.1"})" "\n";
  const std::string p = std::to_string(port);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name, method;
    Headers headers;
    bool token;
    unsigned status;
    std::string body;
  } cases[] = {
      {"no token", "GET", {{"X-QV-Challenge", challenge}}, false, 200, proved},
      {"with the token too", "GET", {{"X-QV-Challenge", challenge}}, true, 200, proved},
      {"header in lower case", "GET", {{"x-qv-challenge", challenge}}, false, 200, proved},
      {"no challenge", "GET", {}, false, 400, errorBody("bad challenge")},
      {"63 digits", "GET", {{"X-QV-Challenge", challenge.substr(1)}}, false, 400, errorBody("bad challenge")},
      {"65 digits", "GET", {{"X-QV-Challenge", challenge + "0"}}, false, 400, errorBody("bad challenge")},
      {"capitals", "GET", {{"X-QV-Challenge", std::string(64, 'A')}}, false, 400, errorBody("bad challenge")},
      {"not hex", "GET", {{"X-QV-Challenge", std::string(64, 'z')}}, false, 400, errorBody("bad challenge")},
      {"POST", "POST", {{"X-QV-Challenge", challenge}}, false, 405, "{\"ok\":false}\n"},
      {"another site's page", "GET", {{"X-QV-Challenge", challenge}, {"Origin", "http://evil.example"}}, false, 403,
       "forbidden\n"},
      {"another host", "GET", {{"X-QV-Challenge", challenge}, {"Host", "evil.example:" + p}}, false, 403, "forbidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(c.method, "/api/prove", c.headers, std::nullopt, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.body.find(st->token), std::string::npos);
    EXPECT_EQ(r.body.find(st->uiKey), std::string::npos);
    expectSecurityHeaders(r);
  }
  // The ping keeps its guard: the proof route opens nothing else.
  expectJSON(call("GET", "/api/ping", {{"X-QV-Challenge", challenge}}, std::nullopt, false), 401,
             errorBody("unauthorized"));
  EXPECT_EQ(quits.load(), 0);
}

TEST_F(ControlTest, StatusPageNeedsTheUIKey) {
  const std::string hint = std::string(kAppName) + " v" + kVersion +
                           "\nOpen this page from the tray icon / the app, or from the Quorvane Vantry extension.\n";
  const std::string k = st->uiKey;
  std::string wrong = k;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string target;
    bool page;
  } cases[] = {
      {"/?k=" + k, true},
      {"/status?k=" + k, true},
      {"/?x=1&k=" + k + "&k=other", true},
      {"/%73tatus?k=" + k, true},
      {"/", false},
      {"/status", false},
      {"/?k=", false},
      {"/?k=" + wrong, false},
      {"/?k=" + k.substr(0, 31), false},
      {"/?k=other&k=" + k, false},
      {"/?K=" + k, false},
      {"/?k=" + k + ";x=1", false},
  };
  std::string firstPage;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // No control token: the page is guarded by the key alone.
    Reply r = call("GET", c.target, {}, std::nullopt, false);
    expectSecurityHeaders(r);
    if (!c.page) {
      EXPECT_EQ(r.status, 403u);
      EXPECT_EQ(r.header("content-type"), kTextType);
      EXPECT_EQ(r.body, hint);
      EXPECT_EQ(r.body.find(st->token), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
              "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    EXPECT_NE(r.body.find("const T = \"" + st->token + "\";"), std::string::npos);
    EXPECT_NE(r.body.find("<title>Quorvane Vantry Helper</title>"), std::string::npos);
    if (firstPage.empty()) firstPage = r.body;
    EXPECT_EQ(r.body, firstPage);  // "/" and "/status" serve the same page
  }
}

TEST_F(ControlTest, HeadGetsHeadersOnly) {
  Reply get = call("GET", "/api/ping");
  Reply head = call("HEAD", "/api/ping");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.header("content-type"), kJSONType);
}

// --- the status document ----------------------------------------------------------------------

TEST_F(ControlTest, StatusDocumentHasItsThirteenKeysInByteOrder) {
  const std::vector<std::string> keys = {"app",         "autostart", "ok",  "proxyAuth", "proxyHost",
                                         "proxyPort",   "proxyScheme", "scope", "stats", "udp",
                                         "upstream",    "uptimeSec", "version"};
  ASSERT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  Reply r = call("GET", "/api/status");
  ASSERT_EQ(r.status, 200u);
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  auto d = OrderedJson::parse(r.body);
  std::vector<std::string> got;
  for (auto it = d.begin(); it != d.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, keys);

  EXPECT_EQ(d["ok"], true);
  EXPECT_EQ(d["app"], "Quorvane Vantry Helper");
  EXPECT_EQ(d["version"], "1.0.1");
  EXPECT_EQ(d["proxyHost"], "127.0.0.1");
  EXPECT_EQ(d["proxyPort"], px->port);
  EXPECT_TRUE(d["upstream"].is_null());
  EXPECT_EQ(d["udp"], false);
  EXPECT_EQ(d["autostart"], false);
  EXPECT_EQ(d["uptimeSec"], 0);
  EXPECT_EQ(d["proxyScheme"], "http");
  EXPECT_EQ(d["scope"], "browser-only");
  EXPECT_EQ(jsonCompact(d["proxyAuth"]), R"({"password":")" + localKey + R"(","username":"qvvantry"})");
  EXPECT_EQ(jsonCompact(d["stats"]), jsonCompact(statsNow().toJson()));
  // The wire text is the compact encoding of exactly that document.
  EXPECT_EQ(r.body, jsonCompact(d) + "\n");
}

TEST_F(ControlTest, UptimeCountsWholeSecondsFromStart) {
  // Half a second of slack either way for a slow machine.
  for (auto [ago, want] : {std::pair{0, 0}, {450, 0}, {2500, 2}, {61500, 61}}) {
    onLoop([&, ago = ago] { ctl->setStart(std::chrono::steady_clock::now() - std::chrono::milliseconds(ago)); });
    auto d = Json::parse(call("GET", "/api/status").body);
    EXPECT_EQ(d["uptimeSec"], want) << ago << " ms ago";
  }
}

TEST_F(ControlTest, UIURLNamesPortAndKey) {
  EXPECT_EQ(ctl->uiURL(), "http://127.0.0.1:" + std::to_string(port) + "/?k=" + st->uiKey);
}

// --- upstream and clear -----------------------------------------------------------------------

TEST_F(ControlTest, SettingUpstreamLogsOnlyChanges) {
  auto logged = [&] {
    std::string t = logText();
    size_t n = 0;
    for (size_t at = t.find("upstream set: "); at != std::string::npos; at = t.find("upstream set: ", at + 1)) ++n;
    return n;
  };
  Reply r = postJSON("/api/upstream", kUpstreamBody);
  ASSERT_EQ(r.status, 200u) << r.body;
  auto d = OrderedJson::parse(r.body);
  EXPECT_EQ(jsonCompact(d["upstream"]), R"({"type":"socks5","host":"proxy.example","port":1080,"hasLogin":true})");
  EXPECT_EQ(d["udp"], true);
  EXPECT_EQ(logged(), 1u);
  EXPECT_NE(logText().find("upstream set: socks5 (login: true)\n"), std::string::npos);

  // Same record again: no change, no line, same document.
  Reply again = postJSON("/api/upstream", kUpstreamBody);
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(jsonCompact(OrderedJson::parse(again.body)["upstream"]), jsonCompact(d["upstream"]));
  EXPECT_EQ(logged(), 1u);

  // Normalised before comparing and installing; a login-free http upstream means no UDP.
  Reply http1 = postJSON("/api/upstream", R"({"TYPE":" HTTP ","Host":"[proxy.example]","port":3128})");
  ASSERT_EQ(http1.status, 200u) << http1.body;
  auto d2 = Json::parse(http1.body);
  EXPECT_EQ(d2["upstream"]["type"], "http");
  EXPECT_EQ(d2["upstream"]["host"], "proxy.example");
  EXPECT_EQ(d2["upstream"]["hasLogin"], false);
  EXPECT_EQ(d2["udp"], false);
  EXPECT_EQ(logged(), 2u);
  EXPECT_NE(logText().find("upstream set: http (login: false)\n"), std::string::npos);
  // Host names, user names and passwords never reach the log.
  EXPECT_EQ(logText().find("proxy.example"), std::string::npos);

  // Clear: nothing logged, no upstream, no UDP; clearing again changes nothing either.
  for (int i = 0; i < 2; ++i) {
    Reply c = call("POST", "/api/clear", {}, "{}");
    ASSERT_EQ(c.status, 200u);
    auto dc = Json::parse(c.body);
    EXPECT_TRUE(dc["upstream"].is_null());
    EXPECT_EQ(dc["udp"], false);
    EXPECT_EQ(dc.size(), 13u);
  }
  EXPECT_EQ(logged(), 2u);
  EXPECT_FALSE(upstreamNow().has_value());
}

TEST_F(ControlTest, InvalidUpstreamIsRefusedWithItsMessage) {
  ASSERT_EQ(postJSON("/api/upstream", kUpstreamBody).status, 200u);
  const std::string before = jsonCompact(upstreamNow()->view().toJson());
  for (std::string body : {R"({"type":"socks4","host":"proxy.example","port":1080})",
                           R"({"type":"http","host":"a b","port":1080})",
                           R"({"type":"http","host":"proxy.example","port":0})",
                           R"({"type":"http","host":"proxy.example","port":1,"password":"p"})",
                           R"({"type":"http","host":"127.0.0.1","port":1})", "null", "{}"}) {
    SCOPED_TRACE(body);
    Upstream u;
    ASSERT_TRUE(upstreamFromJson(Json::parse(body), u).has_value());
    auto want = u.validate();
    ASSERT_FALSE(want.has_value());
    expectJSON(postJSON("/api/upstream", body), 400, jsonCompact(Json{{"ok", false}, {"error", want.error()}}) + "\n");
  }
  EXPECT_EQ(jsonCompact(upstreamNow()->view().toJson()), before);
}

// --- the body reader --------------------------------------------------------------------------

TEST_F(ControlTest, BodyReaderRules) {
  const std::string obj = R"({"type":"socks5","host":"proxy.example","port":1080})";
  // An object padded inside with blanks to end exactly at byte n of the body.
  auto endingAt = [&](size_t n) {
    std::string o = obj;
    o.insert(1, std::string(n - obj.size(), ' '));
    return o;
  };
  struct Case {
    std::string name;
    std::string method;
    std::optional<std::string> contentType;
    std::string body;
    unsigned status;
    std::string error;  // for refusals
  } cases[] = {
      {"plain", "POST", "application/json", obj, 200, ""},
      {"charset", "POST", "application/json; charset=utf-8", obj, 200, ""},
      {"no blank", "POST", "application/json;charset=UTF-8", obj, 200, ""},
      {"capitals", "POST", "Application/JSON", obj, 415, "POST application/json only"},
      {"text", "POST", "text/plain", obj, 415, "POST application/json only"},
      {"none", "POST", std::nullopt, obj, 415, "POST application/json only"},
      {"put", "PUT", "application/json", obj, 415, "POST application/json only"},
      {"lower post", "post", "application/json", obj, 415, "POST application/json only"},
      {"empty", "POST", "application/json", "", 400, "bad json"},
      {"blanks", "POST", "application/json", "  \n ", 400, "bad json"},
      {"cut", "POST", "application/json", obj.substr(0, obj.size() - 1), 400, "bad json"},
      {"malformed", "POST", "application/json", R"({"type":socks5})", 400, "bad json"},
      {"array", "POST", "application/json", "[" + obj + "]", 400, "bad json"},
      {"number", "POST", "application/json", "1080", 400, "bad json"},
      {"port as text", "POST", "application/json", R"({"type":"socks5","host":"h.example","port":"1080"})", 400,
       "bad json"},
      {"unknown key", "POST", "application/json",
       R"({"type":"socks5","host":"proxy.example","port":1080,"extra":{"a":[1,2]}})", 200, ""},
      {"trailing junk", "POST", "application/json", obj + "}{ not json", 200, ""},
      {"ends within, long tail", "POST", "application/json", obj + std::string(20000, 'x'), 200, ""},
      {"ends at 8192", "POST", "application/json", endingAt(8192) + "tail", 200, ""},
      {"ends at 8193", "POST", "application/json", endingAt(8193), 400, "bad json"},
      {"ends far out", "POST", "application/json", endingAt(30000), 400, "bad json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&] { px->setUpstream(std::nullopt); });
    std::vector<std::pair<std::string, std::string>> h;
    if (c.contentType) h.emplace_back("Content-Type", *c.contentType);
    Reply r = call(c.method, "/api/upstream", h, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(Json::parse(r.body)["upstream"]["host"], "proxy.example");
    } else {
      expectJSON(r, c.status, errorBody(c.error));
      EXPECT_FALSE(upstreamNow().has_value());
    }
  }
}

TEST_F(ControlTest, BodyArrivingInPiecesChunkedOrAfterContinue) {
  const std::string obj = R"({"type":"http","host":"proxy.example","port":8080})";
  const std::string head = "POST /api/upstream HTTP/1.1\r\nHost: " + host() + "\r\nX-QV-Token: " + st->token +
                           "\r\nContent-Type: application/json\r\n";
  {
    SCOPED_TRACE("two pieces");
    Client c(port);
    c.send(head + "Content-Length: " + std::to_string(obj.size()) + "\r\n\r\n" + obj.substr(0, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.send(obj.substr(10));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << r->body;
  }
  onLoop([&] { px->setUpstream(std::nullopt); });
  {
    SCOPED_TRACE("chunked");
    Client c(port);
    c.send(head + "Transfer-Encoding: chunked\r\n\r\n");
    c.send("a\r\n" + obj.substr(0, 10) + "\r\n");
    char sz[16];
    std::snprintf(sz, sizeof sz, "%zx", obj.size() - 10);
    c.send(std::string(sz) + "\r\n" + obj.substr(10) + "\r\n0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << r->body;
  }
  onLoop([&] { px->setUpstream(std::nullopt); });
  {
    SCOPED_TRACE("expect 100-continue");
    Client c(port);
    c.send(head + "Expect: 100-continue\r\nContent-Length: " + std::to_string(obj.size()) + "\r\n\r\n");
    auto interim = c.readHead();
    ASSERT_TRUE(interim);
    EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
    c.send(obj);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << r->body;
  }
  EXPECT_TRUE(upstreamNow().has_value());
}

// The interim answer invites the body, so only a request whose body the handler reads gets it;
// any other is answered at once and closed, since the client may still send the body.
TEST_F(ControlTest, ContinueGoesOnlyToBodiesTheHandlerReads) {
  const std::string obj = R"({"type":"http","host":"proxy.example","port":8080})";
  struct Case {
    const char* name;
    std::string path;
    bool token;
    std::string contentType;
    unsigned status;
    bool invited;
  } cases[] = {
      {"upstream", "/api/upstream", true, "application/json", 200, true},
      {"with charset", "/api/upstream", true, "application/json; charset=utf-8", 200, true},
      {"no token", "/api/upstream", false, "application/json", 401, false},
      {"not JSON", "/api/upstream", true, "text/plain", 415, false},
      {"ping", "/api/ping", true, "application/json", 200, false},
      {"unknown", "/api/nothing", true, "application/json", 404, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onLoop([&] { px->setUpstream(std::nullopt); });
    Client cl(port);
    std::string head = request("POST", c.path, {{"Content-Type", c.contentType}, {"Expect", "100-continue"}},
                               std::nullopt, c.token);
    head.insert(head.size() - 2, "Content-Length: " + std::to_string(obj.size()) + "\r\n");
    cl.send(head);
    if (c.invited) {
      auto interim = cl.readHead();
      ASSERT_TRUE(interim);
      EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
      cl.send(obj);
    }
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->header("connection"), c.invited ? "" : "close");
  }
}

// --- start on login ---------------------------------------------------------------------------

TEST_F(ControlTest, AutostartSwitchesThePropertyList) {
  EnvVar noXdg("XDG_CONFIG_HOME", nullptr);
  struct Step {
    std::string body;
    bool want;
  } steps[] = {
      {R"({"enabled":true})", true},  {R"({"enabled":true})", true},   {R"({"enabled":false})", false},
      {R"({"enabled":false})", false}, {R"({"ENABLED":true})", true},  {"{}", false},
      {R"({"Enabled":true,"x":1})", true}, {"null", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    Reply r = postJSON("/api/autostart", s.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(Json::parse(r.body)["autostart"], s.want);
    EXPECT_EQ(autostartEnabled(), s.want);
    if (s.want) {
      EXPECT_EQ(slurp(autostartPath()), autostartEntry(selfPath()));
    }
  }
  expectJSON(postJSON("/api/autostart", R"({"enabled":"yes"})"), 400, errorBody("bad json"));
  expectJSON(call("POST", "/api/autostart", {{"Content-Type", "text/json"}}, "{}"), 415,
             errorBody("POST application/json only"));
}

TEST_F(ControlTest, AutostartFailureIsA500AndChangesNothing) {
  // A file where the first folder below home should be: the entry cannot be written.
  EnvVar noXdg("XDG_CONFIG_HOME", nullptr);
  std::string below = autostartPath().substr(tmp.path().size() + 1);
  ASSERT_TRUE(writeFile(tmp / below.substr(0, below.find('/')), "not a folder", 0644).has_value());
  expectJSON(postJSON("/api/autostart", R"({"enabled":true})"), 500, errorBody("could not change start-on-login"));
  EXPECT_FALSE(autostartEnabled());
  EXPECT_EQ(logText().find("start-on-login"), std::string::npos);
}

// --- quitting ---------------------------------------------------------------------------------

TEST_F(ControlTest, QuitIsRaisedOnceAfterTheAnswer) {
  const auto sent = std::chrono::steady_clock::now();
  expectJSON(call("POST", "/api/quit", {{"Content-Type", "application/json"}}, "{}"), 200, "{\"ok\":true}\n");
  // A repeat inside the delay and one after it are both answered and absorbed.
  expectJSON(call("POST", "/api/quit", {}, "{}"), 200, "{\"ok\":true}\n");
  ASSERT_TRUE(waitFor([&] { return quits.load() > 0; }, std::chrono::seconds(5)));
  const auto raised = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(quitAtNs.load()));
  EXPECT_GE(raised - sent, std::chrono::milliseconds(200));
  expectJSON(call("POST", "/api/quit", {}, "{}"), 200, "{\"ok\":true}\n");
  // Any second raise would come one delay after its request.
  std::this_thread::sleep_for(ctl->quitDelay() * 2);
  EXPECT_EQ(quits.load(), 1);
}

}  // namespace
}  // namespace vh::test
