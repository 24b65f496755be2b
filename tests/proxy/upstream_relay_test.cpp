// A tunnel through a real SOCKS5 upstream (microsocks with a login) to an echo origin, asked for
// on the SOCKS5 front end: the stream arrives whole both ways, on both copy paths, and the
// statistics follow the outcomes.
#include <cstdlib>

#include "support/relaymode.hpp"
#include "support/loop.hpp"
#include "proxy/proxy.hpp"
#include "support/peers.hpp"

namespace vh::test {
namespace {

using namespace asio::experimental::awaitable_operators;

const Login kLogin{"relayuser", "relay-pass-7"};

class ThroughMicrosocks : public ::testing::TestWithParam<RelayMode>, public Loop {
 protected:
  static void SetUpTestSuite() {
    // microsocks drops bytes sent behind its greeting; a loopback upstream is refused otherwise.
    ::setenv("QVVH_NO_PIPELINE", "1", 1);
    ::setenv("QVVH_ALLOW_LOCAL_UPSTREAM", "1", 1);
  }
  void SetUp() override {
    if (!haveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
    socks = startMicrosocks(kLogin);
    ASSERT_TRUE(socks.ok()) << socks.error();
    auto p = Proxy::listen(ex(), 0);
    ASSERT_TRUE(p.has_value()) << p.error();
    px = *p;
    px->relayOptions.mode = GetParam();
    asio::co_spawn(io, px->serve(), asio::detached);
  }
  void TearDown() override {
    if (px) px->close();
  }
  vh::Upstream upstreamAt(int port) {
    vh::Upstream u;
    u.type = "socks5";
    u.host = "127.0.0.1";
    u.port = port;
    u.username = kLogin.user;
    u.password = kLogin.pass;
    auto ok = u.validate();
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    return u;
  }

  Peer socks;
  std::shared_ptr<Proxy> px;
};

// A browser's SOCKS5 greeting (no local login installed) and CONNECT to 127.0.0.1:port.
std::string socksAsk(int port) {
  std::string s("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11);
  s.push_back(static_cast<char>(port >> 8));
  s.push_back(static_cast<char>(port & 0xFF));
  return s;
}

// Asks for the tunnel: the reply code, or -1 when the proxy said no more.
Task<int> socksConnect(tcp::socket& browser, int port) {
  co_await writeStr(browser, socksAsk(port));
  const std::string answer = co_await readN(browser, 12);
  if (answer.size() != 12 || answer.substr(0, 2) != std::string("\x05\x00", 2)) co_return -1;
  co_return static_cast<unsigned char>(answer[3]);
}

// The origin: sends back every byte it reads, on one connection.
Task<void> echoOnce(tcp::acceptor& ln, int& accepted) {
  auto [ec, s] = co_await ln.async_accept(tupleAwait);
  if (ec) co_return;
  ++accepted;
  char buf[65536];
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), tupleAwait);
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf, n), tupleAwait);
      if (wec) break;
    }
    if (rec) break;
  }
}

TEST_P(ThroughMicrosocks, EchoedStreamComesBackWhole) {
  tcp::acceptor origin(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int accepted = 0;
  asio::co_spawn(io, echoOnce(origin, accepted), asio::detached);
  ASSERT_TRUE(px->setUpstream(upstreamAt(socks.port())));
  const std::string data = pattern(4 << 20, 7);
  run([&]() -> Task<void> {
    auto browser = co_await connectTo(px->port);
    const int rep = co_await socksConnect(browser, origin.local_endpoint().port());
    EXPECT_EQ(rep, 0);
    // microsocks ends both directions at the first end of stream, so the browser reads the
    // whole echo before it closes.
    auto [sent, echoed] = co_await ([&]() -> Task<std::string> {
      co_await writeStr(browser, data);
      co_return std::string();
    }() && readN(browser, data.size()));
    (void)sent;
    EXPECT_EQ(echoed.size(), data.size());
    EXPECT_TRUE(echoed == data) << "the echo differs from what was sent";
    browser.close();
    for (int i = 0; i < 200 && px->stats().active != 0; ++i) co_await sleepFor(10ms);
  }(), 40s);
  auto st = px->stats();
  EXPECT_EQ(st.active, 0);
  EXPECT_EQ(st.total, 1);
  EXPECT_EQ(st.failed, 0);
  EXPECT_GT(st.lastOK, 0);
  EXPECT_EQ(st.bytesUp, static_cast<int64_t>(data.size()));
  EXPECT_EQ(st.bytesDown, static_cast<int64_t>(data.size()));
  EXPECT_EQ(accepted, 1);
}

TEST_P(ThroughMicrosocks, FailuresAreRecordedByCode) {
  // Nothing listens on these ports.
  const int closedTarget = freePort();
  const int deadUpstream = freePort();
  // The reply: the upstream's refusal passes through; an upstream out of reach is a general
  // failure. Only the upstream's own failure becomes the last problem.
  struct Case {
    const char* name;
    int upstreamPort;
    int target;
    int rep;
    const char* code;
    const char* msg;
  } cases[] = {
      {"target refused behind a working upstream", socks.port(), closedTarget, 5, "", ""},
      {"upstream not listening", deadUpstream, closedTarget, 1, "unreachable", "cannot reach upstream proxy"},
  };
  int64_t failed = 0;
  for (const auto& c : cases) {
    px->setUpstream(upstreamAt(c.upstreamPort));
    run([&]() -> Task<void> {
      auto browser = co_await connectTo(px->port);
      const int rep = co_await socksConnect(browser, c.target);
      EXPECT_EQ(rep, c.rep) << c.name;
      EXPECT_TRUE(co_await seesEnd(browser, 10s)) << c.name;
    }());
    ++failed;
    auto st = px->stats();
    EXPECT_EQ(st.failed, failed) << c.name;
    EXPECT_EQ(st.lastErrCode, c.code) << c.name;
    EXPECT_EQ(st.lastErrMsg, c.msg) << c.name;
    EXPECT_EQ(st.lastErrAt > 0, std::string(c.code) != "") << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ThroughMicrosocks, ::testing::Values(RelayMode::Auto, RelayMode::Pooled),
                         [](const auto& info) { return info.param == RelayMode::Auto ? "Splice" : "Pooled"; });

}  // namespace
}  // namespace vh::test
