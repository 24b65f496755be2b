// Racing connection attempts, the memory of what they taught, and the standby probe.
#include "upstream/attempts.hpp"

#include <algorithm>
#include <deque>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/event.hpp"
#include "stream/kernel.hpp"

namespace vh {

using Clock = std::chrono::steady_clock;

namespace {

// A lone address by TCP: the attempt and what a race would make of it, in one frame, which every
// dial to an upstream with one address holds while its connect is under way. It ends as a race
// would: a win, else a cancellation, a time-out at the deadline, or the failure.
Task<std::expected<RaceWin, error_code>> connectOne(tcp::endpoint to, Deadline until) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (Clock::now() >= until) co_return std::unexpected(asio::error::timed_out);
  const auto began = Clock::now();
  tcp::socket s(co_await asio::this_coro::executor);
  // The deadline cancels the connect from a timer's handler, which may run once this frame is
  // gone: it reaches the socket through a watch cleared on the way out. Lighter than racing the
  // connect against the timer, which takes two tasks and a group for every attempt.
  struct Watch {
    tcp::socket* s;
    bool fired = false;
  };
  auto watch = std::make_shared<Watch>(Watch{&s});
  asio::steady_timer t(s.get_executor(), until);
  t.async_wait([watch](error_code ec) {
    if (ec || !watch->s) return;
    watch->fired = true;
    error_code ignored;
    watch->s->cancel(ignored);
  });
  auto [ec] = co_await s.async_connect(to, asTuple);
  watch->s = nullptr;
  t.cancel();
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  if (!ec) co_return RaceWin{std::move(s), 0, Clock::now() - began};
  if (cancelled) co_return std::unexpected(asio::error::operation_aborted);
  if (watch->fired || Clock::now() >= until) co_return std::unexpected(asio::error::timed_out);
  co_return std::unexpected(ec);
}

}  // namespace

Task<AttemptResult> tcpConnectAttempt(tcp::endpoint to, Deadline until) {
  auto won = co_await connectOne(to, until);
  if (!won) co_return std::unexpected(won.error());
  co_return std::move(won->socket);
}

namespace {

// Shared by the race and its attempts; everything on the one loop.
struct RaceState {
  explicit RaceState(asio::any_io_executor ex) : wake(ex) {}
  Event wake;  // notified whenever an attempt ends
  std::deque<asio::cancellation_signal> stops;
  size_t running = 0;
  bool decided = false;
  std::optional<RaceWin> win;
  error_code lastError;
  bool failedSinceStart = false;  // an attempt failed since the last one started
};

Task<void> runAttempt(std::shared_ptr<RaceState> st, std::shared_ptr<ConnectAttempt> attempt, tcp::endpoint to,
                      size_t index, Deadline until) {
  // Cancelled, it goes on to its own end (its socket closed) instead of throwing at its next step.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto began = Clock::now();
  auto r = co_await (*attempt)(to, until);
  if (r && !st->decided) {
    st->decided = true;
    st->win.emplace(RaceWin{std::move(*r), index, Clock::now() - began});
  } else if (!r) {
    st->lastError = r.error();
    st->failedSinceStart = true;
  }
  // A socket that connected after another won closes here.
}

// One address has nothing to race: its attempt runs in place, without the race's own task and
// state (a burst of dials to an upstream with one address holds that much less at its peak). It
// ends as a race would: a win, else a cancellation, a time-out at the deadline, or the failure.
Task<std::expected<RaceWin, error_code>> connectAlone(tcp::endpoint to, Deadline until, ConnectAttempt attempt) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto began = Clock::now();
  auto r = co_await attempt(to, until);
  const bool cancelled =
      (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (cancelled) co_await asio::this_coro::reset_cancellation_state();
  if (r) co_return RaceWin{std::move(*r), 0, Clock::now() - began};
  if (cancelled) co_return std::unexpected(asio::error::operation_aborted);
  if (Clock::now() >= until) co_return std::unexpected(asio::error::timed_out);
  co_return std::unexpected(r.error());
}

// Two addresses or more, or none.
Task<std::expected<RaceWin, error_code>> raceMany(std::vector<tcp::endpoint> endpoints, Clock::duration attemptDelay,
                                                  Deadline until, ConnectAttempt attempt) {
  if (endpoints.empty()) co_return std::unexpected(asio::error::host_not_found);
  if (!attempt) attempt = tcpConnectAttempt;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<RaceState>(ex);
  auto fn = std::make_shared<ConnectAttempt>(std::move(attempt));
  size_t next = 0;
  auto nextAt = Clock::now();
  bool callerCancelled = false;

  while (!st->win) {
    const auto now = Clock::now();
    if (now >= until) break;
    if (next < endpoints.size() && (now >= nextAt || st->failedSinceStart || st->running == 0)) {
      st->failedSinceStart = false;
      nextAt = now + attemptDelay;
      ++st->running;
      auto& stop = st->stops.emplace_back();
      asio::co_spawn(ex, runAttempt(st, fn, endpoints[next], next, until),
                     asio::bind_cancellation_slot(stop.slot(), [st](std::exception_ptr) {
                       --st->running;
                       st->wake.notify();
                     }));
      ++next;
      continue;
    }
    if (next >= endpoints.size() && st->running == 0) break;
    co_await st->wake.wait(next < endpoints.size() ? std::min(until, nextAt) : until);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      callerCancelled = true;
      break;
    }
  }

