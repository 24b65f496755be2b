// dial and pipe through a real SOCKS5 upstream (microsocks with a login) to an echo origin: the
// stream arrives whole both ways, on both copy paths, and the statistics follow the outcomes.
#include <cstdlib>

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
    // A minimal front end: the target comes from the test, the browser's first bytes belong to
    // the stream.
    px->frontEndSeam = [this](ConnPtr c, bool) -> Task<void> {
      c->clearDeadline();
      auto up = co_await px->dial(std::chrono::steady_clock::now() + 10s, "127.0.0.1", targetPort);
      if (!up) {
        lastDialError = up.error();
        co_return;
      }
      co_await px->pipe(c, *up);
    };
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
  int targetPort = 0;
  std::optional<UpstreamError> lastDialError;
};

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
  targetPort = origin.local_endpoint().port();
  int accepted = 0;
  asio::co_spawn(io, echoOnce(origin, accepted), asio::detached);
  ASSERT_TRUE(px->setUpstream(upstreamAt(socks.port())));
  const std::string data = pattern(4 << 20, 7);
  run([&]() -> Task<void> {
    auto browser = co_await connectTo(px->port);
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
  EXPECT_FALSE(lastDialError.has_value()) << lastDialError->error();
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
  struct Case {
    const char* name;
    int upstreamPort;
    int target;
    const char* code;
    bool becomesLastError;
  } cases[] = {
      {"target refused behind a working upstream", socks.port(), closedTarget, "target", false},
      {"upstream not listening", deadUpstream, closedTarget, "unreachable", true},
  };
  int64_t failed = 0;
  for (const auto& c : cases) {
    px->setUpstream(upstreamAt(c.upstreamPort));
    targetPort = c.target;
    lastDialError.reset();
    run([&]() -> Task<void> {
      auto browser = co_await connectTo(px->port);
      co_await writeStr(browser, "x");
      EXPECT_TRUE(co_await seesEnd(browser, 10s)) << c.name;
    }());
    ++failed;
    ASSERT_TRUE(lastDialError.has_value()) << c.name;
    EXPECT_EQ(codeText(lastDialError->code), c.code) << c.name;
    auto st = px->stats();
    EXPECT_EQ(st.failed, failed) << c.name;
    if (c.becomesLastError) {
      EXPECT_EQ(st.lastErrCode, c.code) << c.name;
      EXPECT_EQ(st.lastErrMsg, lastDialError->msg) << c.name;
      EXPECT_GT(st.lastErrAt, 0) << c.name;
    } else {
      EXPECT_EQ(st.lastErrCode, "") << c.name;
      EXPECT_EQ(st.lastErrAt, 0) << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ThroughMicrosocks, ::testing::Values(RelayMode::Auto, RelayMode::Pooled),
                         [](const auto& info) { return info.param == RelayMode::Auto ? "Splice" : "Pooled"; });

}  // namespace
}  // namespace vh::test
