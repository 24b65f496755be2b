#pragma once
// Standby connections to one upstream, made ready (TCP, TLS, the SOCKS5 greeting and login)
// ahead of the tunnels that will take them. One pool per upstream setting: a change of upstream
// closes the pool and makes a new one, so a filler still running for the old setting only ever
// touches its own closed pool. Ages are taken on a clock that counts sleep. A template over the
// connection so that its rules can be tried without sockets.
//
// A browser asks for tunnels in waves (a page: one or two for the document, a few for its head, a
// dozen or more within a round trip for its body, then smaller ones for what scripts load). The
// pool is sized by the largest wave lately, with room for the next to be twice as large (and for
// a page's head when the browser has just become active), and each standby taken is replaced at
// once, all of them made side by side, so that the next wave finds them ready.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/asio.hpp"
#include "common/boottime.hpp"
#include "common/event.hpp"
#include "common/files.hpp"
#include "upstream/upstream.hpp"

namespace vh {

struct StandbyLimits {
  BootClock::duration life = std::chrono::seconds(8);     // unused, then closed
  BootClock::duration active = std::chrono::seconds(8);   // since the last tunnel: standbys are kept and replaced
  BootClock::duration demand = std::chrono::seconds(10);  // the largest wave within it sets how many
  size_t most = 8;  // at most; QVVH_STANDBY_MAX replaces it, but for 0 (none, whatever it says)
  // Tunnels asked within it (or within the upstream's round trip, when longer) are one wave.
  BootClock::duration wave = std::chrono::milliseconds(100);
};

struct StandbyCounts {
  uint64_t begun = 0;      // connections begun for standbys: made ready, stopped or failed
  uint64_t opened = 0;     // made ready
  uint64_t used = 0;       // handed to a tunnel
  uint64_t discarded = 0;  // closed unused: too old, no longer wanted, or the upstream closed or wrote on it
  uint64_t lost = 0;       // of those, the ones the upstream closed before their time, or dropped while made ready
};

// QVVH_STANDBY_MAX: how many standbys at most, 0 for none; empty or not a number leaves the default.
inline std::optional<size_t> standbyMaxFromEnv() {
  const std::string v = env("QVVH_STANDBY_MAX");
  if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::min<size_t>(std::strtoul(v.c_str(), nullptr, 10), 64);
}

// C has quiet() (open, and the peer has neither written nor closed) and close().
template <class C>
class StandbyPool : public std::enable_shared_from_this<StandbyPool<C>> {
 public:
  using Ptr = std::shared_ptr<C>;
  // Makes one connection ready; runs on the pool's executor and stops when cancelled.
  using GetReady = std::function<Task<UpResult<Ptr>>()>;
  using Now = std::function<BootClock::time_point()>;

  // When the browser has just become active (the first ask after a quiet spell, a page's document
  // most likely), at least this many: its head comes next.
  static constexpr size_t kPageStart = 4;
  // Before the upstream has answered a tunnel, at most this many are made at once: a login it
  // refuses costs no more.
  static constexpr size_t kUntriedAtOnce = kPageStart;
  // After trouble (a refusal, a standby the upstream would not keep) none is begun for a pause:
  // this long first, doubled while trouble follows trouble, up to the most.
  static constexpr BootClock::duration kFirstPause = std::chrono::seconds(1);
  static constexpr BootClock::duration kMostPause = std::chrono::seconds(30);
  // Asks remembered per wave: more than any pool holds twice over.
  static constexpr size_t kWaveMemory = 128;

  StandbyPool(asio::any_io_executor ex, StandbyLimits limits, GetReady getReady, Now now,
              std::shared_ptr<StandbyCounts> counts)
      : limits_(limits),
        getReady_(std::move(getReady)),
        now_(std::move(now)),
        counts_(std::move(counts)),
        ex_(ex),
        wake_(ex),
        stop_(std::make_shared<Event>(ex)) {}

