#pragma once
// The Connector: turns "host:port" into a stream through the upstream proxy, and keeps the order
// of a dial: a ready standby first, else the proxy's addresses, TLS for "https", then the
// handshake of the upstream's kind; for SOCKS5 pipelined once the upstream is known to take it.
// It owns what dialing learns across connections (addresses, round trips, pipelining verdicts),
// the standby pool of the current upstream, the time limits and the resolver (tests replace the
// last two). One per helper, used on the one loop thread only.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/boottime.hpp"
#include "instance/platform.hpp"
#include "upstream/dialburst.hpp"
#include "upstream/pipelining.hpp"
#include "upstream/proxyaddrs.hpp"
#include "upstream/standbypool.hpp"
#include "upstream/tlsclient.hpp"
#include "upstream/upstream.hpp"

namespace vh {

struct UpstreamLimits {
  std::chrono::steady_clock::duration dial = std::chrono::seconds(15);         // reaching the proxy; TLS handshake
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(20);    // SOCKS5 / CONNECT handshake
  std::chrono::steady_clock::duration cacheFresh = std::chrono::seconds(300);  // host cache entries
};

// Held by shared_ptr: a dial under way, its race included, keeps the connector alive.
class Connector : public std::enable_shared_from_this<Connector> {
 public:
  const UpstreamLimits& limits() const { return limits_; }
  void setLimits(const UpstreamLimits& l);
  // An empty function brings the platform's resolver back.
  void setResolver(HostResolver r) { addrs_.setResolver(std::move(r)); }

  void setStandbyLimits(const StandbyLimits& l);
  // Tests: a clock that jumps, as one does across a sleep. Empty brings BootClock back.
  void setBootClock(std::function<BootClock::time_point()> now) { bootNow_ = std::move(now); }

  // The upstream the helper uses now; standbys are kept for it alone. A change closes them at
  // once and forgets what was learnt of its pipelining, but for the no-pipelining set.
  void setCurrent(std::optional<Upstream> u);
  // Closes every standby; none are made afterwards.
  void shutdown();
  // The machine's addresses or default route changed: the standbys' path may be gone, so every
  // one is closed (new ones come once a tunnel gets through again), and the upstreams' cached
  // addresses, winning addresses and round trips are forgotten.
  void networkChanged();
  size_t standbys() const { return pool_ ? pool_->size() : 0; }
  // Standbys being made now.
  size_t standbysMaking() const { return pool_ ? pool_->making() : 0; }
  const StandbyCounts& standbyCounts() const { return *counts_; }

  // A connection through u to host:port, ready to relay, no deadline left on it; by until at the
  // latest. For the current upstream a standby is taken when one is ready.
  Task<UpResult<ConnPtr>> dial(const Upstream& u, Deadline until, std::string host, int64_t port);
  // A connection to the upstream proxy itself (TLS for "https").
  Task<UpResult<ConnPtr>> dialProxy(const Upstream& u, Deadline until);
  // The user's check of u: one fresh connection through the kind's "get ready" step
  // (TCP; TLS with the certificate checked for "https"; the SOCKS5 greeting and login), closed at
  // once; the time it took. No standby is used or made, and no destination is named.
  Task<UpResult<std::chrono::milliseconds>> check(const Upstream& u, Deadline until);

  // A name looked up through the host cache (ProxyAddresses::resolve), as the UDP relay looks up
  // the relay address the upstream names.
  Task<std::expected<std::vector<std::string>, error_code>> resolveProxyHost(Deadline until, std::string host) {
    return addrs_.resolve(until, std::move(host));
  }
  // What dials taught of each upstream's addresses and round trip.
  const PathMemory& paths() { return addrs_.paths(); }

  // Whether u's upstream is still believed to take pipelined SOCKS5 bytes (keyed by host and port).
  bool canPipeline(const Upstream& u) const { return verdicts_.mayPipeline(u.addr()); }

  // Tunnels and standbys being dialled; at the end of a burst the allocator gives back what it held.
  const DialBurst& dialBurst() const { return burst_; }

 private:
  using Pool = StandbyPool<Conn>;
  // Why a request on a standby gave the tunnel no result: nothing of the browser's reached the
  // upstream, and the tunnel is dialled afresh.
  enum class StandbyMiss {
    unheard,   // the upstream closed the standby as the request went out
    deadPath,  // the standbys' path is gone: the others are no better
  };
  // The tunnel's result, or why there is none.
  using StandbyTry = std::expected<UpResult<ConnPtr>, StandbyMiss>;

