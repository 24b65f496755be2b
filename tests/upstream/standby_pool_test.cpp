// The standby pool's rules, with connections that are only flags, a clock the test moves and a
// "get ready" step the test answers: no sockets.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "harness.hpp"
#include "upstream/standbypool.hpp"

namespace vh {
namespace {

using namespace vh::test;

struct FakeConn {
  bool quietNow = true;
  bool closed = false;
  bool quiet() const { return quietNow && !closed; }
  void close() { closed = true; }
};
using FakePtr = std::shared_ptr<FakeConn>;

class StandbyPoolRules : public ::testing::Test {
 protected:
  using Pool = StandbyPool<FakeConn>;

  // Each "get ready" waits until the test lets it finish (or answers at once when instant).
  Task<UpResult<FakePtr>> getReady() {
    ++asked;
    if (!instant) {
      asio::steady_timer gate(io, Clock::time_point::max());
      gates.push_back(&gate);
      co_await gate.async_wait(tupleAw);
      std::erase(gates, &gate);
      // Stopped from outside, as a real connection attempt is.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(UpstreamError{UpstreamCode::timeout, "stopped"});
    }
    if (refuse) co_return std::unexpected(UpstreamError{UpstreamCode::auth, "refused"});
    auto c = std::make_shared<FakeConn>();
    made.push_back(c);
    co_return c;
  }
  void release() {
    for (auto* g : std::vector(gates)) g->cancel();
    settle(io, 20ms);
  }

  std::shared_ptr<Pool> makePool(StandbyLimits l = {}) {
    return std::make_shared<Pool>(
        io.get_executor(), l, [this] { return getReady(); }, [this] { return now; }, counts);
  }
  // A tunnel that started now and got its answer: the pool then keeps standbys.
  void tunnel(Pool& p) {
    p.noteTunnel();
    p.noteAnswered();
    p.tend();
    settle(io, 20ms);
  }

  asio::io_context io;
  BootClock::time_point now = BootClock::now();
  std::shared_ptr<StandbyCounts> counts = std::make_shared<StandbyCounts>();
  std::vector<FakePtr> made;
  std::vector<asio::steady_timer*> gates;
  bool instant = true;
  bool refuse = false;
  int asked = 0;
};

// As many as tunnels started within the demand window, at most `most`, none before an answer.
TEST_F(StandbyPoolRules, DemandSetsHowMany) {
  auto p = makePool(StandbyLimits{.most = 3});
  p->noteTunnel();
  p->tend();
  settle(io, 20ms);
  EXPECT_EQ(p->size(), 0u) << "the upstream has not answered a tunnel yet";
  for (size_t n = 1; n <= 5; ++n) {
    tunnel(*p);
    EXPECT_EQ(p->size(), std::min<size_t>(n + 1, 3)) << n;
  }
  EXPECT_EQ(counts->opened, 3u);
  // The browser went quiet: none are wanted, the ready ones close.
  now += std::chrono::seconds(31);
  EXPECT_EQ(p->wanted(), 0u);
  EXPECT_EQ(p->take(), nullptr);
  p->tend();
  EXPECT_EQ(p->size(), 0u);
  for (auto& c : made) EXPECT_TRUE(c->closed);
  EXPECT_EQ(counts->discarded, 3u);
}

// A standby is handed out only young and quiet; the others met on the way are closed and counted.
TEST_F(StandbyPoolRules, TakeSkipsTheStaleAndTheNoisy) {
  auto p = makePool(StandbyLimits{.most = 3});
  for (int i = 0; i < 3; ++i) tunnel(*p);
  ASSERT_EQ(made.size(), 3u);
  made[0]->quietNow = false;  // the upstream wrote on it or closed it
  auto got = p->take();
  EXPECT_EQ(got, made[1]);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_FALSE(made[1]->closed);
  EXPECT_EQ(counts->used, 1u);
  EXPECT_EQ(counts->discarded, 1u);

  // Past its life (across a sleep: the clock jumps), the last one is not handed out.
  now += std::chrono::seconds(9);
  p->noteTunnel();
  EXPECT_EQ(p->take(), nullptr);
  EXPECT_TRUE(made[2]->closed);
  EXPECT_EQ(counts->discarded, 2u);
}

// A dead path closes the standbys made before it died; one made since stays.
TEST_F(StandbyPoolRules, DeadPathClosesOnlyTheOlder) {
  auto p = makePool(StandbyLimits{.most = 3});
  tunnel(*p);
  tunnel(*p);
  ASSERT_EQ(made.size(), 2u);
  const auto died = now + std::chrono::milliseconds(500);
  now += std::chrono::seconds(1);
  tunnel(*p);
  ASSERT_EQ(made.size(), 3u);
  p->closeReadyBornBefore(died);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_TRUE(made[1]->closed);
  EXPECT_FALSE(made[2]->closed);
  EXPECT_EQ(p->take(), made[2]);
}

// A refusal closes what is ready and stops the making until the upstream answers again; a
// "get ready" that fails counts as one.
TEST_F(StandbyPoolRules, RefusalStopsTheMaking) {
  auto p = makePool(StandbyLimits{.most = 2});
  tunnel(*p);
  tunnel(*p);
  ASSERT_EQ(p->size(), 2u);
  p->noteRefused();
  EXPECT_EQ(p->size(), 0u);
  p->tend();
  settle(io, 20ms);
  EXPECT_EQ(p->size(), 0u);
  EXPECT_EQ(asked, 2);

  refuse = true;
  tunnel(*p);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(p->size(), 0u);
  EXPECT_EQ(p->wanted(), 0u) << "a failed get-ready is a refusal";
}

// Closed for good (the upstream changed): what is ready closes at once, and a connection that was
// being made when it closed is closed as it arrives, never added; the pool makes no more.
TEST_F(StandbyPoolRules, ClosedPoolKeepsNothing) {
  auto p = makePool(StandbyLimits{.most = 2});
  tunnel(*p);
  ASSERT_EQ(p->size(), 1u);
  instant = false;
  tunnel(*p);
  ASSERT_EQ(gates.size(), 1u) << "the second is being made";
  p->close();
  settle(io, 20ms);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_EQ(p->size(), 0u);
  EXPECT_EQ(gates.size(), 0u) << "the making was stopped";
  instant = true;
  p->tend();
  settle(io, 20ms);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_EQ(p->take(), nullptr);

  // A replacement starts from the demand the browser showed, but only after an answer.
  auto next = makePool(StandbyLimits{.most = 2});
  next->inheritDemand(*p);
  next->noteAnswered();
  EXPECT_EQ(next->wanted(), 2u);
}

// A "get ready" that finishes after the pool closed: the connection it brings is closed.
TEST_F(StandbyPoolRules, LateArrivalAfterCloseIsClosed) {
  auto p = makePool(StandbyLimits{.most = 1});
  instant = false;
  tunnel(*p);
  ASSERT_EQ(gates.size(), 1u);
  // Let it finish just as the pool closes: the gate opens first, then the pool closes before the
  // filler runs again.
  gates.front()->cancel();
  p->close();
  settle(io, 20ms);
  EXPECT_EQ(p->size(), 0u);
  for (auto& c : made) EXPECT_TRUE(c->closed);
  EXPECT_EQ(counts->opened, 0u);
}

}  // namespace
}  // namespace vh
