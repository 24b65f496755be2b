// The splice path: kernel pipes only while bytes move, shared through a small pool and given
// back after a quiet spell, a buffer copy when the kernel hands out only small pipes, and a long
// burst that lets the loop's other work run part-way.
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <vector>

#include "stream/bufferpool.hpp"
#include "stream/splice.hpp"
#include "tunnel.hpp"

#ifdef VH_SPLICE
namespace vh::test {
namespace {

using namespace asio::experimental::awaitable_operators;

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
  void TearDown() override {
    EXPECT_EQ(pipePoolStats().inUse, 0u) << "a pipe was not given back";
    EXPECT_EQ(bufferPoolStats().inUse, 0u) << "a relay buffer was not returned";
  }
  // n tunnels, each with its own relay; done[i] turns true when tunnel i's relay returns.
  Task<void> openTunnels(int n, std::vector<Tunnel>& ts, std::vector<std::shared_ptr<bool>>& done) {
    for (int i = 0; i < n; ++i) {
      ts.push_back(co_await makeTunnel());
      done.push_back(std::make_shared<bool>(false));
      asio::co_spawn(ex(), runRelay(rs, ts.back().client, ts.back().tunnel, *done.back()), asio::detached);
    }
  }
  // Closes both outer ends of every tunnel and waits, bounded, for their relays to return.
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
  RelaySetup rs;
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
  rs.options.pipes.idleLimit = 1s;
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
  rs.options.pipes.size = 8192;  // what the kernel gives once the user's pipe budget is spent
  auto before = pipePoolStats();
  const std::string up = pattern(3 << 20, 5), down = pattern(2 << 20, 6);
  bool done = false;
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    asio::co_spawn(ex(), runRelay(rs, t.client, t.tunnel, done), asio::detached);
    auto [a, b, gotUp, gotDown] = co_await (sendAllThenEnd(t.browser, up) && sendAllThenEnd(t.target, down) &&
                                            readToEnd(t.target, 15s) && readToEnd(t.browser, 15s));
    (void)a;
    (void)b;
    EXPECT_TRUE(gotUp == up) << "target side received other bytes";
    EXPECT_TRUE(gotDown == down) << "browser side received other bytes";
    for (int i = 0; i < 200 && !done; ++i) co_await sleepFor(5ms);
    EXPECT_TRUE(done);
  }(), 60s);
  EXPECT_EQ(pipePoolStats().created, before.created);  // no small pipe was kept
  EXPECT_EQ(rs.counts.up, static_cast<int64_t>(up.size()));
  EXPECT_EQ(rs.counts.down, static_cast<int64_t>(down.size()));
}



// A burst that is all there at once, with room for all of it on the far side: the splice loop
// never has to wait, and must still let the loop's other work run part-way through.
TEST_F(SplicePipes, ALongBurstLetsOtherWorkRunPartWay) {
  constexpr int kBurst = 4 << 20;
  int midBurst = 0;
  bool complete = false, done = false, small = false;
  run([&]() -> Task<void> {
    auto t = co_await makeTunnel();
    int fds[4] = {t.browser.native_handle(), t.client->socket().native_handle(), t.tunnel->socket().native_handle(),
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
    asio::co_spawn(ex(), runRelay(rs, t.client, t.tunnel, done), asio::detached);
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

}  // namespace
}  // namespace vh::test
#endif
