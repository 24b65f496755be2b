// The two-way relay between loopback sockets, on both copy paths: byte-exactness, read-ahead,
// half-close, the drain limit, closing from outside, the counters and the counting writer.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "relaymode.hpp"
#include "support/loop.hpp"
#include "proxy/bufferpool.hpp"
#include "proxy/proxy.hpp"
#include "proxy/splice.hpp"
#include "support/peers.hpp"
#include "upstream/tls.hpp"

namespace vh::test {
namespace {

using namespace asio::experimental::awaitable_operators;

// browser <-> [client Conn | pipe | upstream Conn] <-> target
struct Tunnel {
  tcp::socket browser;
  ConnPtr client;
  ConnPtr upstream;
  tcp::socket target;
};

Task<Tunnel> makeTunnel() {
  auto [browser, client] = co_await tcpPair();
  auto [upstream, target] = co_await tcpPair();
  co_return Tunnel{std::move(browser), Conn::plain(std::move(client)), Conn::plain(std::move(upstream)),
                   std::move(target)};
}

Task<void> runPipe(std::shared_ptr<Proxy> px, ConnPtr client, ConnPtr upstream, bool& done) {
  co_await px->relay(std::move(client), std::move(upstream));
  done = true;
}

#ifdef VH_SPLICE
constexpr bool kSplices = true;
#else
constexpr bool kSplices = false;
#endif

class Relay : public ::testing::TestWithParam<RelayMode>, public Loop {
 protected:
  void SetUp() override {
    auto p = Proxy::listen(ex(), 0);
    ASSERT_TRUE(p.has_value()) << p.error();
    px = *p;
    px->relayOptions.mode = GetParam();
  }
  void TearDown() override { EXPECT_EQ(bufferPoolStats().inUse, 0u) << "a relay buffer was not returned"; }
  bool pooled() const { return GetParam() == RelayMode::Pooled; }

  // Starts the pipe and lets both copies reach their first wait.
  Task<void> start(Tunnel& t) {
    asio::co_spawn(ex(), runPipe(px, t.client, t.upstream, pipeDone), asio::detached);
    co_await sleepFor(20ms);
  }
  Task<void> waitPipe(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pipeDone && std::chrono::steady_clock::now() < end) co_await sleepFor(5ms);
  }

  std::shared_ptr<Proxy> px;
  bool pipeDone = false;
};

Task<std::string> sendAllThenEnd(tcp::socket& s, const std::string& data) {
  co_await writeStr(s, data);
  s.shutdown(tcp::socket::shutdown_send);
  co_return std::string();
}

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
    EXPECT_TRUE(gotUp == up) << "upstream side received other bytes";
    EXPECT_EQ(gotDown.size(), down.size());
    EXPECT_TRUE(gotDown == down) << "browser side received other bytes";
    co_await waitPipe();
    EXPECT_TRUE(pipeDone);
    EXPECT_FALSE(t.client->isOpen());
    EXPECT_FALSE(t.upstream->isOpen());
  }(), 60s);
  auto st = px->stats();
  EXPECT_EQ(st.bytesUp, static_cast<int64_t>(up.size()));
  EXPECT_EQ(st.bytesDown, static_cast<int64_t>(down.size()));
  if (!pooled() && kSplices) {
    EXPECT_EQ(bufferPoolStats().created, poolBefore.created);
  }
}

TEST_P(Relay, ReadAheadIsDeliveredFirst) {
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    // The late bytes are already in the sockets when the relay starts.
    co_await writeStr(t.browser, "late-up");
    co_await writeStr(t.target, "late-down");
    co_await sleepFor(10ms);
    t.client->pushReadAhead("EARLY-UP|");
    t.upstream->pushReadAhead("EARLY-DOWN|");
    co_await start(t);
    t.browser.shutdown(tcp::socket::shutdown_send);
    t.target.shutdown(tcp::socket::shutdown_send);
    auto [gotUp, gotDown] = co_await (readToEnd(t.target) && readToEnd(t.browser));
    EXPECT_EQ(gotUp, "EARLY-UP|late-up");
    EXPECT_EQ(gotDown, "EARLY-DOWN|late-down");
    co_await waitPipe();
    EXPECT_TRUE(pipeDone);
  }());
  auto st = px->stats();
  EXPECT_EQ(st.bytesUp, 16);
  EXPECT_EQ(st.bytesDown, 20);
}

