// The standby pool's rules, with connections that are only flags, a clock the test moves and a
// "get ready" step the test answers: no sockets.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "harness.hpp"
#include "support/proc.hpp"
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
      co_await gate.async_wait(tupleAwait);
      std::erase(gates, &gate);
      // Stopped from outside, as a real connection attempt is.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return std::unexpected(UpstreamError{UpstreamCode::timeout, "stopped"});
    }
    if (failWith) co_return std::unexpected(UpstreamError{*failWith, "failed"});
    auto c = std::make_shared<FakeConn>();
    made.push_back(c);
    co_return c;
  }
  // Lets every "get ready" under way finish.
  void release() {
    for (auto* g : std::vector(gates)) g->cancel();
    settle(io, 20ms);
  }

  std::shared_ptr<Pool> makePool(StandbyLimits l = {}) {
    return std::make_shared<Pool>(
        io.get_executor(), l, [this] { return getReady(); }, [this] { return now; }, counts);
  }
  // n tunnels asked for at once (one wave), each taking a standby when one is ready; how many did.
  int wave(Pool& p, int n) {
    int took = 0;
    for (int i = 0; i < n; ++i) {
      p.noteTunnel();
      if (p.take()) ++took;
      p.tend();
    }
    settle(io, 20ms);
    return took;
  }
  // n tunnels asked for at once that take nothing.
  void ask(Pool& p, int n) {
    for (int i = 0; i < n; ++i) {
      p.noteTunnel();
      p.tend();
    }
    settle(io, 20ms);
  }
  // A wave of n tunnels that got their answer: the pool then makes standbys at full pace.
  void answered(Pool& p, int n = 1) {
    ask(p, n);
    p.noteAnswered();
    p.tend();
    settle(io, 20ms);
  }
  size_t closedCount() const {
    return static_cast<size_t>(std::count_if(made.begin(), made.end(), [](auto& c) { return c->closed; }));
  }

  EnvVar noStandby{"QVVH_NO_STANDBY", nullptr};
  EnvVar standbyMax{"QVVH_STANDBY_MAX", nullptr};
  asio::io_context io;
  BootClock::time_point now = BootClock::now();
  std::shared_ptr<StandbyCounts> counts = std::make_shared<StandbyCounts>();
  std::vector<FakePtr> made;
  std::vector<asio::steady_timer*> gates;
  bool instant = true;
  std::optional<UpstreamCode> failWith;
  int asked = 0;
};

// Nothing before the first tunnel. The first one begins standbys before any answer came, a few
// at a time while the upstream is untried; once it answered, all that are missing at once: twice
// the largest wave (a page's head at least, while the browser has just become active), at most
// `most`.
TEST_F(StandbyPoolRules, TheWavesSetHowManyAndTheyAreMadeSideBySide) {
  auto p = makePool(StandbyLimits{.most = 8});
  instant = false;
  p->tend();
  settle(io, 20ms);
  EXPECT_EQ(asked, 0) << "no standby before the first tunnel";

  wave(*p, 1);
  EXPECT_EQ(p->wanted(), Pool::kPageStart) << "a page's document: its head comes next";
  wave(*p, 2);  // the wave is 3: six wanted
  EXPECT_EQ(p->wanted(), 6u);
  EXPECT_EQ(p->making(), Pool::kUntriedAtOnce) << "untried upstream: a few at a time";
  p->noteAnswered();
  p->tend();
  settle(io, 20ms);
  EXPECT_EQ(p->making(), 6u) << "the rest begun together, not one after another";
  release();
  EXPECT_EQ(p->size(), 6u);
  EXPECT_EQ(counts->begun, 6u);
  EXPECT_EQ(counts->opened, 6u);

  // A wave of 5 within the window: ten wanted, eight at most; every one taken is replaced at once.
  EXPECT_EQ(wave(*p, 5), 5);
  EXPECT_EQ(p->wanted(), 8u);
  EXPECT_EQ(p->making(), 7u) << "5 replacements and 2 more, side by side";
  release();
  EXPECT_EQ(p->size(), 8u);

  // Asks farther apart than the window are waves of their own; the largest counts for the demand
  // window, then only what came since.
  now += std::chrono::milliseconds(150);
  wave(*p, 1);
  EXPECT_EQ(p->wanted(), 8u);
  now += std::chrono::seconds(7);
  wave(*p, 1);
  now += std::chrono::seconds(4);
  EXPECT_EQ(p->wanted(), 2u) << "the wave of 5 is older than the demand window, and so is the page's start";

  // The browser went quiet: none are wanted, the ready ones close.
  now += std::chrono::seconds(8);
  EXPECT_EQ(p->wanted(), 0u);
  EXPECT_EQ(p->take(), nullptr);
  p->tend();
  EXPECT_EQ(p->size(), 0u);
  EXPECT_EQ(closedCount(), made.size() - counts->used);
  EXPECT_EQ(counts->discarded, counts->opened - counts->used);
}