  // The kind's "get ready" step: the proxy reached, and for SOCKS5 the greeting and login done.
  Task<UpResult<ConnPtr>> getReady(const Upstream& u, Deadline until);
  // The kind's "ask for the destination" step, on a connection that is ready.
  Task<UpResult<ConnPtr>> askFor(const Upstream& u, ConnPtr c, std::string_view host, int64_t port);
  // The same step in its two halves, for the watch between them on a standby.
  static Task<std::expected<void, UpstreamError>> sendAsk(const Upstream& u, Conn& c, std::string_view host,
                                                          int64_t port);
  static Task<UpResult<ConnPtr>> askReply(const Upstream& u, ConnPtr c);
  static Task<UpResult<ConnPtr>> socksAsked(ConnPtr c);
  Task<UpResult<ConnPtr>> dialFresh(const Upstream& u, Deadline until, std::string host, int64_t port);
  // The proxy reached, with TLS for "https".
  Task<UpResult<ConnPtr>> dialProxyTcp(const Upstream& u, Deadline until);
  Task<UpResult<ConnPtr>> dialProxyTls(const Upstream& u, Deadline until);
  // SOCKS5 on a connection that has only reached the proxy: pipelined, or step by step.
  Task<UpResult<ConnPtr>> socksOnFresh(const Upstream& u, ConnPtr conn, Deadline until, std::string_view host,
                                       int64_t port);
  // The SOCKS5 request on a connection past greeting and login.
  static Task<UpResult<ConnPtr>> socksAsk(ConnPtr c, std::string_view host, int64_t port);
  // Step by step on a connection that has only reached the proxy.
  Task<UpResult<ConnPtr>> socksStepOn(const Upstream& u, ConnPtr conn, std::string_view host, int64_t port);
  // On an upstream believed to take pipelined bytes.
  Task<UpResult<ConnPtr>> socksPipelinedOn(const Upstream& u, ConnPtr conn, Deadline until, std::string_view host,
                                           int64_t port);
  // The handshake that finds out whether the upstream takes pipelined bytes, holding the lease.
  Task<UpResult<ConnPtr>> socksFindingOut(const Upstream& u, ConnPtr conn, Deadline until, std::string_view host,
                                          int64_t port, PipeliningVerdicts::Lease lease);
  // After a pipelined handshake failed as "pipeline": conn closed, a new one step by step.
  Task<UpResult<ConnPtr>> socksAgainStepByStep(const Upstream& u, ConnPtr conn, Deadline until, std::string_view host,
                                               int64_t port);
  Task<StandbyTry> askOnStandby(const Upstream& u, ConnPtr c, std::string host, int64_t port, Deadline until);
  // Whether a request on c that heard nothing back never reached the upstream.
  static bool neverHadIt(Conn& c, Deadline until);
  // The same steps for a coroutine that may outlive the dial that started it.
  static Task<UpResult<ConnPtr>> reachAgain(std::weak_ptr<Connector> self, Upstream u, Deadline until);
  static Task<UpResult<ConnPtr>> readyStandby(std::weak_ptr<Connector> self, Upstream u);

  bool isCurrent(const Upstream& u) const { return current_ && *current_ == u; }
  BootClock::time_point bootNow() const { return bootNow_ ? bootNow_() : BootClock::now(); }
  // u's round trip as dials measured it, zero while none did.
  BootClock::duration roundTrip(const Upstream& u);
  std::shared_ptr<Pool> poolFor(asio::any_io_executor ex);
  void replacePool();
  static void noteOutcome(Pool& pool, const UpResult<ConnPtr>& r);

  UpstreamLimits limits_;
  DialBurst burst_{releaseFreeMemory};
  ProxyAddresses addrs_;
  TlsClient tls_;
  PipeliningVerdicts verdicts_;

  StandbyLimits standbyLimits_;
  std::function<BootClock::time_point()> bootNow_;
  std::optional<Upstream> current_;
  bool stopped_ = false;
  std::shared_ptr<Pool> pool_;  // the current upstream's, once a dial made it
  std::shared_ptr<StandbyCounts> counts_ = std::make_shared<StandbyCounts>();
};

}  // namespace vh
