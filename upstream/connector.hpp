#pragma once
// The Connector: turns "host:port" into a stream through the upstream proxy. It owns what dialing
// learns and uses across connections: the upstream hosts' addresses, whether each upstream takes
// pipelined bytes (the ones that dropped them stay known for the process's life), the standby
// connections to the current upstream, the time limits and the resolver (tests replace the last
// two). One per helper, used on the one loop thread only.
#include <openssl/ssl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/boottime.hpp"
#include "upstream/upstream.hpp"

namespace vh {

struct UpstreamLimits {
  std::chrono::steady_clock::duration dial = std::chrono::seconds(15);         // per attempt; TLS handshake
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(20);    // SOCKS5 / CONNECT handshake
  std::chrono::steady_clock::duration cacheFresh = std::chrono::seconds(300);  // host cache entries
};

// Standby connections to the current upstream, held ready for the next tunnel. Ages are taken on
// a clock that counts sleep.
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

using ResolvedAddrs = std::expected<std::vector<asio::ip::address>, error_code>;
// Addresses of a name (IPv4 and IPv6) in the resolver's order. Completes by `until` at the
// latest, with timed_out when it ran out of time.
using HostResolver = std::function<Task<ResolvedAddrs>(std::string host, Deadline until)>;

Task<ResolvedAddrs> platformResolve(std::string host, Deadline until);

// Held by shared_ptr: a dial under way, its race included, keeps the connector alive.
class Connector : public std::enable_shared_from_this<Connector> {
 public:
  const UpstreamLimits& limits() const { return limits_; }
  void setLimits(const UpstreamLimits& l) { limits_ = l; }
  // An empty function brings the platform's resolver back.
  void setResolver(HostResolver r) { resolver_ = std::move(r); }

  void setStandbyLimits(const StandbyLimits& l) { standbyLimits_ = l; }
  // Tests: a clock that jumps, as one does across a sleep. Empty brings BootClock back.
  void setBootClock(std::function<BootClock::time_point()> now) { bootNow_ = std::move(now); }

  // The upstream the helper uses now; standbys are kept for it alone. A change closes them at
  // once and forgets what was learnt of its pipelining, but for the no-pipelining set.
  void setCurrent(std::optional<Upstream> u);
  // Closes every standby; none are made afterwards.
  void shutdown();
  size_t standbys() const { return pool_.size(); }
  const StandbyCounts& standbyCounts() const { return counts_; }

  // A connection through u to host:port, ready to relay, no deadline left on it. For the current
  // upstream a standby is taken when one is ready.
  Task<UpResult<ConnPtr>> dial(const Upstream& u, Deadline until, std::string host, int64_t port);
  // A connection to the upstream proxy itself (TLS for "https").
  Task<UpResult<ConnPtr>> dialProxy(const Upstream& u, Deadline until);

  // The upstream proxy's addresses as texts, IPv4 first: the host itself for an IP literal, else
  // through the host cache. Empty when the lookup found nothing; an error only when it failed and
  // nothing was cached.
  Task<std::expected<std::vector<std::string>, error_code>> resolveProxyHost(Deadline until, std::string host);
  void forgetProxyHost(const std::string& host);
  // Names the host cache holds at most.
  static constexpr size_t kMaxCachedHosts = 256;

  // Whether u's upstream is still believed to take pipelined SOCKS5 bytes (keyed by host and port).
  bool canPipeline(const Upstream& u) const;
  void noPipeline(const Upstream& u);

 private:
  // Whether the upstream takes pipelined SOCKS5 bytes, while it is not in the no-pipelining set.
  struct PipeVerdict {
    bool takes = false;
    bool finding = false;  // one handshake is finding out; the others wait for it
    std::vector<asio::steady_timer*> waiters;
  };
  using VerdictPtr = std::shared_ptr<PipeVerdict>;
  struct Race;
  struct Standby {
    ConnPtr conn;
    BootClock::time_point born;
  };

  struct CacheEntry {
    std::vector<std::string> ips;
    std::chrono::steady_clock::time_point at;
  };

  void evictOldestHost();
  Task<ResolvedAddrs> lookup(std::string host, Deadline until);
  Task<std::expected<tcp::socket, error_code>> connectByName(std::string host, uint16_t port, Deadline until);
  Task<std::expected<tcp::socket, error_code>> connectProxy(const Upstream& u, Deadline until);
  Task<UpResult<ConnPtr>> dialFresh(const Upstream& u, Deadline until, std::string host, int64_t port);
  Task<UpResult<ConnPtr>> socksHandshake(const Upstream& u, Deadline until, ConnPtr conn, std::string host,
                                         int64_t port);
  Task<UpResult<ConnPtr>> discover(const Upstream& u, Deadline until, ConnPtr conn, std::string host, int64_t port,
                                   VerdictPtr v);
  Task<UpResult<ConnPtr>> pipedSide(Upstream u, ConnPtr conn, VerdictPtr v, std::shared_ptr<Race> race);
  Task<UpResult<ConnPtr>> stepSide(Upstream u, Deadline until, std::string host, int64_t port,
                                   std::chrono::steady_clock::duration after, VerdictPtr v, std::shared_ptr<Race> race);
  // The verdict for u, once no handshake is finding it out; null when until passed first.
  Task<VerdictPtr> verdictFor(const Upstream& u, Deadline until);
  void settle(PipeVerdict& v, const Upstream& u, bool takes);
  static void wake(PipeVerdict& v);

  bool isCurrent(const Upstream& u) const { return current_ && *current_ == u; }
  BootClock::time_point bootNow() const { return bootNow_ ? bootNow_() : BootClock::now(); }
  void noteTunnel();
  void noteOutcome(const UpResult<ConnPtr>& r);
  size_t standbysWanted();
  ConnPtr takeStandby();
  void pruneStandbys();
  void closeStandbys();
  void stopStandbys();
  void keepStandbys(asio::any_io_executor ex);
  Task<void> fillStandbys(uint64_t gen, std::shared_ptr<asio::steady_timer> stop);
  Task<UpResult<ConnPtr>> prepareStandby(Upstream u, Deadline until);
  Task<UpResult<ConnPtr>> connectOnStandby(const Upstream& u, ConnPtr c, std::string_view host, int64_t port,
                                           bool& replied);
  SSL* clientSsl(const std::string& host);

  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  UpstreamLimits limits_;
  HostResolver resolver_;
  std::unordered_map<std::string, CacheEntry> hostCache_;
  std::unordered_set<std::string> noPipe_;
  std::unordered_map<std::string, VerdictPtr> verdicts_;

  StandbyLimits standbyLimits_;
  std::function<BootClock::time_point()> bootNow_;
  std::optional<Upstream> current_;
  bool works_ = false;    // a tunnel through the current upstream got an answer, and none failed since
  bool stopped_ = false;
  std::deque<BootClock::time_point> opens_;  // the latest tunnels' starts, at most standbyLimits_.most
  std::deque<Standby> pool_;
  uint64_t gen_ = 0;  // a filler of an older generation stops and closes what it made
  bool filling_ = false;
  asio::steady_timer* fillWake_ = nullptr;
  std::shared_ptr<asio::steady_timer> fillStop_;  // cancelled to stop the filler
  StandbyCounts counts_;
  // One client context, rebuilt when the trust store named by the environment changes; sessions
  // still open hold their own reference to the one replaced.
  std::unique_ptr<SSL_CTX, FreeCtx> tlsCtx_;
  std::string tlsCtxKey_;
};

}  // namespace vh