// The most: limits.most by default, QVVH_STANDBY_MAX when it is a number (0: none), none with
// QVVH_NO_STANDBY=1 whatever the rest says, nor when limits.most is 0 (set so by the program).
TEST_F(StandbyPoolRules, EnvironmentSetsTheMost) {
  struct Case {
    const char* max;
    const char* off;
    size_t most;
    size_t wanted;  // after a wave of 40
  };
  const Case cases[] = {
      {nullptr, nullptr, 8, 8}, {"12", nullptr, 8, 12}, {"3", nullptr, 8, 3},  {"0", nullptr, 8, 0},
      {"100", nullptr, 8, 64},  {"x", nullptr, 8, 8},   {"-1", nullptr, 8, 8}, {"", nullptr, 8, 8},
      {"12", "1", 8, 0},        {nullptr, "0", 8, 8},   {"12", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("QVVH_STANDBY_MAX=") + (c.max ? c.max : "(unset)") + " QVVH_NO_STANDBY=" +
                 (c.off ? c.off : "(unset)") + " most=" + std::to_string(c.most));
    EnvVar max("QVVH_STANDBY_MAX", c.max);
    EnvVar off("QVVH_NO_STANDBY", c.off);
    auto p = makePool(StandbyLimits{.most = c.most});
    for (int i = 0; i < 40; ++i) p->noteTunnel();
    EXPECT_EQ(p->wanted(), c.wanted);
    p->close();
  }
}

// A standby is handed out only young and quiet; the others met on the way are closed and counted.
TEST_F(StandbyPoolRules, TakeSkipsTheStaleAndTheNoisy) {
  auto p = makePool(StandbyLimits{.most = 3});
  answered(*p, 2);  // wanted: 3
  ASSERT_EQ(made.size(), 3u);
  now += std::chrono::seconds(2);
  made[0]->quietNow = false;  // the upstream wrote on it or closed it
  p->noteTunnel();
  auto got = p->take();
  EXPECT_EQ(got, made[1]);
  EXPECT_TRUE(made[0]->closed);
  EXPECT_FALSE(made[1]->closed);
  EXPECT_EQ(counts->used, 1u);
  EXPECT_EQ(counts->discarded, 1u);
  EXPECT_EQ(counts->lost, 1u) << "closed before its life: the upstream would not keep it";

  // Past its life (across a sleep: the clock jumps), the last one is not handed out, and it is
  // no loss.
  now += std::chrono::seconds(7);
  p->noteTunnel();
  EXPECT_EQ(p->take(), nullptr);
  EXPECT_TRUE(made[2]->closed);
  EXPECT_EQ(counts->discarded, 2u);
  EXPECT_EQ(counts->lost, 1u);
}

