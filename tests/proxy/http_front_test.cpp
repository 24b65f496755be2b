// The HTTP front end end to end: a browser (raw bytes, or curl) talks to a real Proxy whose
// upstream is microsocks, which reaches scripted sites in this process.
#include <cstdlib>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "http_peers.hpp"
#include "support/loop.hpp"
#include "proxy/http.hpp"
#include "support/peers.hpp"
#include "upstream/connector.hpp"

namespace vh::test {
namespace {

const Login kUpLogin{"httpfront", "up-pass-3"};
const std::string kKey = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778";

std::string loginDemand(const std::string& token) {
  return "HTTP/1.1 407 Proxy Authentication Required\r\n"
         "Proxy-Authenticate: Basic realm=\"Quorvane Vantry Helper\", charset=\"UTF-8\"\r\n"
         "Content-Length: 0\r\n"
         "Proxy-Connection: " +
         token + "\r\nConnection: " + token + "\r\n\r\n";
}

const std::string kTunnelOK = "HTTP/1.1 200 Connection Established\r\nProxy-Agent: QuorvaneVantryHelper\r\n\r\n";

std::string authLine(const std::string& key = kKey) {
  return "Proxy-Authorization: Basic " + encodeBase64("qvvantry:" + key) + "\r\n";
}

std::string okWith(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct SiteAnswer {
  std::string bytes;
  bool thenClose = false;  // the site ends the connection after this answer
};
using Responder = std::function<SiteAnswer(const std::string& head, const std::string& body)>;

// Reads requests one after another and answers each; every head is noted.
Site::Script answering(Responder r) {
  return [r](SiteConn& c, SiteLog& log) -> Task<void> {
    for (;;) {
      auto h = co_await c.head();
      if (!h) co_return;
      auto b = co_await c.body(*h);
      if (!b) co_return;
      log.note(*h);
      auto a = r(*h, *b);
      bool sent = co_await c.send(a.bytes);
      if (!sent || a.thenClose) co_return;
    }
  };
}

// Answers with the request line, so the browser sees what the site was asked.
SiteAnswer echoRequestLine(const std::string& head, const std::string&) { return {okWith(firstLine(head))}; }

// Sends back what arrives, after prefix, until the peer ends.
Task<void> echo(SiteConn& c, std::string prefix) {
  for (;;) {
    if (!c.pending().empty()) {
      bool sent = co_await c.send(prefix + std::exchange(c.pending(), std::string()));
      if (!sent) co_return;
    }
    bool more = co_await c.fill();
    if (!more) co_return;
  }
}

// A site on a fixed port (80, 443) at a loopback address of its own, so that nothing else on
// the machine is in the way; null when no address could be had.
std::unique_ptr<Site> siteOnPort(asio::io_context& io, Site::Script s, int port) {
  std::mt19937 rng(std::random_device{}());
  for (int i = 0; i < 20; ++i) {
    std::string ip = "127." + std::to_string(64 + rng() % 64) + "." + std::to_string(1 + rng() % 254) + "." +
                     std::to_string(1 + rng() % 254);
    auto site = std::make_unique<Site>(io, s, ip, port);
    if (site->ok()) return site;
  }
  return nullptr;
}

class HttpFront : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // microsocks drops bytes sent behind its greeting; a loopback upstream is refused otherwise.
    ::setenv("QVVH_NO_PIPELINE", "1", 1);
    ::setenv("QVVH_ALLOW_LOCAL_UPSTREAM", "1", 1);
  }
  void SetUp() override {
    if (!haveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
    socks = startMicrosocks(kUpLogin);
    ASSERT_TRUE(socks.ok()) << socks.error();
    auto p = Proxy::listen(io.get_executor(), 0);
    ASSERT_TRUE(p.has_value()) << p.error();
    px = *p;
    px->setLocalKey("qvvantry", kKey);
    ASSERT_TRUE(px->setUpstream(upstreamAt(socks.port())));
    asio::co_spawn(io, px->serve(), asio::detached);
    loop = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (px) onLoop([&] { px->close(); });
    work.reset();
    io.stop();
    if (loop.joinable()) loop.join();
  }

  static vh::Upstream upstreamAt(int port) {
    vh::Upstream u;
    u.type = "socks5";
    u.host = "127.0.0.1";
    u.port = port;
    u.username = kUpLogin.user;
    u.password = kUpLogin.pass;
    auto ok = u.validate();
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    return u;
  }

  // Runs f on the proxy's loop and waits for it: the proxy lives on that thread alone.
  void onLoop(std::function<void()> f) { callOn(io, std::move(f)); }
  Stats stats() { return callOn(io, [&] { return px->stats(); }); }

  std::string proxyUrl(const std::string& key = kKey) const {
    return "http://qvvantry:" + key + "@127.0.0.1:" + std::to_string(px->port);
  }

  // curl with the proxy; the answer's status code is the last line of out.
  RunResult curl(std::vector<std::string> args, const std::string& key = kKey) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "-x", proxyUrl(key), "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread loop;
  Peer socks;
  std::shared_ptr<Proxy> px;
};

TEST_F(HttpFront, LoginDemandKeepsTheConnectionTwiceThenCloses) {
  Site site(io, answering(echoRequestLine));
  Browser b(px->port);
  ASSERT_TRUE(b.ok());
  const std::string req = "GET http://" + site.hostPort() + "/x HTTP/1.1\r\nHost: " + site.hostPort() + "\r\n\r\n";
  for (const char* token : {"keep-alive", "keep-alive", "close"}) {
    ASSERT_TRUE(b.send(req));
    auto r = b.reply();
    ASSERT_TRUE(r) << token;
    EXPECT_EQ(r->raw, loginDemand(token));
  }
  EXPECT_TRUE(b.ended());
  EXPECT_EQ(stats().authDenied, 3);
  EXPECT_EQ(site.accepted(), 0);
}

TEST_F(HttpFront, LoginDemandTokenFollowsTheRequest) {
  Site site(io, answering(echoRequestLine));
  const std::string url = "http://" + site.hostPort() + "/after";
  struct Case {
    const char* name;
    std::string request;
    bool keep;
  } cases[] = {
      {"HTTP/1.1 without login", "GET " + url + " HTTP/1.1\r\n\r\n", true},
      {"HTTP/1.1 with a wrong key", "GET " + url + " HTTP/1.1\r\n" + authLine("0000") + "\r\n", true},
      {"HTTP/1.1 marked to close", "GET " + url + " HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 marked to close on a second line", "GET " + url + " HTTP/1.1\r\nConnection: X-A\r\nConnection: close\r\n\r\n",
       false},
      {"HTTP/1.0", "GET " + url + " HTTP/1.0\r\n\r\n", false},
      {"HTTP/1.0 with keep-alive", "GET " + url + " HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"POST with a body", "POST " + url + " HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", false},
      {"POST with a chunked body", "POST " + url + " HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false},
      {"POST with an empty body", "POST " + url + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
      // Larger than the sockets on the way hold: unread, it would reset the demand away.
      {"POST with a large body", "POST " + url + " HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n" + std::string(32 << 20, 'b'),
       false},
  };
  for (const auto& c : cases) {
    Browser b(px->port);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.send(c.request));
    auto r = b.reply();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->raw, loginDemand(c.keep ? "keep-alive" : "close")) << c.name;
    if (!c.keep) {
      EXPECT_TRUE(b.ended()) << c.name;
      continue;
    }
    // The retry with the login on the same connection is served.
    ASSERT_TRUE(b.send("GET " + url + " HTTP/1.1\r\n" + authLine() + "\r\n"));
    auto served = b.reply();
    ASSERT_TRUE(served) << c.name;
    EXPECT_EQ(served->status, 200) << c.name;
    EXPECT_EQ(served->body, "GET /after HTTP/1.1") << c.name;
  }
  EXPECT_EQ(stats().authDenied, static_cast<int64_t>(std::size(cases)));
}

TEST_F(HttpFront, RefusedRequestsGetTheirErrorPage) {
  Site site(io, answering(echoRequestLine));
  const int closedPort = freePort();
  const std::string notProxy = "this is a local proxy, not a web server";
  const ProxyStatus siteRefused{"connection_refused", "upstream: connection refused by target"};
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* message;
    ProxyStatus why;    // what the page's Proxy-Status names
    bool head = false;  // the answer to HEAD is the page's head alone
  } cases[] = {
      {"https URL", "GET https://" + site.hostPort() + "/ HTTP/1.1\r\n", 400, notProxy.c_str(),
       {"http_request_error", notProxy}},
      {"origin form", "GET /a?b=1 HTTP/1.1\r\nHost: " + site.hostPort() + "\r\n", 400, notProxy.c_str(),
       {"http_request_error", notProxy}},
      {"CONNECT to port 0", "CONNECT 127.0.0.1:0 HTTP/1.1\r\n", 400, "bad CONNECT target",
       {"http_request_error", "bad CONNECT target"}},
      {"CONNECT to port 65536", "CONNECT 127.0.0.1:65536 HTTP/1.1\r\n", 400, "bad CONNECT target",
       {"http_request_error", "bad CONNECT target"}},
      {"CONNECT to an unbracketed IPv6 address", "CONNECT 2001:db8::1 HTTP/1.1\r\n", 400, "bad CONNECT target",
       {"http_request_error", "bad CONNECT target"}},
      {"port out of range in the URL", "GET http://127.0.0.1:99999/ HTTP/1.1\r\n", 400, "bad target",
       {"http_request_error", "bad target"}},
      {"site refused behind the upstream", "GET http://127.0.0.1:" + std::to_string(closedPort) + "/ HTTP/1.1\r\n",
       502, "upstream failed", siteRefused},
      {"CONNECT to a site that refused",
       "CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.1\r\n", 502, "upstream failed", siteRefused},
      {"head past the limit", "GET http://" + site.hostPort() + "/ HTTP/1.1\r\nX-Pad: " + std::string(1100000, 'p') + "\r\n",
       431, "request head too large", {"http_request_error", "request head too large"}},
      {"HEAD to a site that refused", "HEAD http://127.0.0.1:" + std::to_string(closedPort) + "/ HTTP/1.1\r\n", 502,
       "upstream failed", siteRefused, true},
      {"HEAD with a bad target", "HEAD http://127.0.0.1:99999/ HTTP/1.1\r\n", 400, "bad target",
       {"http_request_error", "bad target"}, true},
  };
  for (const auto& c : cases) {
    Browser b(px->port);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.send(c.request + authLine() + "\r\n"));
    std::string want = httpErrText(c.status, c.message, c.why);
    if (c.head) want.resize(want.find("\r\n\r\n") + 4);
    EXPECT_EQ(b.rest(), want) << c.name;
  }
  EXPECT_EQ(site.accepted(), 0);
  EXPECT_EQ(stats().failed, 3) << "only the three dials count";
}

TEST_F(HttpFront, UpstreamFailuresMapTo502Or504) {
  // No upstream at all.
  onLoop([&] { px->setUpstream(std::nullopt); });
  for (std::string req : {"CONNECT example.com:443 HTTP/1.1\r\n", "GET http://example.com/ HTTP/1.1\r\n"}) {
    Browser b(px->port);
    ASSERT_TRUE(b.send(req + authLine() + "\r\n"));
    auto r = b.reply();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 502) << req;
    EXPECT_EQ(r->body, "Quorvane Vantry Helper: upstream failed\n") << req;
    EXPECT_EQ(r->header("Proxy-Status"),
              "QuorvaneVantryHelper; error=proxy_configuration_error; "
              "details=\"no upstream proxy set: choose one in the Quorvane Vantry extension\"")
        << req;
    EXPECT_TRUE(b.ended()) << req;
  }
  EXPECT_EQ(stats().lastErrCode, "no-upstream");