TEST_P(Relay, HalfCloseReachesTheOtherSideWhichCanStillAnswer) {
  struct Case {
    const char* name;
    bool browserEndsFirst;
  } cases[] = {{"browser ends first", true}, {"target ends first", false}};
  for (const auto& c : cases) {
    pipeDone = false;
    run([&]() -> Task<void> {
      auto t = co_await makeTunnel();
      co_await start(t);
      tcp::socket& first = c.browserEndsFirst ? t.browser : t.target;
      tcp::socket& second = c.browserEndsFirst ? t.target : t.browser;
      co_await writeStr(first, "question");
      first.shutdown(tcp::socket::shutdown_send);
      // The other side reads the bytes, then end of stream, while its own side stays open.
      EXPECT_EQ(co_await readToEnd(second, 5s), "question") << c.name;
      EXPECT_FALSE(pipeDone) << c.name;
      co_await writeStr(second, "a long answer");
      second.shutdown(tcp::socket::shutdown_send);
      EXPECT_EQ(co_await readToEnd(first, 5s), "a long answer") << c.name;
      co_await waitPipe();
      EXPECT_TRUE(pipeDone) << c.name;
    }());
  }
  auto st = px->stats();
  EXPECT_EQ(st.bytesUp + st.bytesDown, 2 * (8 + 13));
  EXPECT_EQ(st.bytesUp, 8 + 13);
}

TEST_P(Relay, DrainLimitCutsTheSecondDirection) {
  px->drainLimit = 300ms;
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
    co_await waitPipe();
    EXPECT_TRUE(pipeDone);
    took = std::chrono::steady_clock::now() - halfClosed;
  }());
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
  auto st = px->stats();
  EXPECT_EQ(st.bytesUp, 0);
  EXPECT_EQ(st.bytesDown, 900);
}

TEST_P(Relay, CountersMoveWhenEachDirectionEnds) {
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    co_await start(t);
    co_await writeStr(t.browser, std::string(700, 'u'));
    co_await writeStr(t.target, std::string(900, 'd'));
    EXPECT_EQ((co_await readN(t.target, 700)).size(), 700u);
    EXPECT_EQ((co_await readN(t.browser, 900)).size(), 900u);
    // Relayed, but neither direction has ended.
    EXPECT_EQ(px->stats().bytesUp, 0);
    EXPECT_EQ(px->stats().bytesDown, 0);

    t.browser.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(co_await seesEnd(t.target));
    for (int i = 0; i < 200 && px->stats().bytesUp == 0; ++i) co_await sleepFor(5ms);
    EXPECT_EQ(px->stats().bytesUp, 700);
    EXPECT_EQ(px->stats().bytesDown, 0);

    t.target.close();
    co_await waitPipe();
    EXPECT_TRUE(pipeDone);
  }());
  auto st = px->stats();
  EXPECT_EQ(st.bytesUp, 700);
  EXPECT_EQ(st.bytesDown, 900);
}

TEST_P(Relay, IdleRelayLastsUntilAConnectionIsClosed) {
  struct Case {
    const char* name;
    bool closeClient;
  } cases[] = {{"client closed", true}, {"upstream closed", false}};
  px->drainLimit = 30s;
  for (const auto& c : cases) {
    pipeDone = false;
    run([&]() -> Task<void> {
      auto t = co_await makeTunnel();
      co_await start(t);
      co_await sleepFor(300ms);
      EXPECT_FALSE(pipeDone) << c.name;
      auto closedAt = std::chrono::steady_clock::now();
      (c.closeClient ? t.client : t.upstream)->close();
      co_await waitPipe(2s);
      EXPECT_TRUE(pipeDone) << c.name;
      EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 1s) << c.name;
      EXPECT_TRUE(co_await seesEnd(t.browser)) << c.name;
      EXPECT_TRUE(co_await seesEnd(t.target)) << c.name;
    }());
  }
}