  // A tunnel is asked for. roundTrip is the upstream's, when known: asks closer together than it
  // (or than limits.wave) are one wave.
  void noteTunnel(BootClock::duration roundTrip = {}) {
    const auto now = now_();
    if (!lastAsk_ || now - *lastAsk_ >= limits_.active) activeSince_ = now;
    lastAsk_ = now;
    window_ = std::max(roundTrip, limits_.wave);
    wave_.push_back(now);
    while (!wave_.empty() && (now - wave_.front() >= window_ || wave_.size() > kWaveMemory)) wave_.pop_front();
    const size_t n = wave_.size();
    while (!peaks_.empty() && peaks_.back().n <= n) peaks_.pop_back();
    peaks_.push_back(Peak{now, n});
  }
  // Carries the browser's recent demand over from the pool this one replaces.
  void inheritDemand(const StandbyPool& old) {
    wave_ = old.wave_;
    peaks_ = old.peaks_;
    lastAsk_ = old.lastAsk_;
    activeSince_ = old.activeSince_;
    window_ = old.window_;
  }
  // The upstream answered a tunnel: it takes the login, and standbys are made at full pace.
  void noteAnswered() { trust_ = Trust::answered; }
  // It refused a login or a connection: what is ready is closed, what is being made is stopped,
  // and none is made until it answers a tunnel again, nor before a pause.
  void noteRefused() {
    trust_ = Trust::refused;
    closeReady();
    stopMaking();
    pause();
  }

  // A standby young and quiet enough to use, or null; the stale ones met on the way are closed.
  Ptr take() {
    if (wanted() == 0) return nullptr;
    const auto now = now_();
    bool lost = false;
    while (!ready_.empty()) {
      Standby s = std::move(ready_.front());
      ready_.pop_front();
      if (usable(s, now)) {
        ++counts_->used;
        // The upstream kept it until now: after a calm spell it may keep one more.
        if (kept_ < kNoLimit && now - lastTrouble_ >= limits_.demand) ++kept_;
        return s.conn;
      }
      lost = discard(s, now) || lost;
    }
    if (lost) noteLost();
    return nullptr;
  }

  // After a tunnel was asked for (or took a standby, or got its answer): closes what is stale or
  // no longer wanted and begins what is missing, all of it at once. Only a tunnel's ask owes a
  // standby: one that aged out unused is not replaced until the browser asks again.
  void tend() {
    if (closed_) return;
    sweep();
    const size_t want = wanted();
    owed_ = want > ready_.size() + making_ ? want - ready_.size() - making_ : 0;
    proceed();
  }

  // Every ready standby is closed (the upstream refused, say); the pool goes on.
  void closeReady() { closeReadyBornBefore(BootClock::time_point::max()); }
  // The ready standbys made before t are closed: their path died at t at the latest, and one made
  // since has shown that its own works.
  void closeReadyBornBefore(BootClock::time_point t) {
    std::erase_if(ready_, [&](Standby& s) {
      if (s.born >= t) return false;
      s.conn->close();
      ++counts_->discarded;
      return true;
    });
  }
  // For good: the ready ones are closed, the connections being made are stopped and closed.
  void close() {
    closed_ = true;
    closeReady();
    wake_.notify();
    stop_->set();
  }

  size_t size() const { return ready_.size(); }
  size_t making() const { return making_; }
  asio::any_io_executor executor() { return ex_; }

  // How many standbys there should be now: none before the first tunnel, after a refusal, or
  // once the browser has asked for none for a while; else twice the largest wave lately (at least
  // kPageStart within the demand window after the browser became active), within the most
  // (QVVH_STANDBY_MAX, or none with QVVH_NO_STANDBY=1, both read each time, so that they can be
  // set while the helper runs) and within what the upstream keeps.
  size_t wanted() const {
    if (closed_ || trust_ == Trust::refused || !lastAsk_) return 0;
    if (env("QVVH_NO_STANDBY") == "1" || limits_.most == 0) return 0;
    const size_t most = standbyMaxFromEnv().value_or(limits_.most);
    if (most == 0) return 0;
    const auto now = now_();
    if (now - *lastAsk_ >= limits_.active) return 0;
    const size_t floor = now - activeSince_ < limits_.demand ? kPageStart : 1;
    return std::min({most, std::max(2 * peak(now), floor), std::max<size_t>(kept_, 1)});
  }