  // An upstream whose name never resolves in time: the connector's "timeout".
  onLoop([&] {
    px->connector().setResolver([](std::string, Deadline) -> Task<ResolvedAddrs> {
      co_return std::unexpected(error_code(asio::error::timed_out));
    });
  });
  vh::Upstream slow{"socks5", "slow-upstream.test", 1080};
  onLoop([&] { px->setUpstream(slow); });
  {
    Browser b(px->port);
    ASSERT_TRUE(b.send("CONNECT example.com:443 HTTP/1.1\r\n" + authLine() + "\r\n"));
    EXPECT_EQ(b.rest(), httpErrText(504, "upstream failed", {"connection_timeout", "upstream proxy did not answer"}));
  }
  EXPECT_EQ(stats().lastErrCode, "timeout");
}

TEST_F(HttpFront, SocksVersion4IsClosedWithoutAnswer) {
  Browser b(px->port);
  ASSERT_TRUE(b.send(std::string("\x04\x01\x00\x50\x7f\x00\x00\x01user\x00", 14)));
  EXPECT_EQ(b.rest(), "");
  EXPECT_EQ(stats().failed, 0);
}

TEST_F(HttpFront, PlainRequestReachesTheSiteInOriginForm) {
  const std::string siteAnswer =
      "HTTP/1.1 200 OK\r\n"
      "X-Site: 1\r\n"
      "Keep-Alive: timeout=5\r\n"
      "Connection: keep-alive\r\n"
      "Proxy-Authenticate: Basic realm=\"x\"\r\n"
      "Proxy-Connection: keep-alive\r\n"
      "Upgrade: h2c\r\n"
      "Te: trailers\r\n"
      "Content-Length: 5\r\n"
      "\r\n"
      "hello";
  auto answer = answering([&](const std::string&, const std::string&) { return SiteAnswer{siteAnswer}; });
  Site withPort(io, answer);
  auto onPort80 = siteOnPort(io, answer, 80);
  if (!onPort80) GTEST_SKIP() << "no loopback address with port 80 free";

  struct Case {
    const char* name;
    Site& site;
    std::string authority;  // as the URL has it; also the Host the site must get
  } cases[] = {
      {"URL with a port", withPort, withPort.hostPort()},
      {"URL without a port goes to port 80", *onPort80, onPort80->ip()},
  };
  int64_t up = 0, down = 0;
  for (const auto& c : cases) {
    Browser b(px->port);
    ASSERT_TRUE(b.send("GET http://" + c.authority + "/a?b=1 HTTP/1.1\r\n"
                       "Host: somewhere.else.example\r\n"
                       "User-Agent: TestBrowser/1.0\r\n" +
                       authLine() +
                       "Proxy-Connection: keep-alive\r\n"
                       "Connection: keep-alive, X-Listed\r\n"
                       "Keep-Alive: timeout=5\r\n"
                       "Te: trailers\r\n"
                       "Trailer: X-T\r\n"
                       "Upgrade: h2c\r\n"
                       "X-Listed: one hop only\r\n"
                       "x-Mixed-CASE: v\r\n"
                       "\r\n"));
    auto r = b.reply();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->raw, "HTTP/1.1 200 OK\r\nX-Site: 1\r\nContent-Length: 5\r\n\r\nhello") << c.name;
    auto notes = c.site.notes();
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_EQ(notes[0],
              "GET /a?b=1 HTTP/1.1\r\n"
              "Host: " +
                  c.authority +
                  "\r\n"
                  "User-Agent: TestBrowser/1.0\r\n"
                  "x-Mixed-CASE: v\r\n"
                  "\r\n")
        << c.name;
    up += static_cast<int64_t>(notes[0].size());
    down += static_cast<int64_t>(r->raw.size());
    EXPECT_EQ(stats().bytesUp, up) << c.name;
    // The proxy may not have taken note of its last write yet when the browser has the bytes.
    waitFor([&] { return stats().bytesDown == down; }, 2s);
    EXPECT_EQ(stats().bytesDown, down) << c.name;
  }
}

