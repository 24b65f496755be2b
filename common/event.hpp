#pragma once
// One coroutine waking others on the one loop: a waiter parks on an Event until it is notified or
// set, its own time runs out, or its wait is cancelled (an awaitable operator that chose another
// branch, say). Each wait knows which of these ended it, with no counter to compare.
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/asio.hpp"

namespace vh {

enum class Woken { notified, timedOut, cancelled };

class Event {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Event(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  ~Event() {
    for (Waiter* w : waiters_) {
      w->event = nullptr;
      w->timer.cancel();
    }
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Wakes the coroutines waiting now; a wait begun later waits again.
  void notify() {
    for (Waiter* w : waiters_) {
      w->woken = true;
      w->timer.cancel();
    }
  }
  // Wakes the coroutines waiting now one after another, each as the one before it leaves its wait:
  // woken at once, a burst of them would all be under way at the same moment. A wait begun later,
  // by one of them too, waits again.
  void notifyInTurn() {
    for (Waiter* w : waiters_) w->inTurn = true;
    passTurn();
  }
  // For good: every wait, now and later, ends at once as notified.
  void set() {
    set_ = true;
    notify();
  }
  bool isSet() const { return set_; }
  size_t waiting() const { return waiters_.size(); }

  Task<Woken> wait(Clock::time_point until = Clock::time_point::max()) {
    if (set_) co_return Woken::notified;
    Waiter w{asio::steady_timer(ex_, until), this};
    waiters_.push_back(&w);
    // Also when the frame is destroyed before it resumes.
    struct Leave {
      Waiter& w;
      ~Leave() {
        if (!w.event) return;
        std::erase(w.event->waiters_, &w);
        if (w.inTurn && w.woken) w.event->passTurn();
      }
    } leave{w};
    auto [ec] = co_await w.timer.async_wait(asTuple);
    if (w.woken) co_return Woken::notified;
    co_return ec ? Woken::cancelled : Woken::timedOut;
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
    Event* event;
    bool woken = false;
    bool inTurn = false;  // among those notifyInTurn wakes
  };

  // Wakes the first waiter whose turn is still to come.
  void passTurn() {
    for (Waiter* w : waiters_) {
      if (!w->inTurn || w->woken) continue;
      w->woken = true;
      w->timer.cancel();
      return;
    }
  }

  asio::any_io_executor ex_;
  std::vector<Waiter*> waiters_;
  bool set_ = false;
};

}  // namespace vh