// One that ages out unused is closed and not replaced: the demand it was made for did not come.
// The next tunnel asks for it again.
TEST_F(StandbyPoolRules, AnAgedOutStandbyWaitsForTheNextAsk) {
  auto p = makePool(StandbyLimits{.life = 50ms, .active = 30s, .most = 3});
  answered(*p);
  ASSERT_EQ(p->size(), 3u);
  now += 60ms;
  settle(io, 150ms);  // the pool's own watch closes them
  EXPECT_EQ(p->size(), 0u);
  EXPECT_EQ(counts->discarded, 3u);
  EXPECT_EQ(counts->lost, 0u);
  EXPECT_EQ(asked, 3) << "none replaced";
  now += 1s;
  ask(*p, 1);
  EXPECT_EQ(asked, 6);
  EXPECT_EQ(p->size(), 3u);
  p->close();
}

// A dead path closes the standbys made before it died; one made since stays.
TEST_F(StandbyPoolRules, DeadPathClosesOnlyTheOlder) {
  auto p = makePool(StandbyLimits{.most = 3});
  answered(*p);
  ASSERT_EQ(made.size(), 3u);
  const auto died = now + std::chrono::milliseconds(500);
  now += std::chrono::seconds(1);
  EXPECT_EQ(wave(*p, 1), 1);  // made[0] taken, made[3] its replacement
  ASSERT_EQ(made.size(), 4u);
  p->closeReadyBornBefore(died);
  EXPECT_FALSE(made[0]->closed) << "the tunnel's";
  EXPECT_TRUE(made[1]->closed);
  EXPECT_TRUE(made[2]->closed);
  EXPECT_FALSE(made[3]->closed);
  EXPECT_EQ(counts->lost, 0u) << "closed here, not by the upstream";
  EXPECT_EQ(p->take(), made[3]);
}

// A refusal closes what is ready and stops what is being made: a login refused half-way costs
// no more than the standbys under way. None are made until the upstream answers again, and then
// only after a pause that doubles while refusals follow each other. A "get ready" that fails
// counts as one (but for one the upstream dropped in the handshake, below).
TEST_F(StandbyPoolRules, RefusalStopsTheMakingWithoutAStorm) {
  auto p = makePool(StandbyLimits{.most = 8});
  answered(*p, 2);
  ASSERT_EQ(p->size(), 4u);
  instant = false;
  now += std::chrono::seconds(1);
  EXPECT_EQ(wave(*p, 4), 4);
  ASSERT_EQ(p->making(), 8u);
  const int underWay = asked;
  p->noteRefused();  // a tunnel's login was refused
  settle(io, 20ms);
  EXPECT_EQ(p->size(), 0u);
  EXPECT_EQ(p->making(), 0u) << "the ones under way were stopped";
  EXPECT_EQ(gates.size(), 0u);
  wave(*p, 3);
  EXPECT_EQ(asked, underWay) << "none while refused";

  // The upstream answers a tunnel again, but refuses the standbys' logins.
  instant = true;
  failWith = UpstreamCode::auth;
  p->noteAnswered();
  p->tend();
  settle(io, 20ms);
  EXPECT_EQ(asked, underWay) << "a pause after the refusal";
  now += Pool::kFirstPause;
  p->tend();
  settle(io, 20ms);
  EXPECT_GT(asked, underWay) << "after it, the next ones begin";
  EXPECT_LE(asked, underWay + 8) << "and the first refusal stops the others";
  EXPECT_EQ(p->wanted(), 0u) << "a failed get-ready is a refusal";

  const int again = asked;
  p->noteAnswered();
  now += Pool::kFirstPause;
  p->tend();
  settle(io, 20ms);
  EXPECT_EQ(asked, again) << "the second refusal in a row pauses twice as long";
  now += Pool::kFirstPause;
  p->tend();
  settle(io, 20ms);
  EXPECT_GT(asked, again);
}

