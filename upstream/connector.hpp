#pragma once
// The Connector: turns "host:port" into a stream through the upstream proxy. It owns what dialing
// learns and uses across connections: the upstream hosts' addresses, the upstreams that dropped
// pipelined bytes, the time limits and the resolver (tests replace the last two). One per helper,
// used on the one loop thread only.
#include <openssl/ssl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "upstream/upstream.hpp"

namespace vh {

struct UpstreamLimits {
  std::chrono::steady_clock::duration dial = std::chrono::seconds(15);         // per attempt; TLS handshake
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(20);    // SOCKS5 / CONNECT handshake
  std::chrono::steady_clock::duration cacheFresh = std::chrono::seconds(300);  // host cache entries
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

  // A connection through u to host:port, ready to relay, no deadline left on it.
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
  struct CacheEntry {
    std::vector<std::string> ips;
    std::chrono::steady_clock::time_point at;
  };

  void evictOldestHost();
  Task<ResolvedAddrs> lookup(std::string host, Deadline until);
  Task<std::expected<tcp::socket, error_code>> connectByName(std::string host, uint16_t port, Deadline until);
  Task<std::expected<tcp::socket, error_code>> connectProxy(const Upstream& u, Deadline until);
  Task<UpResult<ConnPtr>> dialPipelined(const Upstream& u, Deadline until, ConnPtr conn, std::string host,
                                        int64_t port);
  Task<UpResult<ConnPtr>> raceRest(const Upstream& u, Deadline until, ConnPtr conn, std::string host, int64_t port,
                                   std::chrono::steady_clock::duration rtt);
  SSL* clientSsl(const std::string& host);

  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };

  UpstreamLimits limits_;
  HostResolver resolver_;
  std::unordered_map<std::string, CacheEntry> hostCache_;
  std::unordered_set<std::string> noPipe_;
  // One client context, rebuilt when the trust store named by the environment changes; sessions
  // still open hold their own reference to the one replaced.
  std::unique_ptr<SSL_CTX, FreeCtx> tlsCtx_;
  std::string tlsCtxKey_;
};

}  // namespace vh