// A TLS upstream whose peer stopped reading: the close_notify sent when the browser ends its side
// cannot leave, and the drain time must still start then.
TEST_P(Relay, DrainStartsWhileATlsCloseWaitsOnAPeerThatStoppedReading) {
  TestCA ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto cert = ca.issue({"localhost"}, {});
  ASSERT_TRUE(cert);
  asio::ssl::context sctx(asio::ssl::context::tls_server);
  sctx.use_certificate_chain_file(cert->cert);
  sctx.use_private_key_file(cert->key, asio::ssl::context::pem);
  px->drainLimit = 300ms;
  int junkFd = -1;
  run([&]() -> Task<void> {
    auto [browser, client] = co_await tcpPair();
    auto [upSock, target] = co_await tcpPair();
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(cctx);
    SSL_CTX_free(cctx);  // the session keeps its own reference
    auto tls = std::make_unique<TlsSession>(upSock, ssl);
    auto upstream = std::make_shared<Conn>(std::move(upSock), std::move(tls));
    asio::ssl::stream<tcp::socket&> server(target, sctx);
    auto [cec, sres] = co_await (upstream->tls()->handshake() &&
                                 server.async_handshake(asio::ssl::stream_base::server, tupleAwait));
    CO_ASSERT_TRUE(!cec);
    CO_ASSERT_TRUE(!std::get<0>(sres));
    // Fill the way to the peer, which reads nothing from now on.
    junkFd = ::dup(upstream->socket().native_handle());
    CO_ASSERT_TRUE(junkFd >= 0);
    ::fcntl(junkFd, F_SETFL, ::fcntl(junkFd, F_GETFL) | O_NONBLOCK);
    std::string junk(65536, 'j');
    while (::write(junkFd, junk.data(), junk.size()) > 0) {
    }
    Tunnel t{std::move(browser), Conn::plain(std::move(client)), upstream, std::move(target)};
    co_await start(t);
    t.browser.shutdown(tcp::socket::shutdown_send);
    co_await waitPipe(3s);
    EXPECT_TRUE(pipeDone) << "the relay waited on the close_notify instead of draining";
    EXPECT_TRUE(co_await seesEnd(t.browser));
  }());
  if (junkFd >= 0) ::close(junkFd);
}

INSTANTIATE_TEST_SUITE_P(Paths, Relay, ::testing::Values(RelayMode::Auto, RelayMode::Pooled),
                         [](const auto& info) { return info.param == RelayMode::Auto ? "Splice" : "Pooled"; });

#ifdef VH_SPLICE
size_t openDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The splice path: pipes only while bytes move, shared through a small pool, and a buffer copy
// when the kernel hands out only small pipes (a spent per-user pipe budget).
class SplicePipes : public ::testing::Test, public Loop {
 protected:
  void SetUp() override {
    auto p = Proxy::listen(ex(), 0);
    ASSERT_TRUE(p.has_value()) << p.error();
    px = *p;
  }
  void TearDown() override {
    EXPECT_EQ(pipePoolStats().inUse, 0u) << "a pipe was not given back";
    EXPECT_EQ(bufferPoolStats().inUse, 0u) << "a relay buffer was not returned";
  }
  // n tunnels, each relayed by its own pipe; done[i] turns true when tunnel i's pipe returns.
  Task<void> openTunnels(int n, std::vector<Tunnel>& ts, std::vector<std::shared_ptr<bool>>& done) {
    for (int i = 0; i < n; ++i) {
      ts.push_back(co_await makeTunnel());
      done.push_back(std::make_shared<bool>(false));
      asio::co_spawn(ex(), runPipe(px, ts.back().client, ts.back().upstream, *done.back()), asio::detached);
    }
  }
  // Closes both outer ends of every tunnel and waits, bounded, for their pipes to return.
  Task<void> closeTunnels(std::vector<Tunnel>& ts, const std::vector<std::shared_ptr<bool>>& done) {
    for (auto& t : ts) {
      t.browser.close();
      t.target.close();
    }
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      for (auto& d : done) all = all && *d;
      if (all) break;
      co_await sleepFor(5ms);
    }
  }
  std::shared_ptr<Proxy> px;
};

