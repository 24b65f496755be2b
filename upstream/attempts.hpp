#pragma once
// Reaching one of several addresses of the upstream proxy: connection attempts raced in order
// with a short delay between their starts (RFC 8305, section 5), what the dials taught about each
// upstream (the address that answered, the round trip), and the watch over a request written on a
// standby connection, whose path may have died while it waited.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/asio.hpp"
#include "upstream/upstream.hpp"

namespace vh {

using AttemptResult = std::expected<tcp::socket, error_code>;
// One connection attempt to one endpoint. Completes by `until` at the latest (timed_out then),
// and at once with operation_aborted when its coroutine's terminal cancellation is emitted.
// Empty: tcpConnectAttempt.
using ConnectAttempt = std::function<Task<AttemptResult>(tcp::endpoint, Deadline until)>;

// A TCP connect, bounded by until.
Task<AttemptResult> tcpConnectAttempt(tcp::endpoint to, Deadline until);

struct RaceWin {
  tcp::socket socket;
  size_t index = 0;                                 // the endpoint that won
  std::chrono::steady_clock::duration connectTime{};  // from its attempt's start to connected
};

// Attempts to connect to each endpoint in order, each started when the ones before it have
// neither connected nor failed within attemptDelay, or at once when one fails. The first to
// connect wins; every other attempt is cancelled and its socket closed before this returns.
// Bounded by until (the caller passes the earlier of its deadline and the dial limit). Fails with
// the error of the last attempt to fail, timed_out when until came first, operation_aborted when
// the caller cancelled it, host_not_found for an empty list.
Task<std::expected<RaceWin, error_code>> raceConnect(std::vector<tcp::endpoint> endpoints,
                                                     std::chrono::steady_clock::duration attemptDelay,
                                                     Deadline until, ConnectAttempt attempt);
// The same by TCP (tcpConnectAttempt).
Task<std::expected<RaceWin, error_code>> raceConnect(std::vector<tcp::endpoint> endpoints,
                                                     std::chrono::steady_clock::duration attemptDelay,
                                                     Deadline until);

// What dials taught about upstreams, by a key the caller picks (its host and port): the address
// that answered last, and a smoothed round trip (RFC 6298: the first sample as it is, then 7/8 of
// the old value and 1/8 of the new). Pure bookkeeping, no clock: the caller measures.
class PathMemory {
 public:
  using Duration = std::chrono::steady_clock::duration;

  static constexpr Duration kDefaultAttemptDelay = std::chrono::milliseconds(250);
  static constexpr Duration kMinAttemptDelay = std::chrono::milliseconds(100);
  static constexpr Duration kMaxAttemptDelay = std::chrono::seconds(2);
  static constexpr Duration kMinProbeWait = std::chrono::milliseconds(500);
  // Upstreams remembered at most; past it the least recently taught is forgotten.
  static constexpr size_t kMaxKeys = 64;

  // addrs in the order to try: the last winner first while it is among them, the rest as given.
  std::vector<asio::ip::address> order(const std::string& key, std::vector<asio::ip::address> addrs) const;
  // addr connected first; rtt is the round trip its connect showed, when it showed one.
  void won(const std::string& key, const asio::ip::address& addr, std::optional<Duration> rtt);
  // An attempt to addr failed: when it was the winner, the given order holds again.
  void failed(const std::string& key, const asio::ip::address& addr);
  // A round trip measured otherwise (a handshake's reply time).
  void sample(const std::string& key, Duration rtt);

  std::optional<Duration> srtt(const std::string& key) const;
  std::optional<asio::ip::address> winner(const std::string& key) const;
  // Between the starts of two attempts: 2 x the smoothed round trip within 100 ms..2 s, 250 ms
  // while none is known.
  Duration attemptDelay(const std::string& key) const;
  // How long a request on a standby may go unanswered before the path is in doubt: 2 x the smoothed
  // round trip, at least 500 ms, so that a delayed acknowledgement has come.
  Duration standbyProbeWait(const std::string& key) const;

  // The network changed: nothing learnt holds.
  void forget() { byKey_.clear(); }
  void forget(const std::string& key) { byKey_.erase(key); }
  size_t size() const { return byKey_.size(); }

 private:
  struct Learnt {
    std::optional<asio::ip::address> winner;
    std::optional<Duration> srtt;
    uint64_t touched = 0;
  };
  Learnt& entry(const std::string& key);
  const Learnt* find(const std::string& key) const;

  std::unordered_map<std::string, Learnt> byKey_;
  uint64_t tick_ = 0;
};

// What a request written on a standby connection met within the wait.
enum class ProbeVerdict {
  Replied,   // a read would find something: the reply began, or the connection ended
  Alive,     // nothing yet, but the upstream acknowledged the request (or the system cannot tell)
  DeadPath,  // nothing, and the request is still unacknowledged: the path is gone
};

// Waits at most `wait` for a read on c to find something (the reply to a request just written on
// it, which the caller then reads); when nothing came, tells whether the request was acknowledged.
Task<ProbeVerdict> probeStandby(Conn& c, std::chrono::steady_clock::duration wait);

}  // namespace vh
