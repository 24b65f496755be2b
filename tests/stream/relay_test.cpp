// The two-way relay between loopback sockets, on both copy paths: byte-exactness, read-ahead,
// half-close, the drain limit, closing from outside, the live counters and the counting writer.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "stream/bufferpool.hpp"
#include "stream/splice.hpp"
#include "support/peers.hpp"
#include "support/relaymode.hpp"
#include "tunnel.hpp"

namespace vh::test {
namespace {

using namespace asio::experimental::awaitable_operators;

#ifdef VH_SPLICE
constexpr bool kSplices = true;
#else
constexpr bool kSplices = false;
#endif

class Relay : public ::testing::TestWithParam<RelayMode>, public Loop {
 protected:
  void SetUp() override { rs.options.mode = GetParam(); }
  void TearDown() override { EXPECT_EQ(bufferPoolStats().inUse, 0u) << "a relay buffer was not returned"; }
  bool pooled() const { return GetParam() == RelayMode::Pooled; }

  // Starts the relay and lets both ways reach their first wait.
  Task<void> start(Tunnel& t) {
    asio::co_spawn(ex(), runRelay(rs, t.client, t.tunnel, relayDone), asio::detached);
    co_await sleepFor(20ms);
  }
  Task<void> waitRelay(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!relayDone && std::chrono::steady_clock::now() < end) co_await sleepFor(5ms);
  }
  // Waits, bounded, until the counters show up and down.
  Task<void> countersReach(int64_t up, int64_t down) {
    for (int i = 0; i < 400 && (rs.counts.up != up || rs.counts.down != down); ++i) co_await sleepFor(5ms);
  }

  RelaySetup rs;
  bool relayDone = false;
};

TEST_P(Relay, LargeTransferBothWaysIsByteExact) {
  const std::string up = pattern(8 << 20, 1);
  const std::string down = pattern(6 << 20, 2);
  auto poolBefore = bufferPoolStats();
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    co_await start(t);
    // Nothing moves yet: neither path holds a buffer.
    EXPECT_EQ(bufferPoolStats().inUse, 0u);
    auto [a, b, gotUp, gotDown] =
        co_await (sendAllThenEnd(t.browser, up) && sendAllThenEnd(t.target, down) && readToEnd(t.target, 15s) &&
                  readToEnd(t.browser, 15s));
    (void)a;
    (void)b;
    EXPECT_EQ(gotUp.size(), up.size());
    EXPECT_TRUE(gotUp == up) << "target side received other bytes";
    EXPECT_EQ(gotDown.size(), down.size());
    EXPECT_TRUE(gotDown == down) << "browser side received other bytes";
    co_await waitRelay();
    EXPECT_TRUE(relayDone);
    EXPECT_FALSE(t.client->isOpen());
    EXPECT_FALSE(t.tunnel->isOpen());
  }(), 60s);
  EXPECT_EQ(rs.counts.up, static_cast<int64_t>(up.size()));
  EXPECT_EQ(rs.counts.down, static_cast<int64_t>(down.size()));
  if (!pooled() && kSplices) {
    EXPECT_EQ(bufferPoolStats().created, poolBefore.created);
  }
}

// Writes early on peer and reads it into end's read-ahead, as a reader before the relay leaves it.
Task<bool> readAheadHolds(Conn& end, tcp::socket& peer, std::string early) {
  co_await writeStr(peer, early);
  while (end.readAhead().size() < early.size()) {
    auto r = co_await end.readMore(early.size() - end.readAhead().size());
    if (r.ec) co_return false;
  }
  co_return end.readAhead() == early;
}

TEST_P(Relay, ReadAheadIsDeliveredFirst) {
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    // A reader before the relay read the early bytes ahead and left them there; the late bytes
    // are already in the sockets when the relay starts.
    bool up = co_await readAheadHolds(*t.client, t.browser, "EARLY-UP|");
    bool down = co_await readAheadHolds(*t.tunnel, t.target, "EARLY-DOWN|");
    CO_ASSERT_TRUE(up && down);
    co_await writeStr(t.browser, "late-up");
    co_await writeStr(t.target, "late-down");
    co_await sleepFor(10ms);
    co_await start(t);
    t.browser.shutdown(tcp::socket::shutdown_send);
    t.target.shutdown(tcp::socket::shutdown_send);
    auto [gotUp, gotDown] = co_await (readToEnd(t.target) && readToEnd(t.browser));
    EXPECT_EQ(gotUp, "EARLY-UP|late-up");
    EXPECT_EQ(gotDown, "EARLY-DOWN|late-down");
    co_await waitRelay();
    EXPECT_TRUE(relayDone);
  }());
  EXPECT_EQ(rs.counts.up, 16);
  EXPECT_EQ(rs.counts.down, 20);
}

