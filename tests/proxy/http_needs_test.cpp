// The HTTP front end with needs of the test's own in place of the proxy's: what it asks for each
// kind of request (the login check, a dial under its limit, the tunnel it leaves to the proxy's
// relay, byte counts), with no upstream at all.
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "proxy/exchange.hpp"
#include "proxy/httpfront.hpp"
#include "support/loop.hpp"

namespace vh::test {
namespace {

namespace http = boost::beast::http;

const LocalLogin kLocal{"u", "right"};
const std::string kLogin = "Basic " + encodeBase64("u:right");
const std::string kSiteAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Plays the proxy around the front end and notes every call: its dial, its counters, and its
// steps after a CONNECT. The site behind a dial reads one head, sends kSiteAnswer and closes.
class FakeProxy {
 public:
  // Apart from one another, so that a limit read in the wrong place shows.
  HttpLimits lim{7s, 5s, 3s};
  std::optional<UpstreamError> dialFails;

  struct Dial {
    std::string host;
    int64_t port = 0;
    std::chrono::steady_clock::duration given;  // until, from the moment of the call
  };
  std::vector<Dial> dials;
  int denials = 0;
  int relays = 0;
  bool relayedOurs = false;  // the relay got the browser's connection and the one dial handed out
  ConnPtr browser;           // the connection the front end was given
  std::string siteSaw;
  RelayCounts counts;
  KeylessBudget keyless;

  HttpNeeds needs() {
    auto dialer = [this](Deadline until, std::string host, int64_t port) { return dial(until, std::move(host), port); };
    return HttpNeeds{FrontLogin{kLocal, [this] { ++denials; }}, &keyless, PlainNeeds{dialer, lim, counts}};
  }

  // The proxy's steps for an HTTP connection, the relay noted in place of being run.
  Task<void> serve(ConnPtr c) {
    HttpFront front(c, needs());
    auto asked = co_await front.next();
    if (auto* up = std::get_if<HttpUpgraded>(&asked)) {
      relay(c, up->site);
      co_return;
    }
    auto* connect = std::get_if<HttpConnect>(&asked);
    if (!connect) co_return;
    auto dialed = co_await dial(connect->dialBy, connect->host, connect->port);
    if (!dialed) {
      co_await front.tunnelFailed(dialed.error());
      co_return;
    }
    auto ec = co_await front.tunnelReady();
    if (!ec) relay(c, *dialed);
  }

 private:
  Task<UpResult<ConnPtr>> dial(Deadline until, std::string host, int64_t port) {
    dials.push_back({host, port, until - std::chrono::steady_clock::now()});
    if (dialFails) co_return std::unexpected(*dialFails);
    auto [near, far] = co_await tcpPair();
    site_ = Conn::plain(std::move(near));
    asio::co_spawn(co_await asio::this_coro::executor, serveSite(std::move(far)), asio::detached);
    co_return site_;
  }

  void relay(const ConnPtr& client, const ConnPtr& site) {
    ++relays;
    relayedOurs = client == browser && site == site_;
    site->close();
  }

  Task<void> serveSite(tcp::socket s) {
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(siteSaw), "\r\n\r\n", tupleAwait);
    if (!ec) co_await writeStr(s, kSiteAnswer);
    error_code ignored;
    s.close(ignored);
  }