TEST_F(SplicePipes, IdleTunnelsHoldOnlyTheirSockets) {
  constexpr int kTunnels = 12;
  const std::string up = pattern(1 << 20, 3), down = pattern(1 << 20, 4);
  run([&]() -> Task<void> {
    std::vector<Tunnel> ts;
    std::vector<std::shared_ptr<bool>> done;
    co_await openTunnels(kTunnels, ts, done);
    for (auto& t : ts) {
      auto [gotUp, gotDown] =
          co_await (writeStr(t.browser, up) && writeStr(t.target, down) && readN(t.target, up.size()) &&
                    readN(t.browser, down.size()));
      EXPECT_TRUE(gotUp == up);
      EXPECT_TRUE(gotDown == down);
    }
    co_await sleepFor(20ms);
    // Every tunnel is idle now: none holds a pipe, and the pool keeps only a few.
    auto st = pipePoolStats();
    EXPECT_EQ(st.inUse, 0u);
    EXPECT_GT(st.created, 0u) << "the splice path was not taken";
    EXPECT_LE(st.idle, 16u);
    size_t fds = openDescriptors();
    co_await closeTunnels(ts, done);
    // Four sockets per tunnel went, and nothing else was held for them.
    EXPECT_EQ(fds - openDescriptors(), 4u * kTunnels);
  }(), 60s);
}

// One burst each way through t; ok tells whether both sides got exactly what was sent.
Task<void> moveBothWays(Tunnel& t, const std::string& up, const std::string& down, std::shared_ptr<bool> ok) {
  auto [gotUp, gotDown] = co_await (writeStr(t.browser, up) && writeStr(t.target, down) &&
                                    readN(t.target, up.size()) && readN(t.browser, down.size()));
  *ok = gotUp == up && gotDown == down;
}

// Pipes kept after a burst go back once no bulk traffic has come for the idle limit, while the
// tunnels stay open; the next burst takes fresh ones and they go back again.
TEST_F(SplicePipes, IdlePipesAreGivenBackAfterAQuietSpell) {
  constexpr int kTunnels = 4;
  closeIdlePipes();  // an empty pool to begin with
  px->relayOptions.pipes.idleLimit = 1s;
  const std::string up = pattern(1 << 20, 7), down = pattern(1 << 20, 8);
  run([&]() -> Task<void> {
    std::vector<Tunnel> ts;
    std::vector<std::shared_ptr<bool>> done;
    co_await openTunnels(kTunnels, ts, done);
    for (int round = 0; round < 2; ++round) {
      const size_t createdBefore = pipePoolStats().created;
      const size_t fdsBefore = openDescriptors();
      // All tunnels at once, so that more than one pipe is needed.
      std::vector<std::shared_ptr<bool>> moved;
      for (auto& t : ts) {
        auto ok = std::make_shared<bool>(false);
        moved.push_back(ok);
        asio::co_spawn(ex(), moveBothWays(t, up, down, ok), asio::detached);
      }
      for (int i = 0; i < 1000; ++i) {
        bool all = true;
        for (auto& m : moved) all = all && *m;
        if (all) break;
        co_await sleepFor(10ms);
      }
      for (auto& m : moved) EXPECT_TRUE(*m) << "round " << round << ": a tunnel moved other bytes";
      auto kept = pipePoolStats();
      EXPECT_GT(kept.created, createdBefore) << "round " << round << ": the splice path was not taken";
      EXPECT_EQ(kept.inUse, 0u);
      CO_ASSERT_TRUE(kept.idle > 0);
      EXPECT_EQ(openDescriptors() - fdsBefore, 2 * kept.idle) << "round " << round;
      for (int i = 0; i < 1000 && pipePoolStats().idle > 0; ++i) co_await sleepFor(10ms);
      EXPECT_EQ(pipePoolStats().idle, 0u) << "round " << round << ": idle pipes outlived the quiet spell";
      EXPECT_EQ(openDescriptors(), fdsBefore) << "round " << round << ": the pipes' descriptors stayed open";
    }
    co_await closeTunnels(ts, done);
  }(), 60s);
}

