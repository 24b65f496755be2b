// The host cache and the raced connection to the upstream proxy's addresses.
#include "upstream/proxyaddrs.hpp"

#include <memory>

#include "common/event.hpp"
#include "stream/kernel.hpp"
#include "upstream/iplit.hpp"

namespace vh {

using Clock = std::chrono::steady_clock;

Task<ResolvedAddrs> platformResolve(std::string host, Deadline until) {
  auto ex = co_await asio::this_coro::executor;
  // getaddrinfo cannot be interrupted: the lookup runs on, and we stop waiting at `until`.
  struct Pending {
    explicit Pending(asio::any_io_executor e) : done(e), res(e) {}
    Event done;  // set when the lookup has finished
    tcp::resolver res;
    error_code ec;
    std::vector<asio::ip::address> addrs;
  };
  auto p = std::make_shared<Pending>(ex);
  p->res.async_resolve(host, "0", tcp::resolver::numeric_service,
                       [p](error_code ec, tcp::resolver::results_type results) {
                         p->ec = ec;
                         for (const auto& e : results) p->addrs.push_back(e.endpoint().address());
                         p->done.set();
                       });
  const Woken woken = co_await p->done.wait(until);
  if (woken != Woken::notified) {
    p->res.cancel();
    const error_code ec = woken == Woken::timedOut ? asio::error::timed_out : asio::error::operation_aborted;
    co_return std::unexpected(ec);
  }
  if (p->ec) co_return std::unexpected(p->ec);
  co_return std::move(p->addrs);
}

Task<ResolvedAddrs> ProxyAddresses::lookup(std::string host, Deadline until) {
  if (resolver_) co_return co_await resolver_(std::move(host), until);
  co_return co_await platformResolve(std::move(host), until);
}

namespace {

// IPv4 first (an IPv4-mapped IPv6 address counts as IPv4), the resolver's order within each.
std::vector<std::string> v4First(const std::vector<asio::ip::address>& found) {
  std::vector<std::string> v4, v6;
  for (const auto& a : found) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      v4.push_back(ipv4Text(b.data()));
    } else {
      auto b = a.to_v6().to_bytes();
      (a.to_v6().is_v4_mapped() ? v4 : v6).push_back(ipv6Text(b.data()));
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

std::vector<asio::ip::address> toAddresses(const std::vector<std::string>& texts) {
  std::vector<asio::ip::address> out;
  for (const auto& t : texts) {
    auto ip = parseIpLiteral(t);
    if (!ip) continue;
    if (ip->isV4Like())
      out.emplace_back(asio::ip::address_v4(ip->v4Bytes()));
    else
      out.emplace_back(asio::ip::address_v6(ip->b));
  }
  return out;
}

}  // namespace

Task<std::expected<std::vector<std::string>, error_code>> ProxyAddresses::resolve(Deadline until, std::string host) {
  if (parseIpLiteral(host)) co_return std::vector<std::string>{host};
  std::optional<CacheEntry> entry;
  if (auto it = cache_.find(host); it != cache_.end()) entry = it->second;
  if (entry && Clock::now() - entry->at < cacheFresh_) co_return entry->ips;

  auto found = co_await lookup(host, until);
  if (!found || found->empty()) {
    if (entry) co_return entry->ips;
    if (!found) co_return std::unexpected(found.error());
    co_return std::vector<std::string>{};
  }
  auto ips = v4First(*found);
  if (!entry && cache_.size() >= kMaxCachedHosts) evictOldest();
  cache_[host] = CacheEntry{ips, Clock::now()};
  co_return ips;
}

// The upstream names its UDP relays too, so the names are not all the user's: the cache keeps
// the most recently looked-up ones.
void ProxyAddresses::evictOldest() {
  auto oldest = cache_.begin();
  for (auto it = cache_.begin(); it != cache_.end(); ++it)
    if (it->second.at < oldest->second.at) oldest = it;
  if (oldest != cache_.end()) cache_.erase(oldest);
}

ProxyAddresses::RacePlan ProxyAddresses::plan(const std::string& key, std::vector<asio::ip::address> addrs,
                                              uint16_t port) const {
  RacePlan p;
  p.lastWinner = paths_.winner(key);
  p.addrs = paths_.order(key, std::move(addrs));
  p.endpoints.reserve(p.addrs.size());
  for (const auto& a : p.addrs) p.endpoints.emplace_back(a, port);
  p.attemptDelay = paths_.attemptDelay(key);
  return p;
}

std::expected<tcp::socket, error_code> ProxyAddresses::learn(const std::string& key, const RacePlan& p,
                                                             std::expected<RaceWin, error_code> won) {
  if (!won) {
    if (p.lastWinner && won.error() != asio::error::operation_aborted) paths_.failed(key, *p.lastWinner);
    return std::unexpected(won.error());
  }
  const auto measured = std::chrono::duration_cast<std::chrono::microseconds>(won->connectTime);
  paths_.won(key, p.addrs[won->index], connectRoundTrip(won->socket.native_handle(), measured));
  return std::move(won->socket);
}

Task<std::expected<tcp::socket, error_code>> ProxyAddresses::race(const std::string& key,
                                                                  std::vector<asio::ip::address> addrs, uint16_t port,
                                                                  Deadline until) {
  if (addrs.empty()) co_return std::unexpected(asio::error::host_not_found);
  auto p = plan(key, std::move(addrs), port);
  auto won = co_await raceConnect(std::move(p.endpoints), p.attemptDelay, until);
  co_return learn(key, p, std::move(won));
}

// The race is run here, not in race's frame: every dial of a burst holds this one while its
// connect is under way.
Task<std::expected<tcp::socket, error_code>> ProxyAddresses::connect(std::string host, uint16_t port,
                                                                     Deadline until) {
  RacePlan p;
  {
    auto found = co_await resolve(until, host);
    if (!found) co_return std::unexpected(found.error());
    p = plan(joinHostPort(host, port), toAddresses(*found), port);
  }
  bool again = !parseIpLiteral(host);
  if (!p.endpoints.empty()) {
    auto won = co_await raceConnect(std::move(p.endpoints), p.attemptDelay, earlier(until, attemptLimit_));
    // raceConnect has reset the cancellation state for its own cleanup: nothing after it could be
    // stopped, so a cancelled race ends the connect here.
    if (won || won.error() == asio::error::operation_aborted) again = false;
    if (!again) co_return learn(joinHostPort(host, port), p, std::move(won));
    learn(joinHostPort(host, port), p, std::move(won));  // what the failed race taught
  } else if (!again) {
    co_return std::unexpected(asio::error::host_not_found);
  }
  co_return co_await connectAfresh(std::move(host), port, until);
}

// Every cached address failed: the name once more, looked up afresh. A coroutine of its own, so
// that the common connect's frame does not carry what only this needs.
Task<std::expected<tcp::socket, error_code>> ProxyAddresses::connectAfresh(std::string host, uint16_t port,
                                                                           Deadline until) {
  forget(host);
  const auto end = earlier(until, attemptLimit_);
  auto fresh = co_await lookup(host, end);
  if (!fresh) co_return std::unexpected(fresh.error());
  co_return co_await race(joinHostPort(host, port), toAddresses(v4First(*fresh)), port, end);
}

}  // namespace vh