TEST_F(HttpFront, TunnelIsReusedForTheSameSiteAndReplacedForAnother) {
  Site a(io, answering(echoRequestLine));
  Site other(io, answering(echoRequestLine));
  Browser b(px->port);
  struct Step {
    Site& site;
    const char* path;
    int acceptedA, acceptedOther;
  } steps[] = {{a, "/1", 1, 0}, {a, "/2", 1, 0}, {other, "/3", 1, 1}};
  for (const auto& s : steps) {
    ASSERT_TRUE(b.send("GET http://" + s.site.hostPort() + s.path + " HTTP/1.1\r\n" + authLine() + "\r\n"));
    auto r = b.reply();
    ASSERT_TRUE(r) << s.path;
    EXPECT_EQ(r->body, std::string("GET ") + s.path + " HTTP/1.1");
    EXPECT_EQ(a.accepted(), s.acceptedA) << s.path;
    EXPECT_EQ(other.accepted(), s.acceptedOther) << s.path;
  }
  // The tunnel to the first site was closed when the browser moved on.
  EXPECT_TRUE(waitFor([&] { return a.finished() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(other.finished(), 0);
  EXPECT_EQ(stats().failed, 0);
}

TEST_F(HttpFront, Http10RequestIsAnsweredWithClose) {
  Site site(io, answering(echoRequestLine));
  Browser b(px->port);
  ASSERT_TRUE(b.send("GET http://" + site.hostPort() + "/old HTTP/1.0\r\nConnection: keep-alive\r\n" + authLine() +
                     "\r\n"));
  auto r = b.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, "GET /old HTTP/1.1");
  EXPECT_TRUE(b.ended());
  auto notes = site.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(headerOf(notes[0], "Connection"), "close");
}

TEST_F(HttpFront, InterimAnswersPassUncounted) {
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\nConnection: keep-alive\r\n\r\n";
  const std::string final = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  const std::vector<std::string> parts = {cont, hints, final};
  Site site(io, [&](SiteConn& c, SiteLog&) -> Task<void> {
    auto h = co_await c.head();
    if (!h) co_return;
    auto body = co_await c.body(*h);
    if (!body) co_return;
    // Piece by piece, so the proxy has to read on after each one.
    for (const auto& part : parts) {
      bool sent = co_await c.send(part);
      if (!sent) co_return;
    }
    co_await c.waitEnd();
  });
  Browser b(px->port);
  ASSERT_TRUE(b.send("POST http://" + site.hostPort() + "/up HTTP/1.1\r\nContent-Length: 3\r\n" + authLine() +
                     "\r\nabc"));
  for (const auto& want : parts) {
    auto r = b.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw, want);
  }
  const auto counted = static_cast<int64_t>(final.size());
  waitFor([&] { return stats().bytesDown == counted; }, 2s);
  EXPECT_EQ(stats().bytesDown, counted);
}

TEST_F(HttpFront, ResponseFramingTable) {
  struct Case {
    const char* name;
    const char* method;
    std::string site;      // what the site answers
    bool siteCloses;       // and whether it closes after that
    std::string browser;   // what the browser must get (exactly), empty: see body/framing below
    std::string body;      // the body the browser must read out of the framing
    bool keep;             // the browser connection stays for another request
  } cases[] = {
      {"length known", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "abc", true},
      {"chunked", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", false,
       "", "abcdefg", true},
      {"ended by the site's close", "GET", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nuntil the end", true,
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nConnection: close\r\n\r\nuntil the end", "until the end", false},
      {"HEAD with a length", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n", "", true},
      {"HEAD with chunked", "HEAD", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "", true},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\nX-B: 2\r\n\r\n", false, "HTTP/1.1 204 No Content\r\nX-B: 2\r\n\r\n",
       "", true},
      {"reason text kept", "GET", "HTTP/1.1 404 Nothing Here\r\nContent-Length: 0\r\n\r\n", false,
       "HTTP/1.1 404 Nothing Here\r\nContent-Length: 0\r\n\r\n", "", true},
      {"site answers HTTP/1.0", "GET", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nhi", false,
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", "hi", false},
      {"site marks close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nhi", false,
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", "hi", false},
  };
  // /case/N answers with case N, anything else with "next".
  Site site(io, answering([&](const std::string& head, const std::string&) {
    std::string line = firstLine(head);
    size_t at = line.find("/case/");
    if (at == std::string::npos) return SiteAnswer{okWith("next")};
    const auto& c = cases[std::atoi(line.c_str() + at + 6)];
    return SiteAnswer{c.site, c.siteCloses};
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Browser b(px->port);
    ASSERT_TRUE(b.send(std::string(c.method) + " http://" + site.hostPort() + "/case/" + std::to_string(i) +
                       " HTTP/1.1\r\n" + authLine() + "\r\n"));
    auto r = b.reply(std::string(c.method) == "HEAD");
    ASSERT_TRUE(r) << c.name;
    if (!c.browser.empty()) {
      EXPECT_EQ(r->raw, c.browser) << c.name;
    }
    EXPECT_EQ(r->body, c.body) << c.name;
    EXPECT_EQ(r->header("Transfer-Encoding").has_value(), headerOf(c.site, "Transfer-Encoding").has_value()) << c.name;
    if (!c.keep) {
      EXPECT_TRUE(b.ended()) << c.name;
      continue;
    }
    ASSERT_TRUE(b.send("GET http://" + site.hostPort() + "/next HTTP/1.1\r\n" + authLine() + "\r\n"));
    auto next = b.reply();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->body, "next") << c.name;
  }
}

TEST_F(HttpFront, WebSocketUpgradeRelaysFramesBothWays) {
  Site site(io, [](SiteConn& c, SiteLog& log) -> Task<void> {
    auto h = co_await c.head();
    if (!h) co_return;
    log.note(*h);
    // The first frame leaves together with the switch, so it reaches the proxy read ahead.
    bool sent = co_await c.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nsrv-frame");
    if (!sent) co_return;
    co_await echo(c, "");
  });
  Browser b(px->port);
  // The browser's first frame rides behind the handshake in the same segment.
  ASSERT_TRUE(b.send("GET http://" + site.hostPort() + "/chat HTTP/1.1\r\n" + authLine() +
                     "Proxy-Connection: keep-alive\r\n"
                     "Upgrade: websocket\r\n"
                     "Connection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n"
                     "\r\n"
                     "frame-1"));
  auto r = b.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_EQ(b.read(16), "srv-frameframe-1");
  // Sent from a thread of its own: the echo comes back while the frame is still going out.
  const std::string big = pattern(1 << 20, 5);
  std::thread sender([&] { EXPECT_TRUE(b.send(big)); });
  std::string back = b.read(big.size());
  sender.join();
  EXPECT_TRUE(back == big) << "a large frame came back changed (" << back.size() << " bytes)";

  auto notes = site.notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "GET /chat HTTP/1.1\r\n"
            "Host: " +
                site.hostPort() +
                "\r\n"
                "Upgrade: websocket\r\n"
                "Connection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n"
                "\r\n");
}

TEST_F(HttpFront, ConnectTunnelsWithEarlyBytesFirst) {
  auto prefixed = [](SiteConn& c, SiteLog& log) -> Task<void> {
    log.note("connected");
    co_await echo(c, "site:");
  };
  Site withPort(io, prefixed);
  auto on443 = siteOnPort(io, prefixed, 443);
  if (!on443) GTEST_SKIP() << "no loopback address with port 443 free";
  struct Case {
    const char* name;
    std::string target;
    Site& site;
  } cases[] = {
      {"host without a port goes to 443", on443->ip(), *on443},
      {"host and port", withPort.hostPort(), withPort},
      {"port with a plus sign", withPort.ip() + ":+" + std::to_string(withPort.port()), withPort},
  };
  for (const auto& c : cases) {
    Browser b(px->port);
    ASSERT_TRUE(b.send("CONNECT " + c.target + " HTTP/1.1\r\nHost: " + c.target + "\r\n" + authLine() + "\r\nearly"));
    EXPECT_EQ(b.read(kTunnelOK.size()), kTunnelOK) << c.name;
    EXPECT_EQ(b.read(10), "site:early") << c.name;
    ASSERT_TRUE(b.send("later"));
    EXPECT_EQ(b.read(10), "site:later") << c.name;
  }
  EXPECT_EQ(on443->accepted(), 1);
  EXPECT_EQ(withPort.accepted(), 2);
}

// The site closes a kept tunnel between two requests, or the first answer never comes.
// A kept tunnel that the site closes only once the next request is on its way (a close while it
// sat idle is seen before anything is sent: http_kept_test.cpp).
TEST_F(HttpFront, StaleTunnelIsRetriedOnceForRequestsWithoutBody) {
  enum class SiteDoes { closeOnSecond, closeUnanswered, cutSecondAnswer };
  auto scriptFor = [](SiteDoes what) -> Site::Script {
    return [what](SiteConn& c, SiteLog& log) -> Task<void> {
      const int conn = log.accepted.load();
      for (int n = 1;; ++n) {
        auto h = co_await c.head();
        if (!h) co_return;
        auto body = co_await c.body(*h);
        if (!body) co_return;
        log.note(firstLine(*h));
        if (what == SiteDoes::closeUnanswered && conn == 1) co_return;
        if (what == SiteDoes::closeOnSecond && conn == 1 && n == 2) co_return;
        if (what == SiteDoes::cutSecondAnswer && n == 2) {
          co_await c.send("HTTP/1.1 200 OK\r\nContent-Le");
          co_return;
        }
        bool sent = co_await c.send(okWith(firstLine(*h)));
        if (!sent) co_return;
      }
    };
  };
  struct Case {
    const char* name;
    SiteDoes site;
    std::vector<std::string> requests;  // method and path
    std::vector<int> statuses;          // 0: no answer or 502, whichever the race gives
    int accepted;
  } cases[] = {
      {"reused tunnel closed as the request came", SiteDoes::closeOnSecond, {"GET /1", "GET /2"}, {200, 200}, 2},
      {"fresh tunnel closed unanswered", SiteDoes::closeUnanswered, {"GET /1"}, {502}, 1},
      {"reused tunnel cut inside the answer", SiteDoes::cutSecondAnswer, {"GET /1", "GET /2"}, {200, 502}, 1},
      {"reused tunnel closed, request with a body", SiteDoes::closeOnSecond, {"GET /1", "POST /2 data"}, {200, 0}, 1},
      {"reused tunnel closed, PUT without a body", SiteDoes::closeOnSecond, {"GET /1", "PUT /2 "}, {200, 200}, 2},
      {"reused tunnel closed, DELETE", SiteDoes::closeOnSecond, {"GET /1", "DELETE /2"}, {200, 200}, 2},
      {"reused tunnel closed, OPTIONS", SiteDoes::closeOnSecond, {"GET /1", "OPTIONS /2"}, {200, 200}, 2},
      {"reused tunnel closed, HEAD", SiteDoes::closeOnSecond, {"GET /1", "HEAD /2"}, {200, 200}, 2},
      // The site may have acted on these already: no second try.
      {"reused tunnel closed, POST with an empty body", SiteDoes::closeOnSecond, {"GET /1", "POST /2 "}, {200, 0}, 1},
      {"reused tunnel closed, PATCH", SiteDoes::closeOnSecond, {"GET /1", "PATCH /2"}, {200, 0}, 1},
      {"reused tunnel closed, unknown method", SiteDoes::closeOnSecond, {"GET /1", "FROB /2"}, {200, 0}, 1},
      {"reused tunnel closed, PUT with a body", SiteDoes::closeOnSecond, {"GET /1", "PUT /2 data"}, {200, 0}, 1},
  };
  for (const auto& c : cases) {
    Site site(io, scriptFor(c.site));
    Browser b(px->port);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      // "METHOD /path", then optionally a space and the body ("" gives Content-Length: 0).
      std::string req = c.requests[i];
      size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
      std::optional<std::string> body;
      if (sp2 != std::string::npos) {
        body = req.substr(sp2 + 1);
        req.resize(sp2);
      }
      std::string framing = body ? "Content-Length: " + std::to_string(body->size()) + "\r\n" : "";
      ASSERT_TRUE(b.send(req.substr(0, sp) + " http://" + site.hostPort() + req.substr(sp + 1) + " HTTP/1.1\r\n" +
                         framing + authLine() + "\r\n" + body.value_or("")));
      auto r = b.reply(req.starts_with("HEAD"));
      if (c.statuses[i] == 0) {
        EXPECT_TRUE(!r || r->status == 502) << c.name;
        continue;
      }
      ASSERT_TRUE(r) << c.name << " " << req;
      EXPECT_EQ(r->status, c.statuses[i]) << c.name << " " << req;
      if (r->status == 502) {
        // Closed before a byte of the answer, or cut inside it.
        const char* why = c.site == SiteDoes::cutSecondAnswer ? "http_response_incomplete" : "connection_terminated";
        EXPECT_EQ(r->raw, badAnswerPage(why)) << c.name;
      }
      if (r->status == 200 && !req.starts_with("HEAD")) {
        EXPECT_EQ(r->body, req + " HTTP/1.1") << c.name;
      }
    }
    EXPECT_EQ(site.accepted(), c.accepted) << c.name;
  }
}

TEST_F(HttpFront, LargeBodiesStreamBothWaysWithCurl) {
  // The site reads the whole upload, then sends it back framed as the path asks.
  Site site(io, [](SiteConn& c, SiteLog& log) -> Task<void> {
    for (;;) {
      auto h = co_await c.head();
      if (!h) co_return;
      auto body = co_await c.body(*h);
      if (!body) co_return;
      log.note(firstLine(*h) + (headerOf(*h, "Transfer-Encoding") ? " chunked" : " length"));
      std::string line = firstLine(*h);
      if (line.find("/close") != std::string::npos) {
        co_await c.send("HTTP/1.1 200 OK\r\n\r\n" + *body);
        co_return;
      }
      std::string answer = okWith(*body);
      if (line.find("/chunked") != std::string::npos) {
        answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (size_t at = 0; at < body->size(); at += 65536) {
          std::string piece = body->substr(at, 65536);
          char size[16];
          std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          answer += size + piece + "\r\n";
        }
        answer += "0\r\n\r\n";
      }
      bool sent = co_await c.send(std::move(answer));
      if (!sent) co_return;
    }
  });
  TempDir dir;
  const std::string data = pattern(6 << 20, 11);
  {
    std::ofstream f(dir / "up.bin", std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* path;
    const char* siteSaw;
  } cases[] = {
      {"length up, chunked down", {}, "/chunked", "POST /chunked HTTP/1.1 length"},
      {"chunked up, length down", {"-H", "Transfer-Encoding: chunked"}, "/length", "POST /length HTTP/1.1 chunked"},
      {"length up, close-delimited down", {}, "/close", "POST /close HTTP/1.1 length"},
  };
  int64_t before = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-H", "Expect:", "--data-binary", "@" + (dir / "up.bin"), "-o", dir / "down.bin"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.push_back("http://" + site.hostPort() + c.path);
    auto r = curl(args);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_TRUE(r.out.ends_with("200")) << c.name << ": " << r.out;
    std::string down = slurp(dir / "down.bin");
    EXPECT_EQ(down.size(), data.size()) << c.name;
    EXPECT_TRUE(down == data) << c.name << ": the body came back changed";
    auto notes = site.notes();
    ASSERT_FALSE(notes.empty()) << c.name;
    EXPECT_EQ(notes.back(), c.siteSaw) << c.name;
    auto st = stats();
    EXPECT_GT(st.bytesUp - before, static_cast<int64_t>(data.size())) << c.name;
    before = st.bytesUp;
  }
  EXPECT_GT(stats().bytesDown, 3 * static_cast<int64_t>(data.size()));
}

TEST_F(HttpFront, CurlAsTheBrowser) {
  Site site(io, answering([](const std::string& head, const std::string&) {
    return SiteAnswer{okWith("hello from " + firstLine(head))};
  }));
  const std::string url = "http://" + site.hostPort() + "/hello";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string key;
    std::string out;
  } cases[] = {
      {"plain request", {url}, kKey, "hello from GET /hello HTTP/1.1\n200"},
      {"through a CONNECT tunnel", {"--proxytunnel", url}, kKey, "hello from GET /hello HTTP/1.1\n200"},
      {"wrong key", {url}, std::string(48, '0'), "\n407"},
  };
  for (const auto& c : cases) {
    auto r = curl(c.args, c.key);
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
  EXPECT_EQ(site.accepted(), 2);
}

TEST_F(HttpFront, IdleBrowserConnectionIsClosed) {
  onLoop([&] { px->httpIdleLimit = std::chrono::milliseconds(300); });
  Site site(io, answering(echoRequestLine));
  Browser b(px->port);
  ASSERT_TRUE(b.send("GET http://" + site.hostPort() + "/x HTTP/1.1\r\n" + authLine() + "\r\n"));
  auto r = b.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(b.ended()) << "the kept connection outlived its idle limit";
}

TEST_F(HttpFront, SiteThatNeverAnswersIsCutAtTheExchangeLimit) {
  onLoop([&] { px->httpExchangeLimit = std::chrono::milliseconds(300); });
  Site site(io, [](SiteConn& c, SiteLog&) -> Task<void> { co_await c.waitEnd(); });
  Browser b(px->port);
  ASSERT_TRUE(b.send("GET http://" + site.hostPort() + "/slow HTTP/1.1\r\n" + authLine() + "\r\n"));
  EXPECT_EQ(b.rest(), badAnswerPage("http_response_timeout"));
  EXPECT_EQ(site.accepted(), 1) << "a timed-out exchange is not tried again";
}


// A second request hidden in the first one's body must never reach the site as a request of its
// own: framing that can be read two ways is refused before anything is sent.
TEST_F(HttpFront, RequestSmugglingTable) {
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunkedHidden = "0\r\n\r\n" + hidden;
  const std::string bad = refusedPage(400, "bad request");
  struct Case {
    const char* name;
    std::string framing;  // header lines after the request line, each with CRLF
    std::string body;
    std::string version = "HTTP/1.1";
    bool refused = true;          // else served, and the site got one request with siteFraming
    std::string siteFraming = "";  // framing headers the site got, as "Name: value" lines
    bool dials = false;           // a refused request still reached the site's connection
  } cases[] = {
      {"length, then transfer coding", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", chunkedHidden},
      {"transfer coding, then length", "Transfer-Encoding: chunked\r\nContent-Length: 40\r\n", chunkedHidden},
      {"final coding not chunked", "Transfer-Encoding: gzip\r\n", hidden},
      {"chunked twice on a line", "Transfer-Encoding: chunked, chunked\r\n", chunkedHidden},
      {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunkedHidden},
      {"chunked, then another coding", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", chunkedHidden},
      {"differing lengths in a list", "Content-Length: 0, 36\r\n", hidden},
      {"differing lengths on two lines", "Content-Length: 0\r\nContent-Length: 36\r\n", hidden},
      {"length with a sign", "Content-Length: +36\r\n", hidden},
      {"length that is no number", "Content-Length: 3a\r\n", hidden},
      {"transfer coding in HTTP/1.0", "Transfer-Encoding: chunked\r\n", chunkedHidden, "HTTP/1.0"},
      {"folded transfer coding", "Transfer-Encoding: gzip,\r\n chunked\r\n", chunkedHidden},
      {"space before the colon", "Transfer-Encoding : chunked\r\n", chunkedHidden},
      {"bare CR in a header", "X-A: 1\rTransfer-Encoding: chunked\r\n", chunkedHidden},
      {"NUL in a header", std::string("X-A: 1") + '\0' + "\r\nTransfer-Encoding: chunked\r\n", chunkedHidden},
      {"chunk line without end", "Transfer-Encoding: chunked\r\n", "1;" + std::string(20000, 'e'), "HTTP/1.1", true,
       "", true},
      {"trailer section without end", "Transfer-Encoding: chunked\r\n", "0\r\nX: " + std::string(20000, 't'),
       "HTTP/1.1", true, "", true},
      {"codings on two lines go out as one", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "HTTP/1.1", false, "Transfer-Encoding: gzip, chunked\r\n"},
      {"one length given twice goes out once", "Content-Length: 5, 5\r\nContent-Length: 5\r\n", "hello", "HTTP/1.1",
       false, "Content-Length: 5\r\n"},
      // Trailer fields never join the head, however late the head goes out.
      {"trailer fields stay behind", "Transfer-Encoding: chunked\r\n",
       "0\r\nProxy-Authorization: Basic dTpw\r\nX-Late: 1\r\n\r\n", "HTTP/1.1", false,
       "Transfer-Encoding: chunked\r\n"},
  };
  for (const auto& c : cases) {
    Site site(io, answering(echoRequestLine));
    Browser b(px->port);
    ASSERT_TRUE(b.ok());
    const std::string url = "http://" + site.hostPort() + "/a";
    ASSERT_TRUE(b.send("POST " + url + " " + c.version + "\r\n" + c.framing + authLine() + "\r\n" + c.body));
    if (c.refused) {
      EXPECT_EQ(b.rest(), bad) << c.name;
      EXPECT_EQ(site.accepted(), c.dials ? 1 : 0) << c.name;
      EXPECT_TRUE(site.notes().empty()) << c.name << ": the site read a whole request";
      continue;
    }
    auto r = b.reply();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, "POST /a HTTP/1.1") << c.name;
    auto notes = site.notes();
    ASSERT_EQ(notes.size(), 1u) << c.name;
    EXPECT_EQ(lowerCase(notes[0]).find("proxy-authorization"), std::string::npos) << c.name;
    std::string framing;
    for (const char* name : {"Transfer-Encoding", "Content-Length"}) {
      size_t lines = 0;
      for (size_t at = 0; (at = lowerCase(notes[0]).find("\r\n" + lowerCase(name) + ":", at)) != std::string::npos;
           ++at)
        ++lines;
      if (lines > 0) framing += std::string(name) + ": " + *headerOf(notes[0], name) + "\r\n";
      EXPECT_LE(lines, 1u) << c.name << ": " << name;
    }
    EXPECT_EQ(framing, c.siteFraming) << c.name;
  }
}

// What the browser reads after a site's answer is always the next answer it asked for: framing
// is written so that it describes the bytes that follow, or the answer is refused.
TEST_F(HttpFront, ResponseSplittingTable) {
  const std::string forged = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";
  // Chunk data that itself looks like the end of a chunked body and a further response.
  const std::string trap = "0\r\n\r\n" + forged;
  auto chunk = [](const std::string& data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  struct Case {
    const char* name;
    std::string site;
    std::string browser;  // exact answer; empty: check head and body below
    std::string te;       // the single Transfer-Encoding line the browser must get
    std::string body;
    bool keep;
    bool siteCloses = false;  // after its answer
  } cases[] = {
      {"codings on two lines", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                   chunk(trap) + "0\r\n\r\n",
       "", "gzip, chunked", trap, true},
      {"codings on one line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + chunk(trap) + "0\r\n\r\n",
       "", "gzip, chunked", trap, true},
      {"coding other than chunked runs to the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + trap,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\n" + trap, "gzip", trap, false, true},
      {"one length given twice", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "", "ok", true},
      {"length and transfer coding", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" + trap,
       badAnswerPage("http_response_transfer_coding"), "", "", false},
      {"chunked twice", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + trap, badAnswerPage("http_protocol_error"), "", "", false},
      {"chunked, then another coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + trap,
       badAnswerPage("http_response_transfer_coding"), "", "", false},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 47\r\n\r\nok" + forged, badAnswerPage("http_protocol_error"), "",
       "", false},
      {"length with a sign", "HTTP/1.1 200 OK\r\nContent-Length: +2\r\n\r\nok" + forged, badAnswerPage("http_protocol_error"), "", "", false},
      {"transfer coding in HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(trap) + "0\r\n\r\n",
       badAnswerPage("http_protocol_error"), "", "", false},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n Content-Length: 2\r\nContent-Length: 47\r\n\r\nok" + forged,
       badAnswerPage("http_protocol_error"), "", "", false},
      {"bare CR", "HTTP/1.1 200 OK\r\nX-A: 1\rContent-Length: 2\r\n\r\nok" + forged, badAnswerPage("http_protocol_error"), "", "", false},
      {"NUL in a header", "HTTP/1.1 200 OK\r\nX-A: 1" + std::string(1, '\0') + "\r\nContent-Length: 2\r\n\r\nok" + forged,
       badAnswerPage("http_protocol_error"), "", "", false},
      {"switching protocols unasked", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n" + forged,
       badAnswerPage("http_protocol_error"), "", "", false},
      {"switching protocols unasked after an interim answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n"
       "Connection: Upgrade\r\n\r\n" + forged,
       "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + badAnswerPage("http_protocol_error"), "", "", false},
      {"chunk line without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(40000, 'e'),
       badAnswerPage("http_response_transfer_coding"), "", "", false},
      {"trailer section without end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " + std::string(40000, 't'),
       badAnswerPage("http_response_transfer_coding"), "", "", false},
      {"trailer fields stay behind",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Late: 1\r\nSet-Cookie: a=b\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "chunked", "", true},
  };
  Site site(io, answering([&](const std::string& head, const std::string&) {
    std::string line = firstLine(head);
    size_t at = line.find("/case/");
    if (at == std::string::npos) return SiteAnswer{okWith("next")};
    const auto& c = cases[std::atoi(line.c_str() + at + 6)];
    return SiteAnswer{c.site, c.siteCloses};
  }));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    Browser b(px->port);
    ASSERT_TRUE(b.send("GET http://" + site.hostPort() + "/case/" + std::to_string(i) + " HTTP/1.1\r\n" + authLine() +
                       "\r\n"));
    if (!c.keep) {
      EXPECT_EQ(b.rest(), c.browser) << c.name;
      continue;
    }
    auto r = b.reply();
    ASSERT_TRUE(r) << c.name;
    if (!c.browser.empty()) {
      EXPECT_EQ(r->raw, c.browser) << c.name;
    }
    EXPECT_EQ(r->body, c.body) << c.name;
    if (!c.te.empty()) {
      EXPECT_EQ(r->header("Transfer-Encoding"), c.te) << c.name;
      EXPECT_EQ(r->head.find("Transfer-Encoding", r->head.find("Transfer-Encoding") + 1), std::string::npos)
          << c.name << ": more than one Transfer-Encoding line";
    }
    ASSERT_TRUE(b.send("GET http://" + site.hostPort() + "/next HTTP/1.1\r\n" + authLine() + "\r\n"));
    auto next = b.reply();
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(next->raw, okWith("next")) << c.name;
  }
}

// Bytes behind a CONNECT belong to the tunnel; bytes behind an upgrade that the site did not
// take are the browser's next request to the proxy, never raw bytes to the site.
TEST_F(HttpFront, RequestsPipelinedBehindConnectAndUpgrade) {
  Site other(io, answering(echoRequestLine));
  const std::string next = "GET http://" + other.hostPort() + "/next HTTP/1.1\r\n" + authLine() + "\r\n";
  {
    Site tunnel(io, [](SiteConn& c, SiteLog&) -> Task<void> { co_await echo(c, "site:"); });
    Browser b(px->port);
    ASSERT_TRUE(b.send("CONNECT " + tunnel.hostPort() + " HTTP/1.1\r\n" + authLine() + "\r\n" + next));
    EXPECT_EQ(b.read(kTunnelOK.size()), kTunnelOK);
    EXPECT_EQ(b.read(5 + next.size()), "site:" + next);
  }
  EXPECT_EQ(other.accepted(), 0);

  struct Case {
    const char* name;
    std::string answer;  // to the upgrade request
  } cases[] = {
      {"site refuses with a body", "HTTP/1.1 426 Upgrade Required\r\nContent-Length: 4\r\n\r\nnope"},
      {"site ignores the upgrade", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    Site ws(io, answering([&](const std::string&, const std::string&) { return SiteAnswer{c.answer}; }));
    const int before = other.accepted();
    Browser b(px->port);
    ASSERT_TRUE(b.send("GET http://" + ws.hostPort() + "/chat HTTP/1.1\r\n" + authLine() +
                       "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + next));
    auto r = b.reply();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->raw, c.answer) << c.name;
    auto served = b.reply();
    ASSERT_TRUE(served) << c.name;
    EXPECT_EQ(served->body, "GET /next HTTP/1.1") << c.name;
    EXPECT_EQ(other.accepted(), before + 1) << c.name;
    auto notes = ws.notes();
    ASSERT_EQ(notes.size(), 1u) << c.name << ": the site got more than the upgrade request";
    EXPECT_EQ(headerOf(notes[0], "Upgrade"), "websocket") << c.name;
  }
}

// A request of exactly `size` bytes of head to url (with the login when asked), padded with
// fields of 8 KiB at most; `ended` false leaves off the empty line that would end it.
std::string headOfSize(const std::string& url, size_t size, bool login, bool ended = true) {
  std::string head = "GET " + url + " HTTP/1.1\r\n" + (login ? authLine() : "");
  const size_t tail = ended ? 2 : 0;
  const size_t field = std::string_view("X-Pad: \r\n").size();
  while (head.size() + tail < size) {
    size_t room = size - tail - head.size();
    // Never leave less than a field's own framing for the last one.
    size_t value = room - field < 8192 ? room - field : std::min<size_t>(8192, room - 2 * field);
    EXPECT_GE(room, field);
    head += "X-Pad: " + std::string(value, 'p') + "\r\n";
  }
  if (ended) head += "\r\n";
  EXPECT_EQ(head.size(), size);
  return head;
}

// Until a request on the connection carried the login, its heads have a limit of their own, far
// below the one after (a browser's first request with 32 KiB of cookies still passes): the first
// head of every connection, and the next one after a login demand.
TEST_F(HttpFront, KeylessHeadsHaveALimitOfTheirOwn) {
  Site site(io, answering(echoRequestLine));
  const std::string url = "http://" + site.hostPort() + "/k";
  const std::string cookies = "Cookie: " + std::string(32 << 10, 'c') + "\r\n";
  const std::string tooLarge = refusedPage(431, "request head too large");
  const size_t limit = kKeylessHeadLimit;
  struct Case {
    const char* name;
    std::vector<std::string> requests;  // on one connection, in order
    std::vector<std::string> answers;   // exact; "ok" for the site's answer to the request line
  } cases[] = {
      {"32 KiB of cookies with the login", {"GET " + url + " HTTP/1.1\r\n" + cookies + authLine() + "\r\n"}, {"ok"}},
      {"32 KiB of cookies without it", {"GET " + url + " HTTP/1.1\r\n" + cookies + "\r\n"},
       {loginDemand("keep-alive")}},
      {"a first head of exactly the limit", {headOfSize(url, limit, true)}, {"ok"}},
      {"a first head one byte over it", {headOfSize(url, limit + 1, true)}, {tooLarge}},
      {"a first head that reaches the limit unended", {headOfSize(url, limit, true, false)}, {tooLarge}},
      {"a first head of 100 KiB without the login", {headOfSize(url, 100 << 10, false)}, {tooLarge}},
      {"after a login demand, the limit still holds",
       {"GET " + url + " HTTP/1.1\r\n\r\n", headOfSize(url, limit + 1, true)}, {loginDemand("keep-alive"), tooLarge}},
      {"after the login, the limit of old",
       {"GET " + url + " HTTP/1.1\r\n" + authLine() + "\r\n", headOfSize(url, 512 << 10, true)}, {"ok", "ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b(px->port);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      ASSERT_TRUE(b.send(c.requests[i]));
      if (c.answers[i] == tooLarge) {
        EXPECT_EQ(b.rest(), tooLarge);
        continue;
      }
      auto r = b.reply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->raw, c.answers[i] == "ok" ? okWith("GET /k HTTP/1.1") : c.answers[i]);
    }
  }
  EXPECT_TRUE(waitFor([&] { return callOn(io, [&] { return px->keyless.used(); }) == 0; }, 5s));
}

// What keyless connections hold comes from one budget: past it a connection is refused as if its
// head were too large, whatever that head; the ones it holds are served when their heads end, and
// whatever they held comes back when they go.
TEST_F(HttpFront, KeylessConnectionsShareOneBudget) {
  Site site(io, answering(echoRequestLine));
  const std::string url = "http://" + site.hostPort() + "/k";
  const std::string tooLarge = refusedPage(431, "request head too large");
  const std::string small = "GET " + url + " HTTP/1.1\r\n" + authLine() + "\r\n";
  auto used = [&] { return callOn(io, [&] { return px->keyless.used(); }); };

  // No room at all: even a small first request with the login is refused.
  onLoop([&] { px->keyless.total = 0; });
  {
    Browser b(px->port);
    ASSERT_TRUE(b.send(small));
    EXPECT_EQ(b.rest(), tooLarge);
  }

  // Room for a few heads of 40 KiB that have not ended: of 20, those past it are refused.
  constexpr size_t kTotal = 256 << 10;
  onLoop([&] { px->keyless.total = kTotal; });
  std::vector<std::unique_ptr<Browser>> crowd;
  for (int i = 0; i < 20; ++i) {
    crowd.push_back(std::make_unique<Browser>(px->port, 300ms));
    ASSERT_TRUE(crowd.back()->send(headOfSize(url, 40 << 10, true, false)));
  }
  std::vector<Browser*> held;
  int refused = 0;
  for (auto& b : crowd) {
    std::string got = b->rest();  // the refused ones end; the held ones say nothing
    if (got.empty()) {
      held.push_back(b.get());
    } else {
      EXPECT_EQ(got, tooLarge);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(held.empty());
  EXPECT_LE(used(), kTotal);
  EXPECT_GT(used(), kTotal / 2) << "the held heads count";
  // The held ones end their heads and are served.
  for (auto* b : held) {
    ASSERT_TRUE(b->send("\r\n"));
    auto r = b->reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw, okWith("GET /k HTTP/1.1"));
  }
  // Logged in, they hold nothing of the budget any more; the refused ones have gone.
  EXPECT_TRUE(waitFor([&] { return used() == 0; }, 5s)) << used();
  crowd.clear();
  Browser b(px->port);
  ASSERT_TRUE(b.send(small));
  auto r = b.reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->raw, okWith("GET /k HTTP/1.1"));
}
}  // namespace
}  // namespace vh::test