  // Whatever ended the race, no attempt outlives it.
  st->decided = true;
  for (auto& stop : st->stops) stop.emit(asio::cancellation_type::terminal);
  if (callerCancelled) co_await asio::this_coro::reset_cancellation_state();
  while (st->running > 0) co_await st->wake.wait();

  if (st->win) co_return std::move(*st->win);
  if (callerCancelled) co_return std::unexpected(asio::error::operation_aborted);
  if (Clock::now() >= until || !st->lastError) co_return std::unexpected(asio::error::timed_out);
  co_return std::unexpected(st->lastError);
}

}  // namespace

// Not a coroutine itself: the lone attempt's frame is all a dial to one address holds.
Task<std::expected<RaceWin, error_code>> raceConnect(std::vector<tcp::endpoint> endpoints,
                                                     Clock::duration attemptDelay, Deadline until,
                                                     ConnectAttempt attempt) {
  if (endpoints.size() == 1 && !attempt) return connectOne(endpoints[0], until);
  if (endpoints.size() == 1) return connectAlone(endpoints[0], until, std::move(attempt));
  return raceMany(std::move(endpoints), attemptDelay, until, std::move(attempt));
}

Task<std::expected<RaceWin, error_code>> raceConnect(std::vector<tcp::endpoint> endpoints,
                                                     Clock::duration attemptDelay, Deadline until) {
  if (endpoints.size() == 1) return connectOne(endpoints[0], until);
  return raceMany(std::move(endpoints), attemptDelay, until, tcpConnectAttempt);
}

// --- what the dials taught ---

PathMemory::Learnt& PathMemory::entry(const std::string& key) {
  auto it = byKey_.find(key);
  if (it == byKey_.end()) {
    if (byKey_.size() >= kMaxKeys) {
      auto oldest = std::min_element(byKey_.begin(), byKey_.end(),
                                     [](const auto& a, const auto& b) { return a.second.touched < b.second.touched; });
      byKey_.erase(oldest);
    }
    it = byKey_.emplace(key, Learnt{}).first;
  }
  it->second.touched = ++tick_;
  return it->second;
}

const PathMemory::Learnt* PathMemory::find(const std::string& key) const {
  auto it = byKey_.find(key);
  return it == byKey_.end() ? nullptr : &it->second;
}

std::vector<asio::ip::address> PathMemory::order(const std::string& key, std::vector<asio::ip::address> addrs) const {
  const Learnt* l = find(key);
  if (!l || !l->winner) return addrs;
  auto it = std::find(addrs.begin(), addrs.end(), *l->winner);
  if (it != addrs.end()) std::rotate(addrs.begin(), it, it + 1);
  return addrs;
}

void PathMemory::won(const std::string& key, const asio::ip::address& addr, std::optional<Duration> rtt) {
  entry(key).winner = addr;
  if (rtt) sample(key, *rtt);
}

void PathMemory::failed(const std::string& key, const asio::ip::address& addr) {
  auto it = byKey_.find(key);
  if (it != byKey_.end() && it->second.winner == addr) it->second.winner.reset();
}

void PathMemory::sample(const std::string& key, Duration rtt) {
  if (rtt < Duration::zero()) return;
  Learnt& l = entry(key);
  l.srtt = l.srtt ? *l.srtt - *l.srtt / 8 + rtt / 8 : rtt;
}

std::optional<PathMemory::Duration> PathMemory::srtt(const std::string& key) const {
  const Learnt* l = find(key);
  return l ? l->srtt : std::nullopt;
}

std::optional<asio::ip::address> PathMemory::winner(const std::string& key) const {
  const Learnt* l = find(key);
  return l ? l->winner : std::nullopt;
}

PathMemory::Duration PathMemory::attemptDelay(const std::string& key) const {
  auto s = srtt(key);
  if (!s) return kDefaultAttemptDelay;
  return std::clamp<Duration>(2 * *s, kMinAttemptDelay, kMaxAttemptDelay);
}

PathMemory::Duration PathMemory::standbyProbeWait(const std::string& key) const {
  auto s = srtt(key);
  return s ? std::max<Duration>(2 * *s, kMinProbeWait) : kMinProbeWait;
}

// --- the standby probe ---

Task<ProbeVerdict> probeStandby(Conn& c, Clock::duration wait) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(c.executor(), wait);
  auto first = co_await (c.waitReadable() || t.async_wait(asTuple));
  if (first.index() == 0) co_return ProbeVerdict::Replied;
  if (auto [ec] = std::get<1>(first); ec) co_return ProbeVerdict::Alive;  // stopped: the dial is done
  auto unacked = unackedBytes(c.socket().native_handle());
  co_return unacked && *unacked > 0 ? ProbeVerdict::DeadPath : ProbeVerdict::Alive;
}

}  // namespace vh