  ConnPtr site_;
};

struct Case {
  const char* name;
  std::string request;
  std::optional<UpstreamError> dialFails;
  const char* dialHost;  // nullptr: no dial at all
  int64_t dialPort;
  int denials;
  int relays;
  const char* answerStart;  // what the browser reads first
};

const std::string kAuth = "Proxy-Authorization: " + std::string(kLogin) + "\r\n";

// A first head of n fields of 8000 bytes, with the login.
std::string paddedHead(int n) {
  std::string h = "GET http://a.test/ HTTP/1.1\r\n" + kAuth + "Connection: close\r\n";
  for (int i = 0; i < n; ++i) h += "X-Pad: " + std::string(8000, 'p') + "\r\n";
  return h + "\r\n";
}

const Case kCases[] = {
    {"no login: denied, nothing dialled",
     "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nConnection: close\r\n\r\n", {}, nullptr, 0, 1, 0,
     "HTTP/1.1 407 "},
    {"wrong login", "GET http://a.test/ HTTP/1.1\r\nProxy-Authorization: Basic wrong\r\nConnection: close\r\n\r\n",
     {}, nullptr, 0, 1, 0, "HTTP/1.1 407 "},
    {"CONNECT: dial, then relay", "CONNECT b.test:8443 HTTP/1.1\r\nHost: b.test:8443\r\n" + kAuth + "\r\n", {},
     "b.test", 8443, 0, 1, "HTTP/1.1 200 Connection Established\r\n"},
    {"CONNECT that cannot be dialled", "CONNECT c.test:443 HTTP/1.1\r\n" + kAuth + "\r\n",
     UpstreamError{UpstreamCode::timeout, "slow"}, "c.test", 443, 0, 0, "HTTP/1.1 504 "},
    {"plain request: the port from the URL",
     "GET http://d.test:8080/x HTTP/1.1\r\nHost: d.test:8080\r\n" + kAuth + "Connection: close\r\n\r\n", {},
     "d.test", 8080, 0, 0, "HTTP/1.1 200 OK\r\n"},
    {"plain request: port 80 unless named", "GET http://e.test/ HTTP/1.1\r\n" + kAuth + "Connection: close\r\n\r\n",
     {}, "e.test", 80, 0, 0, "HTTP/1.1 200 OK\r\n"},
    {"plain request that cannot be dialled", "GET http://f.test/ HTTP/1.1\r\n" + kAuth + "Connection: close\r\n\r\n",
     UpstreamError{UpstreamCode::unreachable, "down"}, "f.test", 80, 0, 0, "HTTP/1.1 502 "},
    {"a first head of 56 KB with the login", paddedHead(7), {}, "a.test", 80, 0, 0, "HTTP/1.1 200 OK\r\n"},
};

// Serves request from a browser of the test's own through the front end; gives what the browser
// read, to its end.
std::string serveOne(Loop& loop, FakeProxy& px, const std::string& request) {
  std::string answer;
  loop.run([&]() -> Task<void> {
    auto [browser, ours] = co_await tcpPair();
    px.browser = Conn::plain(std::move(ours));
    co_await writeStr(browser, request);
    co_await px.serve(px.browser);
    px.browser->close();
    answer = co_await readToEnd(browser, 5s);
  }());
  return answer;
}

TEST(HttpFrontNeeds, AsksItsProxyForWhatEachRequestNeeds) {
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Loop loop;
    FakeProxy px;
    px.dialFails = tc.dialFails;
    const std::string answer = serveOne(loop, px, tc.request);

    EXPECT_TRUE(answer.starts_with(tc.answerStart)) << answer;
    EXPECT_EQ(px.denials, tc.denials);
    EXPECT_EQ(px.relays, tc.relays);
    EXPECT_EQ(px.relayedOurs, tc.relays > 0);
    // Whatever the way out, the front end gave back what it held of the keyless budget.
    EXPECT_EQ(px.keyless.used(), 0u);
    if (!tc.dialHost) {
      EXPECT_TRUE(px.dials.empty());
      continue;
    }
    ASSERT_EQ(px.dials.size(), 1u);
    EXPECT_EQ(px.dials[0].host, tc.dialHost);
    EXPECT_EQ(px.dials[0].port, tc.dialPort);
    // The dial limit, not the exchange's or the idle one, from the moment of the dial.
    EXPECT_LE(px.dials[0].given, px.lim.dial);
    EXPECT_GT(px.dials[0].given, px.lim.dial - 1s);
  }
}

// A plain exchange counts what went to the site and what came back to the browser; the request
// reaches the site in origin form without the local login.
TEST(HttpFrontNeeds, PlainExchangeCountsBothWays) {
  Loop loop;
  FakeProxy px;
  const std::string answer =
      serveOne(loop, px, "GET http://g.test/p?q=1 HTTP/1.1\r\nHost: g.test\r\n" + kAuth + "Connection: close\r\n\r\n");

  EXPECT_TRUE(px.siteSaw.starts_with("GET /p?q=1 HTTP/1.1\r\n")) << px.siteSaw;
  EXPECT_EQ(px.siteSaw.find("Proxy-Authorization"), std::string::npos) << px.siteSaw;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  EXPECT_EQ(px.counts.up, static_cast<int64_t>(px.siteSaw.size()));
  EXPECT_EQ(px.counts.down, static_cast<int64_t>(answer.size()));
}

// A fault of ours while a body goes to the site (the upload and the site's answer are heard side
// by side) is no answer from the site: it reaches the connection's edge, which logs it, and the
// hearing is stopped rather than waited for.
TEST(HttpFrontNeeds, FaultDuringAnUploadReachesTheEdge) {
  Loop loop;
  bool uploaded = false;
  bool hearingStopped = false;
  std::string fault;
  loop.run([&]() -> Task<void> {
    auto upload = [&]() -> Task<StreamResult> {
      uploaded = true;
      throw std::runtime_error("fault in the upload");
      co_return StreamResult{};
    };
    auto hear = [&]() -> Task<SiteHead> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      auto [ec] = co_await t.async_wait(tupleAwait);
      hearingStopped = ec == asio::error::operation_aborted;
      co_return SiteHead{};
    };
    try {
      co_await uploadWhileHearing(upload(), hear());
    } catch (const std::runtime_error& e) {
      fault = e.what();
    }
  }(), 5s);
  EXPECT_EQ(fault, "fault in the upload");
  EXPECT_TRUE(uploaded);
  EXPECT_TRUE(hearingStopped);
}

}  // namespace
}  // namespace vh::test