// An upstream that keeps at most three connections of this user open, standbys and tunnels
// together (a limit per user): it closes the extras once they are ready, or drops them during
// the handshake. Tunnels keep coming in waves, each held until the next. The pool shrinks to what
// the upstream keeps and pauses longer each time, instead of reconnecting in a loop; once the
// upstream keeps more, after a calm spell each standby used lets it hold one more.
TEST_F(StandbyPoolRules, AnUpstreamThatKeepsFewerShrinksThePool) {
  for (bool inHandshake : {false, true}) {
    SCOPED_TRACE(inHandshake ? "dropped in the handshake" : "closed once ready");
    made.clear();
    asked = 0;
    *counts = {};
    size_t limit = 3;
    std::vector<FakePtr> tunnels;
    auto open = [&] {
      size_t n = 0;
      for (auto& c : made) n += c->quiet() ? 1 : 0;
      return n;
    };
    auto p = std::make_shared<Pool>(
        io.get_executor(), StandbyLimits{.most = 8},
        [&, inHandshake]() -> Task<UpResult<FakePtr>> {
          ++asked;
          const bool over = open() >= limit;
          if (over && inHandshake) co_return std::unexpected(UpstreamError{UpstreamCode::protocol, "no greeting reply"});
          auto c = std::make_shared<FakeConn>();
          c->quietNow = !over;
          made.push_back(c);
          co_return c;
        },
        [this] { return now; }, counts);
    auto waves = [&](int rounds) {
      for (int round = 0; round < rounds; ++round) {
        for (auto& t : tunnels) t->close();
        tunnels.clear();
        for (int i = 0; i < 2; ++i) {
          p->noteTunnel();
          if (auto t = p->take()) tunnels.push_back(t);
          p->tend();
          p->noteAnswered();
        }
        settle(io, 5ms);
        now += std::chrono::milliseconds(300);
        p->tend();  // as the keeper does, a few round trips after they were made
        EXPECT_LE(p->size(), limit) << round;
      }
    };
    // Six seconds of waves: the first loss, then at most one after each pause (1, 2, 4 s).
    waves(20);
    EXPECT_GE(counts->lost, 1u);
    EXPECT_LE(counts->lost, 4u) << "no loop of reconnects";
    EXPECT_LE(p->wanted(), 3u);

    // The upstream keeps more now; after a calm spell every standby used lets the pool grow.
    limit = 100;
    const size_t before = p->wanted();
    const uint64_t lost = counts->lost;
    waves(40);
    EXPECT_EQ(counts->lost, lost);
    EXPECT_GT(p->wanted(), before);
    p->close();
    settle(io, 5ms);
  }
}

// Closed for good (the upstream changed): what is ready closes at once, and the connections
// being made when it closed are stopped, or closed as they arrive, never added; the pool makes no
// more.
TEST_F(StandbyPoolRules, ClosedPoolKeepsNothing) {
  auto p = makePool(StandbyLimits{.most = 2});
  answered(*p);
  ASSERT_EQ(p->size(), 2u);
  instant = false;
  now += std::chrono::seconds(1);
  EXPECT_EQ(wave(*p, 1), 1);
  ASSERT_EQ(gates.size(), 1u) << "its replacement is being made";
  p->close();
  settle(io, 20ms);
  EXPECT_TRUE(made[1]->closed);
  EXPECT_EQ(p->size(), 0u);
  EXPECT_EQ(gates.size(), 0u) << "the making was stopped";
  instant = true;
  p->tend();
  settle(io, 20ms);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(p->take(), nullptr);

  // A replacement starts from the demand the browser showed, untried: a few at a time.
  auto next = makePool(StandbyLimits{.most = 8});
  next->inheritDemand(*p);
  now += std::chrono::seconds(1);
  for (int i = 0; i < 4; ++i) next->noteTunnel();
  EXPECT_EQ(next->wanted(), 8u);
  instant = false;
  next->tend();
  settle(io, 20ms);
  EXPECT_EQ(next->making(), Pool::kUntriedAtOnce);
  next->close();
  settle(io, 20ms);
}

// A "get ready" that finishes after the pool closed: the connection it brings is closed.
TEST_F(StandbyPoolRules, LateArrivalAfterCloseIsClosed) {
  auto p = makePool(StandbyLimits{.most = 1});
  instant = false;
  wave(*p, 1);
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
