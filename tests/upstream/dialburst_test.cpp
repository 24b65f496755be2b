// The end of a burst of dials tells the allocator to give back what the burst held: once per
// burst, when the last dial of it ends, and never for a few dials at a time.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "harness.hpp"
#include "upstream/connector.hpp"
#include "upstream/dialburst.hpp"

namespace vh {
namespace {

using namespace vh::test;

// A schedule of dials: +n starts n, -n ends the n started longest ago.
struct BurstCase {
  const char* name;
  std::vector<int> steps;
  std::vector<size_t> releasesAfterEachStep;
};

TEST(DialBurst, ReleasesOnceWhenTheLastDialOfABurstEnds) {
  const size_t k = DialBurst::kBurst;
  const int ki = static_cast<int>(k);
  const BurstCase cases[] = {
      {"a lone dial", {+1, -1}, {0, 0}},
      {"one short of a burst", {ki - 1, -(ki - 1)}, {0, 0}},
      {"a burst, ended one by one", {ki, -(ki - 1), -1}, {0, 0, 1}},
      {"a burst that dies down, then a dial before the last ends", {ki, -(ki - 1), +1, -1, -1}, {0, 0, 0, 0, 1}},
      {"small waves that never overlap enough", {ki - 1, -(ki - 1), ki - 1, -(ki - 1)}, {0, 0, 0, 0}},
      {"two bursts", {ki, -ki, ki + 3, -(ki + 3)}, {0, 1, 1, 2}},
      {"small dials after a burst", {ki, -ki, +2, -2}, {0, 1, 1, 1}},
      {"a burst grown one at a time", {+1, +1, ki - 2, -ki}, {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t called = 0;
    DialBurst b([&] { ++called; });
    std::vector<std::optional<DialBurst::Scope>> running;
    size_t oldest = 0;
    ASSERT_EQ(c.steps.size(), c.releasesAfterEachStep.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const int n = c.steps[i];
      for (int j = 0; j < n; ++j) running.emplace_back(b.enter());
      for (int j = 0; j < -n; ++j) running.at(oldest++).reset();
      EXPECT_EQ(called, c.releasesAfterEachStep[i]) << "after step " << i;
      EXPECT_EQ(b.releases(), called);
    }
    EXPECT_EQ(b.inFlight(), 0u);
  }
}

// A scope moved out of the function that entered it counts once.
TEST(DialBurst, MovedScopeCountsOnce) {
  size_t called = 0;
  DialBurst b([&] { ++called; });
  std::vector<DialBurst::Scope> held;
  for (size_t i = 0; i < DialBurst::kBurst; ++i) {
    auto s = b.enter();
    held.push_back(std::move(s));
  }
  EXPECT_EQ(b.inFlight(), DialBurst::kBurst);
  held.clear();
  EXPECT_EQ(b.inFlight(), 0u);
  EXPECT_EQ(called, 1u);
}

// The connector's dials are what is counted: a burst of tunnels through an upstream ends with one
// release, however each dial ended; a lone one with none.
TEST(DialBurst, ConnectorCountsItsDials) {
  asio::io_context io;
  ScriptServer srv(io, [](tcp::socket s, int idx) -> Task<void> {
    co_await readUntil(s, "\r\n\r\n");
    if (idx % 2 == 1) co_return;  // hung up on: that dial fails
    co_await writeStr(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    co_await readToEnd(s, 2s);
  });
  auto conn = std::make_shared<Connector>();
  const Upstream u{"http", "127.0.0.1", srv.port()};
  auto burst = [&](int n) {
    return runTask(io, [](std::shared_ptr<Connector> c, Upstream up, int n) -> Task<int> {
      auto ex = co_await asio::this_coro::executor;
      int done = 0, ok = 0;
      asio::steady_timer wake(ex, Clock::time_point::max());
      for (int i = 0; i < n; ++i)
        asio::co_spawn(
            ex,
            [](std::shared_ptr<Connector> c, Upstream up, int& done, int& ok, asio::steady_timer& w) -> Task<void> {
              auto r = co_await c->dial(up, Clock::now() + 3s, "192.0.2.1", 443);
              if (r) {
                ++ok;
                (*r)->close();
              }
              ++done;
              w.cancel();
            }(c, up, done, ok, wake),
            asio::detached);
      while (done < n) co_await wake.async_wait(tupleAwait);
      co_return ok;
    }(conn, u, n));
  };
  auto lone = burst(1);
  ASSERT_TRUE(lone);
  EXPECT_EQ(conn->dialBurst().releases(), 0u);
  auto many = burst(static_cast<int>(DialBurst::kBurst) * 2);
  ASSERT_TRUE(many);
  EXPECT_GT(*many, 0);
  EXPECT_LT(*many, static_cast<int>(DialBurst::kBurst) * 2);
  EXPECT_EQ(conn->dialBurst().releases(), 1u);
  EXPECT_EQ(conn->dialBurst().inFlight(), 0u);
}

}  // namespace
}  // namespace vh