 private:
  enum class Trust { untried, answered, refused };
  struct Standby {
    Ptr conn;
    BootClock::time_point born;
  };
  struct Peak {
    BootClock::time_point at;
    size_t n;  // tunnels in the wave that ended with the ask at `at`
  };
  static constexpr size_t kNoLimit = SIZE_MAX;

  // The largest wave within the demand window (peaks_ falls from front to back), at least one.
  size_t peak(BootClock::time_point now) const {
    for (const Peak& p : peaks_)
      if (now - p.at < limits_.demand) return p.n;
    return 1;
  }

  bool usable(Standby& s, BootClock::time_point now) const { return now - s.born < limits_.life && s.conn->quiet(); }
  // Closes s unused; whether the upstream closed or wrote on it before its life ran out.
  bool discard(Standby& s, BootClock::time_point now) {
    const bool lost = now - s.born < limits_.life && !s.conn->quiet();
    s.conn->close();
    ++counts_->discarded;
    if (lost) ++counts_->lost;
    return lost;
  }
  // Closes what is stale or closed; the upstream closing some tells how many it keeps.
  void sweep() {
    const auto now = now_();
    bool lost = false;
    std::erase_if(ready_, [&](Standby& s) {
      if (usable(s, now)) return false;
      lost = discard(s, now) || lost;
      return true;
    });
    if (lost) noteLost();
  }
  // The upstream closed standbys (or dropped one being made) before their time, as one that limits
  // connections per user closes the extras: it keeps at most the ones still open or under way, and
  // none is begun for a pause, so that the pool shrinks to what it keeps instead of reconnecting in
  // a loop.
  void noteLost() {
    kept_ = std::min(kept_, ready_.size() + making_);
    pause();
  }
  // A pause begins, twice as long as the last when trouble follows trouble; more trouble during
  // one (the rest of the same batch) changes nothing.
  void pause() {
    const auto now = now_();
    if (now < calmUntil_) return;
    const bool again = pause_ > BootClock::duration::zero() && now - lastTrouble_ < limits_.demand;
    pause_ = again ? std::min(2 * pause_, kMostPause) : kFirstPause;
    lastTrouble_ = now;
    calmUntil_ = now + pause_;
  }
  bool calm() const { return now_() >= calmUntil_; }
  bool waitingForCalm(size_t want) const { return !calm() && owed_ > 0 && ready_.size() + making_ < want; }
  // What is being made is stopped: a filler begun before sees its own stop set.
  void stopMaking() {
    stop_->set();
    stop_ = std::make_shared<Event>(ex_);
  }

  // Begins what is owed, and keeps the watch that closes the ready ones in time.
  void proceed() {
    const size_t want = wanted();
    if (want == 0) {
      owed_ = 0;
      closeReady();
      return;
    }
    begin(want);
    if (keeping_) {
      wake_.notify();  // to look again at what it waits for
      return;
    }
    if (ready_.empty() && !waitingForCalm(want)) return;
    keeping_ = true;
    asio::co_spawn(ex_, keep(this->shared_from_this()), asio::detached);
  }

  // Begins what is owed, side by side; none during a pause, a few while untried.
  void begin(size_t want) {
    if (!calm()) return;
    const size_t atOnce = trust_ == Trust::untried ? kUntriedAtOnce : kNoLimit;
    while (owed_ > 0 && ready_.size() + making_ < want && making_ < atOnce) {
      --owed_;
      ++making_;
      // Posted: the tunnel that asked goes first, its own connection begun before these.
      asio::post(ex_, [self = this->shared_from_this(), stop = stop_] {
        asio::co_spawn(self->ex_, self->make(self, stop), asio::detached);
      });
    }
  }

