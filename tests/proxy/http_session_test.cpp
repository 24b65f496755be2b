// The HTTP session with a host of the test's own in place of the proxy: what it asks of the host
// (login check, dial under its limit, pipe, byte counts) for each kind of request, with no
// upstream at all.
#include <optional>
#include <vector>

#include "support/loop.hpp"
#include "proxy/httpsession.hpp"

namespace vh::test {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kLogin = "Basic right";
const std::string kSiteAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Notes every call. The site behind a dial reads one head, sends kSiteAnswer and closes.
class FakeHost final : public HttpSessionHost {
 public:
  // Apart from one another, so that a limit read in the wrong place shows.
  Limits lim{7s, 5s, 3s};
  std::optional<UpstreamError> dialFails;

  struct Dial {
    std::string host;
    int64_t port = 0;
    std::chrono::steady_clock::duration given;  // until, from the moment of the call
  };
  std::vector<Dial> dials;
  int denials = 0;
  int pipes = 0;
  bool pipedOurs = false;  // pipe got the browser's connection and the one dial handed out
  ConnPtr browser;         // the connection the session was given
  std::string siteSaw;
  RelayCounts counts;
  bool faultOnce = false;  // the next traffic() throws, as a fault of ours would

  Limits limits() const override { return lim; }
  bool loginOK(const http::fields& h) const override { return h[http::field::proxy_authorization] == kLogin; }
  void denied() override { ++denials; }

  Task<UpResult<ConnPtr>> dial(Deadline until, std::string host, int64_t port) override {
    dials.push_back({host, port, until - std::chrono::steady_clock::now()});
    if (dialFails) co_return std::unexpected(*dialFails);
    auto [near, far] = co_await tcpPair();
    site_ = Conn::plain(std::move(near));
    asio::co_spawn(co_await asio::this_coro::executor, serveSite(std::move(far)), asio::detached);
    co_return site_;
  }

  Task<void> pipe(ConnPtr client, ConnPtr site) override {
    ++pipes;
    pipedOurs = client == browser && site == site_;
    client->close();
    site->close();
    co_return;
  }

  RelayCounts& traffic() override {
    if (std::exchange(faultOnce, false)) throw std::runtime_error("fault in the host");
    return counts;
  }
  KeylessBudget keyless;
  KeylessBudget* keylessBudget() override { return &keyless; }

 private:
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
  int pipes;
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
    {"CONNECT: dial, then pipe", "CONNECT b.test:8443 HTTP/1.1\r\nHost: b.test:8443\r\n" + kAuth + "\r\n", {},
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

// Serves request from a browser of the test's own through a session on host; gives what the
// browser read, to its end. A fault that leaves the session lands in fault, when given.
std::string serveOne(Loop& loop, FakeHost& host, const std::string& request, std::string* fault = nullptr) {
  std::string answer;
  loop.run([&]() -> Task<void> {
    auto [browser, ours] = co_await tcpPair();
    host.browser = Conn::plain(std::move(ours));
    co_await writeStr(browser, request);
    try {
      co_await serveHttpSession(host, host.browser);
    } catch (const std::runtime_error& e) {
      if (!fault) throw;
      *fault = e.what();
    }
    answer = co_await readToEnd(browser, 5s);
  }());
  return answer;
}

TEST(HttpSession, AsksItsHostForWhatEachRequestNeeds) {
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Loop loop;
    FakeHost host;
    host.dialFails = tc.dialFails;
    const std::string answer = serveOne(loop, host, tc.request);

    EXPECT_TRUE(answer.starts_with(tc.answerStart)) << answer;
    EXPECT_EQ(host.denials, tc.denials);
    EXPECT_EQ(host.pipes, tc.pipes);
    EXPECT_EQ(host.pipedOurs, tc.pipes > 0);
    // Whatever the way out, the session gave back what it held of the keyless budget.
    EXPECT_EQ(host.keyless.used(), 0u);
    if (!tc.dialHost) {
      EXPECT_TRUE(host.dials.empty());
      continue;
    }
    ASSERT_EQ(host.dials.size(), 1u);
    EXPECT_EQ(host.dials[0].host, tc.dialHost);
    EXPECT_EQ(host.dials[0].port, tc.dialPort);
    // The dial limit, not the exchange's or the idle one, from the moment of the dial.
    EXPECT_LE(host.dials[0].given, host.lim.dial);
    EXPECT_GT(host.dials[0].given, host.lim.dial - 1s);
  }
}

// A plain exchange counts what went to the site and what came back to the browser; the request
// reaches the site in origin form without the local login.
TEST(HttpSession, PlainExchangeCountsBothWays) {
  Loop loop;
  FakeHost host;
  const std::string answer =
      serveOne(loop, host, "GET http://g.test/p?q=1 HTTP/1.1\r\nHost: g.test\r\n" + kAuth + "Connection: close\r\n\r\n");

  EXPECT_TRUE(host.siteSaw.starts_with("GET /p?q=1 HTTP/1.1\r\n")) << host.siteSaw;
  EXPECT_EQ(host.siteSaw.find("Proxy-Authorization"), std::string::npos) << host.siteSaw;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
  EXPECT_EQ(host.counts.up, static_cast<int64_t>(host.siteSaw.size()));
  EXPECT_EQ(host.counts.down, static_cast<int64_t>(answer.size()));
}

// A fault of ours while a body goes to the site (the upload and the site's answer are heard side
// by side) is no answer from the site: it reaches the connection's edge, which logs it.
TEST(HttpSession, FaultDuringAnUploadReachesTheEdge) {
  Loop loop;
  FakeHost host;
  host.faultOnce = true;
  std::string fault;
  serveOne(loop, host, "POST http://h.test/up HTTP/1.1\r\nContent-Length: 5\r\n" + kAuth + "\r\nhello", &fault);
  EXPECT_EQ(fault, "fault in the host");
  EXPECT_FALSE(host.faultOnce) << "the upload never asked for the byte counts";
}

}  // namespace
}  // namespace vh::test
