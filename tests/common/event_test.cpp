#include "common/event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vh {
namespace {

using namespace std::chrono_literals;
using Clock = Event::Clock;

// Runs f on a loop of its own to its end.
template <class F>
void onLoop(F f) {
  asio::io_context ioc;
  bool done = false;
  asio::co_spawn(ioc, [&]() -> Task<void> {
    co_await f(ioc.get_executor());
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  ioc.run_for(5s);
  ASSERT_TRUE(done);
}

Task<void> pause(asio::any_io_executor ex, Clock::duration d) {
  asio::steady_timer t(ex, d);
  co_await t.async_wait(asTuple);
}

TEST(Event, NotifyWakesTheWaitersOfNowAndNoLaterOnes) {
  onLoop([](asio::any_io_executor ex) -> Task<void> {
    Event ev(ex);
    std::vector<Woken> got;
    auto waiter = [&]() -> Task<void> { got.push_back(co_await ev.wait(Clock::now() + 300ms)); };
    asio::co_spawn(ex, waiter(), asio::detached);
    asio::co_spawn(ex, waiter(), asio::detached);
    co_await pause(ex, 10ms);
    EXPECT_EQ(ev.waiting(), 2u);
    ev.notify();
    co_await pause(ex, 10ms);
    EXPECT_EQ(got, (std::vector<Woken>{Woken::notified, Woken::notified}));
    EXPECT_EQ(ev.waiting(), 0u);
    // Not a latch: the next wait runs into its own time.
    auto t0 = Clock::now();
    EXPECT_EQ(co_await ev.wait(Clock::now() + 30ms), Woken::timedOut);
    EXPECT_GE(Clock::now() - t0, 30ms);
  });
}

// In turn, each waiter is woken once the one before it has left its wait, so that what was posted
// meanwhile runs between them; notify wakes them all before it. A waiter gone at its own time
// before its turn leaves the others theirs, and one that waits again is not woken again.
TEST(Event, NotifyInTurnWakesTheWaitersOfNowOneAfterAnother) {
  for (bool inTurn : {false, true}) {
    SCOPED_TRACE(inTurn ? "in turn" : "all at once");
    onLoop([inTurn](asio::any_io_executor ex) -> Task<void> {
      Event ev(ex);
      std::vector<std::string> seen;
      int again = 0;
      auto waiter = [&](std::string name, Clock::duration limit, bool waitAgain) -> Task<void> {
        const auto woken = co_await ev.wait(Clock::now() + limit);
        seen.push_back(name + (woken == Woken::notified ? "" : " timed out"));
        if (!waitAgain || woken != Woken::notified) co_return;
        if (co_await ev.wait(Clock::now() + 50ms) == Woken::timedOut) ++again;
      };
      asio::co_spawn(ex, waiter("a", 1s, true), asio::detached);
      asio::co_spawn(ex, waiter("gone", 5ms, false), asio::detached);
      asio::co_spawn(ex, waiter("b", 1s, false), asio::detached);
      asio::co_spawn(ex, waiter("c", 1s, false), asio::detached);
      co_await pause(ex, 20ms);
      EXPECT_EQ(seen, std::vector<std::string>{"gone timed out"});
      if (inTurn)
        ev.notifyInTurn();
      else
        ev.notify();
      asio::post(ex, [&] { seen.push_back("posted"); });
      co_await pause(ex, 100ms);
      const std::vector<std::string> want =
          inTurn ? std::vector<std::string>{"gone timed out", "a", "posted", "b", "c"}
                 : std::vector<std::string>{"gone timed out", "a", "b", "c", "posted"};
      EXPECT_EQ(seen, want);
      EXPECT_EQ(again, 1) << "the wait begun again ran into its own time";
      EXPECT_EQ(ev.waiting(), 0u);
    });
  }
}

TEST(Event, SetEndsEveryWaitNowAndLater) {
  onLoop([](asio::any_io_executor ex) -> Task<void> {
    Event ev(ex);
    std::optional<Woken> early;
    asio::co_spawn(ex, [&]() -> Task<void> { early = co_await ev.wait(); }, asio::detached);
    co_await pause(ex, 5ms);
    ev.set();
    co_await pause(ex, 5ms);
    EXPECT_EQ(early, Woken::notified);
    EXPECT_TRUE(ev.isSet());
    EXPECT_EQ(co_await ev.wait(), Woken::notified);
  });
}

TEST(Event, CancelledWaitSaysSoAndLeavesTheEvent) {
  onLoop([](asio::any_io_executor ex) -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    Event ev(ex);
    // The other branch wins: the wait is cancelled, and it is no longer among the waiters.
    auto r = co_await (ev.wait() || pause(ex, 10ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(ev.waiting(), 0u);
    // A wait cancelled by its own slot reports cancelled, not notified.
    asio::cancellation_signal stop;
    std::optional<Woken> got;
    asio::co_spawn(ex, [&]() -> Task<void> { got = co_await ev.wait(); },
                   asio::bind_cancellation_slot(stop.slot(), asio::detached));
    co_await pause(ex, 5ms);
    stop.emit(asio::cancellation_type::terminal);
    co_await pause(ex, 5ms);
    EXPECT_EQ(got, Woken::cancelled);
    ev.notify();  // touches no waiter that is gone
  });
}

TEST(Event, DestroyedWhileAWaiterWaits) {
  onLoop([](asio::any_io_executor ex) -> Task<void> {
    auto ev = std::make_unique<Event>(ex);
    std::optional<Woken> got;
    asio::co_spawn(ex, [&]() -> Task<void> { got = co_await ev->wait(); }, asio::detached);
    co_await pause(ex, 5ms);
    ev.reset();
    co_await pause(ex, 5ms);
    EXPECT_EQ(got, Woken::cancelled);
  });
}

}  // namespace
}  // namespace vh