  Task<void> make([[maybe_unused]] std::shared_ptr<StandbyPool> keepAlive, std::shared_ptr<Event> stop) {
    using namespace asio::experimental::awaitable_operators;
    if (closed_ || stop->isSet()) {
      --making_;
      co_return;
    }
    ++counts_->begun;
    auto first = co_await (getReady_() || stop->wait());
    --making_;
    const bool stopped = first.index() == 1 || closed_ || stop->isSet();
    if (stopped) {
      if (first.index() == 0 && std::get<0>(first)) (*std::get<0>(first))->close();
      co_return;
    }
    auto& made = std::get<0>(first);
    if (!made) {
      // Dropped in the handshake: the upstream would not keep it. Anything else is a refusal.
      if (made.error().code == UpstreamCode::protocol) {
        ++counts_->lost;
        ++owed_;  // still owed, after the pause
        noteLost();
        proceed();
      } else {
        noteRefused();
      }
      co_return;
    }
    ready_.push_back(Standby{*made, now_()});
    ++counts_->opened;
    proceed();
  }

  // While standbys are ready (or a pause holds back the ones owed): looks again a few round trips
  // after each was made (an upstream that keeps fewer closes the extras at once), when the oldest
  // reaches its life, when the browser has been quiet long enough, and when a pause ends.
  Task<void> keep([[maybe_unused]] std::shared_ptr<StandbyPool> keepAlive) {
    struct Leave {
      StandbyPool& p;
      ~Leave() { p.keeping_ = false; }
    } leave{*this};
    while (!closed_) {
      sweep();
      const size_t want = wanted();
      if (want == 0) closeReady();
      begin(want);
      const bool pauseHolds = want > 0 && waitingForCalm(want);
      if (ready_.empty() && !pauseHolds) co_return;
      const auto now = now_();
      auto next = BootClock::time_point::max();
      for (const Standby& s : ready_) {
        const auto look = s.born + 3 * window_;
        if (look > now) next = std::min(next, look);
      }
      if (!ready_.empty()) next = std::min(next, ready_.front().born + limits_.life);
      if (lastAsk_) next = std::min(next, *lastAsk_ + limits_.active);
      if (pauseHolds) next = std::min(next, calmUntil_);
      const auto rest = std::chrono::duration_cast<Event::Clock::duration>(next - now);
      co_await wake_.wait(Event::Clock::now() + std::max<Event::Clock::duration>(rest, std::chrono::milliseconds(1)));
    }
  }

  StandbyLimits limits_;
  GetReady getReady_;
  Now now_;
  std::shared_ptr<StandbyCounts> counts_;

  // Demand: the asks of the wave going on, and the largest waves since (each larger than any after it).
  std::deque<BootClock::time_point> wave_;
  std::deque<Peak> peaks_;
  std::optional<BootClock::time_point> lastAsk_;
  BootClock::time_point activeSince_{};  // the first ask after a quiet spell
  BootClock::duration window_ = limits_.wave;

  Trust trust_ = Trust::untried;
  size_t kept_ = kNoLimit;  // what the upstream keeps, once it closed some
  BootClock::duration pause_{};
  BootClock::time_point lastTrouble_{};
  BootClock::time_point calmUntil_{};

  bool closed_ = false;
  bool keeping_ = false;
  size_t making_ = 0;
  size_t owed_ = 0;  // standbys the latest ask wants that are not begun yet
  std::deque<Standby> ready_;
  asio::any_io_executor ex_;
  Event wake_;                  // the keeper's wait, cut short by tend
  std::shared_ptr<Event> stop_;  // set to stop what is being made
};

}  // namespace vh