TEST_P(Relay, HalfCloseReachesTheOtherSideWhichCanStillAnswer) {
  struct Case {
    const char* name;
    bool browserEndsFirst;
  } cases[] = {{"browser ends first", true}, {"target ends first", false}};
  for (const auto& c : cases) {
    relayDone = false;
    run([&]() -> Task<void> {
      auto t = co_await makeTunnel();
      co_await start(t);
      tcp::socket& first = c.browserEndsFirst ? t.browser : t.target;
      tcp::socket& second = c.browserEndsFirst ? t.target : t.browser;
      co_await writeStr(first, "question");
      first.shutdown(tcp::socket::shutdown_send);
      // The other side reads the bytes, then end of stream, while its own side stays open.
      EXPECT_EQ(co_await readToEnd(second, 5s), "question") << c.name;
      EXPECT_FALSE(relayDone) << c.name;
      co_await writeStr(second, "a long answer");
      second.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await readToEnd(first, 5s), "a long answer") << c.name;
      co_await waitRelay();
      EXPECT_TRUE(relayDone) << c.name;
    }());
  }
  EXPECT_EQ(rs.counts.up + rs.counts.down, 2 * (8 + 13));
  EXPECT_EQ(rs.counts.up, 8 + 13);
}

TEST_P(Relay, DrainLimitCutsTheSecondDirection) {
  rs.drainLimit = 300ms;
  std::chrono::steady_clock::duration took{};
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    co_await start(t);
    t.browser.shutdown(tcp::socket::shutdown_send);
    auto halfClosed = std::chrono::steady_clock::now();
    co_await writeStr(t.target, std::string(900, 'd'));
    // The target never ends its side; the relay is closed when the drain time is up.
    auto [gotDown, targetSees] = co_await (readToEnd(t.browser, 5s) && readToEnd(t.target, 5s));
    EXPECT_EQ(gotDown.size(), 900u);
    EXPECT_EQ(targetSees, "");
    co_await waitRelay();
    EXPECT_TRUE(relayDone);
    took = std::chrono::steady_clock::now() - halfClosed;
  }());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(rs.counts.up, 0);
  EXPECT_EQ(rs.counts.down, 900);
}

// The counters follow what the relay writes while the tunnel stays open, round after round, and
// hold exactly what crossed once it has ended: no byte counted twice, none left out.
TEST_P(Relay, CountersMoveWhileTheTunnelIsOpen) {
  constexpr size_t kRound = 1 << 20;
  constexpr int kRounds = 4;
  int64_t up = 0, down = 0;
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    co_await start(t);
    co_await writeStr(t.browser, std::string(700, 'u'));
    co_await writeStr(t.target, std::string(900, 'd'));
    EXPECT_EQ((co_await readN(t.target, 700)).size(), 700u);
    EXPECT_EQ((co_await readN(t.browser, 900)).size(), 900u);
    up = 700, down = 900;
    // Relayed, and neither direction has ended.
    co_await countersReach(up, down);
    EXPECT_EQ(rs.counts.up, up);
    EXPECT_EQ(rs.counts.down, down);
    for (int round = 0; round < kRounds; ++round) {
      const std::string u = pattern(kRound, 10 + round), d = pattern(kRound / 2, 20 + round);
      auto [gotUp, gotDown] = co_await (writeStr(t.browser, u) && writeStr(t.target, d) &&
                                        readN(t.target, u.size()) && readN(t.browser, d.size()));
      EXPECT_TRUE(gotUp == u) << "round " << round;
      EXPECT_TRUE(gotDown == d) << "round " << round;
      up += static_cast<int64_t>(u.size());
      down += static_cast<int64_t>(d.size());
      co_await countersReach(up, down);
      EXPECT_EQ(rs.counts.up, up) << "round " << round;
      EXPECT_EQ(rs.counts.down, down) << "round " << round;
      EXPECT_FALSE(relayDone);
    }

    // Each direction's end adds nothing more.
    t.browser.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(co_await seesEnd(t.target));
    t.target.close();
    co_await waitRelay();
    EXPECT_TRUE(relayDone);
  }(), 60s);
  EXPECT_EQ(rs.counts.up, up);
  EXPECT_EQ(rs.counts.down, down);
}

