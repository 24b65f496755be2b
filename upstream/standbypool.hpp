#pragma once
// Standby connections to one upstream, made ready (TCP, TLS, the SOCKS5 greeting and login)
// ahead of the tunnels that will take them. One pool per upstream setting: a change of upstream
// closes the pool and makes a new one, so a filler still running for the old setting only ever
// touches its own closed pool. Ages are taken on a clock that counts sleep. A template over the
// connection so that its rules can be tried without sockets.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/asio.hpp"
#include "common/boottime.hpp"
#include "common/files.hpp"
#include "upstream/upstream.hpp"

namespace vh {

struct StandbyLimits {
  BootClock::duration life = std::chrono::seconds(8);     // unused, then closed
  BootClock::duration active = std::chrono::seconds(30);  // since the last tunnel: the browser is active
  BootClock::duration demand = std::chrono::seconds(10);  // tunnels opened within it set how many
  size_t most = 4;
};

struct StandbyCounts {
  uint64_t opened = 0;     // made ready
  uint64_t used = 0;       // handed to a tunnel
  uint64_t discarded = 0;  // closed unused: too old, or the upstream closed or wrote on it
};

// C has quiet() (open, and the peer has neither written nor closed) and close().
template <class C>
class StandbyPool : public std::enable_shared_from_this<StandbyPool<C>> {
 public:
  using Ptr = std::shared_ptr<C>;
  // Makes one connection ready; runs on the pool's executor and stops when cancelled.
  using GetReady = std::function<Task<UpResult<Ptr>>()>;
  using Now = std::function<BootClock::time_point()>;

  StandbyPool(asio::any_io_executor ex, StandbyLimits limits, GetReady getReady, Now now,
              std::shared_ptr<StandbyCounts> counts)
      : limits_(limits),
        getReady_(std::move(getReady)),
        now_(std::move(now)),
        counts_(std::move(counts)),
        wake_(ex),
        stop_(ex, asio::steady_timer::time_point::max()) {}

  // A tunnel starts: the latest starts set how many standbys are wanted.
  void noteTunnel() {
    starts_.push_back(now_());
    while (starts_.size() > std::max<size_t>(limits_.most, 1)) starts_.pop_front();
  }
  // Carries the browser's recent demand over from the pool this one replaces.
  void inheritDemand(const StandbyPool& old) { starts_ = old.starts_; }
  // The upstream answered a tunnel: standbys are worth making.
  void noteAnswered() { answered_ = true; }
  // It refused a login or a connection: none are made until it answers again.
  void noteRefused() {
    answered_ = false;
    closeReady();
  }

  // A standby young and quiet enough to use, or null; the stale ones met on the way are closed.
  Ptr take() {
    if (wanted() == 0) return nullptr;
    while (!ready_.empty()) {
      Standby s = std::move(ready_.front());
      ready_.pop_front();
      if (usable(s)) {
        ++counts_->used;
        return s.conn;
      }
      discard(s);
    }
    return nullptr;
  }

  // Brings the pool to what is wanted now: starts the filler, or wakes it to look again (it
  // closes what is stale or no longer wanted).
  void tend() {
    if (closed_ || wanted() == 0) {
      closeReady();
      return;
    }
    if (filling_) {
      wake_.cancel();
      return;
    }
    filling_ = true;
    asio::co_spawn(wake_.get_executor(), fill(this->shared_from_this()), asio::detached);
  }

  // Every ready standby is closed (the upstream refused, say); the pool goes on.
  void closeReady() { closeReadyBornBefore(BootClock::time_point::max()); }
  // The ready standbys made before t are closed: their path died at t at the latest, and one made
  // since has shown that its own works.
  void closeReadyBornBefore(BootClock::time_point t) {
    std::erase_if(ready_, [&](Standby& s) {
      if (s.born >= t) return false;
      discard(s);
      return true;
    });
  }
  // For good: the ready ones are closed, a connection being made is stopped and closed.
  void close() {
    closed_ = true;
    closeReady();
    wake_.cancel();
    stop_.cancel();
  }

  size_t size() const { return ready_.size(); }
  asio::any_io_executor executor() { return wake_.get_executor(); }
  // While the browser is active, as many as it opened tunnels lately, at least one; none while
  // QVVH_NO_STANDBY=1 (read each time, so that it can be set while the helper runs).
  size_t wanted() const {
    if (closed_ || !answered_ || limits_.most == 0 || starts_.empty()) return 0;
    if (env("QVVH_NO_STANDBY") == "1") return 0;
    const auto now = now_();
    if (now - starts_.back() >= limits_.active) return 0;
    auto recent = std::count_if(starts_.begin(), starts_.end(),
                                [&](BootClock::time_point t) { return now - t < limits_.demand; });
    return std::clamp<size_t>(static_cast<size_t>(recent), 1, limits_.most);
  }

 private:
  struct Standby {
    Ptr conn;
    BootClock::time_point born;
  };

  bool usable(Standby& s) const { return now_() - s.born < limits_.life && s.conn->quiet(); }
  void discard(Standby& s) {
    s.conn->close();
    ++counts_->discarded;
  }

  // One at a time: each standby is made ready before the next is begun.
  Task<void> fill([[maybe_unused]] std::shared_ptr<StandbyPool> keepAlive) {
    struct Leave {
      StandbyPool& p;
      ~Leave() { p.filling_ = false; }
    } leave{*this};
    while (!closed_) {
      std::erase_if(ready_, [&](Standby& s) {
        if (usable(s)) return false;
        discard(s);
        return true;
      });
      const size_t want = wanted();
      if (want == 0) {
        closeReady();
        co_return;
      }
      if (ready_.size() < want) {
        using namespace asio::experimental::awaitable_operators;
        auto first = co_await (getReady_() || stop_.async_wait(asTuple));
        if (first.index() == 1 || closed_) {
          if (first.index() == 0 && std::get<0>(first)) (*std::get<0>(first))->close();
          co_return;
        }
        auto& made = std::get<0>(first);
        if (!made) {
          noteRefused();
          co_return;
        }
        ready_.push_back(Standby{*made, now_()});
        ++counts_->opened;
        continue;
      }
      const auto rest = limits_.life - (now_() - ready_.front().born);
      wake_.expires_after(std::max<std::chrono::steady_clock::duration>(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(rest), std::chrono::milliseconds(1)));
      co_await wake_.async_wait(asTuple);
    }
  }

  StandbyLimits limits_;
  GetReady getReady_;
  Now now_;
  std::shared_ptr<StandbyCounts> counts_;
  std::deque<BootClock::time_point> starts_;  // the latest tunnels' starts, at most limits_.most
  bool answered_ = false;  // a tunnel got an answer, and none was refused since
  bool closed_ = false;
  bool filling_ = false;
  std::deque<Standby> ready_;
  asio::steady_timer wake_;  // the filler's wait for the oldest to age out, cut short by tend
  asio::steady_timer stop_;  // cancelled on close: stops the filler's connection in the making
};

}  // namespace vh