TEST_F(SplicePipes, SmallPipesFallBackToTheBufferCopy) {
  px->relayOptions.pipes.size = 8192;  // what the kernel gives once the user's pipe budget is spent
  auto before = pipePoolStats();
  const std::string up = pattern(3 << 20, 5), down = pattern(2 << 20, 6);
  bool done = false;
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    asio::co_spawn(ex(), runPipe(px, t.client, t.upstream, done), asio::detached);
    auto [a, b, gotUp, gotDown] = co_await (sendAllThenEnd(t.browser, up) && sendAllThenEnd(t.target, down) &&
                                            readToEnd(t.target, 15s) && readToEnd(t.browser, 15s));
    (void)a;
    (void)b;
    EXPECT_TRUE(gotUp == up) << "upstream side received other bytes";
    EXPECT_TRUE(gotDown == down) << "browser side received other bytes";
    for (int i = 0; i < 200 && !done; ++i) co_await sleepFor(5ms);
    EXPECT_TRUE(done);
  }(), 60s);
  EXPECT_EQ(pipePoolStats().created, before.created);  // no small pipe was kept
  auto st = px->stats();
  EXPECT_EQ(st.bytesUp, static_cast<int64_t>(up.size()));
  EXPECT_EQ(st.bytesDown, static_cast<int64_t>(down.size()));
}


#endif

TEST(CountWriter, CountsWhatWasWrittenAlsoWhenCutShort) {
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
    // deadline cuts it part-way.
    const std::string big(64 << 20, 'x');
    w->setDeadline(200ms);
    r = co_await cw.write(asio::buffer(big));
    EXPECT_EQ(r.ec, asio::error::timed_out);
    EXPECT_GT(r.n, 0u);
    EXPECT_LT(r.n, big.size());
    EXPECT_EQ(counter, 10 + static_cast<int64_t>(r.n));
  }());
}

#ifdef VH_SPLICE
// A burst that is all there at once, with room for all of it on the far side: the splice loop
// never has to wait, and must still let the loop's other work run part-way through.
TEST_F(SplicePipes, ALongBurstLetsOtherWorkRunPartWay) {
  constexpr int kBurst = 4 << 20;
  int midBurst = 0;
  bool complete = false, done = false, small = false;
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    int fds[4] = {t.browser.native_handle(), t.client->socket().native_handle(), t.upstream->socket().native_handle(),
                  t.target.native_handle()};
    int big = 4 * kBurst;
    for (int fd : fds) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    }
    int got = 0;
    socklen_t len = sizeof got;
    ::getsockopt(t.target.native_handle(), SOL_SOCKET, SO_RCVBUF, &got, &len);
    if (got < 2 * kBurst) {
      small = true;
      co_return;
    }
    co_await writeStr(t.browser, pattern(kBurst, 7));
    asio::co_spawn(ex(), runPipe(px, t.client, t.upstream, done), asio::detached);
    // What has reached the target's queue each time this coroutine gets a turn.
    for (int i = 0; i < 100000; ++i) {
      co_await asio::post(ex(), use_awaitable);
      int queued = 0;
      ::ioctl(t.target.native_handle(), FIONREAD, &queued);
      if (queued > 0 && queued < kBurst) ++midBurst;
      if (queued >= kBurst) {
        complete = true;
        break;
      }
    }
    t.browser.close();
    t.target.close();
    for (int i = 0; i < 200 && !done; ++i) co_await sleepFor(5ms);
  }());
  if (small) GTEST_SKIP() << "socket buffers cannot hold the burst here (needs CAP_NET_ADMIN)";
  EXPECT_TRUE(complete);
  EXPECT_GE(midBurst, 4) << "the burst went through without a turn for anything else";
}
#endif

}  // namespace
}  // namespace vh::test
