#pragma once
// The upstream proxy's addresses: the host cache, and the TCP connection to one of them. The
// addresses are tried in order, IPv4 first, each attempt started when the ones before it have
// neither connected nor failed within the attempt delay (raceConnect); the address that answered
// is tried first next time (PathMemory).
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "upstream/attempts.hpp"
#include "upstream/upstream.hpp"

namespace vh {

using ResolvedAddrs = std::expected<std::vector<asio::ip::address>, error_code>;
// Addresses of a name (IPv4 and IPv6) in the resolver's order. Completes by `until` at the
// latest, with timed_out when it ran out of time.
using HostResolver = std::function<Task<ResolvedAddrs>(std::string host, Deadline until)>;

Task<ResolvedAddrs> platformResolve(std::string host, Deadline until);

class ProxyAddresses {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // An empty function brings the platform's resolver back.
  void setResolver(HostResolver r) { resolver_ = std::move(r); }
  // How long a race over the addresses may take, and how long a cached lookup holds.
  void setLimits(Duration attemptLimit, Duration cacheFresh) {
    attemptLimit_ = attemptLimit;
    cacheFresh_ = cacheFresh;
  }

  // The proxy's addresses as texts, IPv4 first: the host itself for an IP literal, else through
  // the host cache, whose entries are looked up again once older than the cache limit. Empty when
  // the lookup found nothing; an error only when it failed and nothing was cached.
  Task<std::expected<std::vector<std::string>, error_code>> resolve(Deadline until, std::string host);
  void forget(const std::string& host) { cache_.erase(host); }
  // Names the cache holds at most.
  static constexpr size_t kMaxCachedHosts = 256;

  // A TCP connection to host:port, by until at the latest. The known addresses are raced, the
  // race bounded by the attempt limit; when all fail, the name is looked up afresh once and its
  // addresses raced again. Cancelled, it returns at once with operation_aborted, having forgotten
  // nothing: a race given up on says nothing of the addresses.
  Task<std::expected<tcp::socket, error_code>> connect(std::string host, uint16_t port, Deadline until);

  // What the dials taught, by host and port (joinHostPort).
  PathMemory& paths() { return paths_; }
  // The machine moved to another network: the names' addresses there may differ (a resolver of
  // its own), and what the old paths taught no longer holds.
  void forgetNetwork() {
    cache_.clear();
    paths_.forget();
  }

 private:
  struct CacheEntry {
    std::vector<std::string> ips;
    std::chrono::steady_clock::time_point at;
  };

  // A race over addresses: the order tried, the endpoints, what the last winner was.
  struct RacePlan {
    std::vector<asio::ip::address> addrs;
    std::vector<tcp::endpoint> endpoints;
    std::optional<asio::ip::address> lastWinner;
    Duration attemptDelay{};
  };
  RacePlan plan(const std::string& key, std::vector<asio::ip::address> addrs, uint16_t port) const;
  // What the race taught, recorded; its socket.
  std::expected<tcp::socket, error_code> learn(const std::string& key, const RacePlan& p,
                                               std::expected<RaceWin, error_code> won);

  Task<ResolvedAddrs> lookup(std::string host, Deadline until);
  void evictOldest();
  Task<std::expected<tcp::socket, error_code>> race(const std::string& key, std::vector<asio::ip::address> addrs,
                                                    uint16_t port, Deadline until);
  Task<std::expected<tcp::socket, error_code>> connectAfresh(std::string host, uint16_t port, Deadline until);

  HostResolver resolver_;
  Duration attemptLimit_ = std::chrono::seconds(15);
  Duration cacheFresh_ = std::chrono::seconds(300);
  std::unordered_map<std::string, CacheEntry> cache_;
  PathMemory paths_;
};

}  // namespace vh