TEST_P(Relay, IdleRelayLastsUntilAConnectionIsClosed) {
  struct Case {
    const char* name;
    bool closeClient;
  } cases[] = {{"client closed", true}, {"tunnel closed", false}};
  rs.drainLimit = 30s;
  for (const auto& c : cases) {
    relayDone = false;
    run([&]() -> Task<void> {
      auto t = co_await makeTunnel();
      co_await start(t);
      co_await sleepFor(300ms);
      EXPECT_FALSE(relayDone) << c.name;
      auto closedAt = std::chrono::steady_clock::now();
      (c.closeClient ? t.client : t.tunnel)->close();
      co_await waitRelay(2s);
      EXPECT_TRUE(relayDone) << c.name;
      EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 1s) << c.name;
      EXPECT_TRUE(co_await seesEnd(t.browser)) << c.name;
      EXPECT_TRUE(co_await seesEnd(t.target)) << c.name;
    }());
  }
}

// A TLS tunnel whose peer stopped reading: the close_notify sent when the browser ends its side
// cannot leave, and the drain time must still start then.
TEST_P(Relay, DrainStartsWhileATlsCloseWaitsOnAPeerThatStoppedReading) {
  TestCA ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto cert = ca.issue({"localhost"}, {});
  ASSERT_TRUE(cert);
  asio::ssl::context sctx(asio::ssl::context::tls_server);
  sctx.use_certificate_chain_file(cert->cert);
  sctx.use_private_key_file(cert->key, asio::ssl::context::pem);
  rs.drainLimit = 300ms;
  int junkFd = -1;
  run([&]() -> Task<void> {
    auto [browser, client] = co_await tcpPair();
    auto [upSock, target] = co_await tcpPair();
    asio::ssl::stream<tcp::socket&> server(target, sctx);
    auto tunnel = co_await tlsClientOver(std::move(upSock), server);
    CO_ASSERT_TRUE(tunnel != nullptr);
    // Fill the way to the peer, which reads nothing from now on.
    junkFd = ::dup(tunnel->socket().native_handle());
    CO_ASSERT_TRUE(junkFd >= 0);
    ::fcntl(junkFd, F_SETFL, ::fcntl(junkFd, F_GETFL) | O_NONBLOCK);
    std::string junk(65536, 'j');
    while (::write(junkFd, junk.data(), junk.size()) > 0) {
    }
    Tunnel t{std::move(browser), Conn::plain(std::move(client)), tunnel, std::move(target)};
    co_await start(t);
    t.browser.shutdown(tcp::socket::shutdown_send);
    co_await waitRelay(3s);
    EXPECT_TRUE(relayDone) << "the relay waited on the close_notify instead of draining";
    EXPECT_TRUE(co_await seesEnd(t.browser));
  }());
  if (junkFd >= 0) ::close(junkFd);
}

INSTANTIATE_TEST_SUITE_P(Paths, Relay, ::testing::Values(RelayMode::Auto, RelayMode::Pooled),
                         [](const auto& info) { return info.param == RelayMode::Auto ? "Splice" : "Pooled"; });

TEST(CountWriter, CountsWhatWasWrittenAsItGoesAlsoWhenCutShort) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    auto [a, b] = co_await tcpPair();
    auto w = Conn::plain(std::move(a));
    int64_t counter = 5;
    CountWriter cw{*w, counter};

    auto r = co_await cw.write(asio::buffer(std::string_view("hello")));
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 5u);
    EXPECT_EQ(counter, 10);
    EXPECT_EQ(co_await readN(b, 5), "hello");

    // The reader stops reading: the write stalls once the socket buffers are full and the
    // deadline cuts it part-way. What the sockets took shows while the write waits.
    const std::string big(64 << 20, 'x');
    w->setDeadline(400ms);
    std::optional<IoResult> cut;
    asio::co_spawn(loop.ex(), [&]() -> Task<void> { cut = co_await cw.write(asio::buffer(big)); }, asio::detached);
    co_await sleepFor(100ms);
    EXPECT_FALSE(cut) << "the write ended before its deadline";
    EXPECT_GT(counter, 10) << "nothing was counted while the write waited";
    for (int i = 0; i < 400 && !cut; ++i) co_await sleepFor(5ms);
    CO_ASSERT_TRUE(cut);
    r = *cut;
    EXPECT_EQ(r.ec, asio::error::timed_out);
    EXPECT_GT(r.n, 0u);
    EXPECT_LT(r.n, big.size());
    EXPECT_EQ(counter, 10 + static_cast<int64_t>(r.n));
  }());
}

}  // namespace
}  // namespace vh::test
