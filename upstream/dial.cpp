// Reaching the upstream proxy: host cache, TCP attempts, TLS, and the choice of handshake.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 pairs asio's coroutine frame allocator with the wrong operator delete in its analysis.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/files.hpp"
#include "upstream/iplit.hpp"
#include "upstream/seams.hpp"
#include "upstream/socks.hpp"
#include "upstream/tls.hpp"

namespace vh {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKeepAliveSec = 30;

const UpstreamError errUnreachable{"unreachable", "cannot reach upstream proxy"};
const UpstreamError errTimeout{"timeout", "upstream proxy did not answer"};
const UpstreamError errTls{"protocol", "TLS handshake with upstream proxy failed"};

// Test knobs; read at every dial.
std::mutex seamMu;
UpstreamLimits limits;
HostResolver resolver;

struct dnsEntry {
  std::vector<std::string> ips;
  Clock::time_point at;
};
std::mutex cacheMu;
std::unordered_map<std::string, dnsEntry> hostCache;

std::mutex noPipeMu;
std::unordered_set<std::string> noPipeSet;

Task<ResolvedAddrs> lookup(std::string host, Deadline until) {
  HostResolver r;
  {
    std::lock_guard lk(seamMu);
    r = resolver;
  }
  if (r) co_return co_await r(std::move(host), until);
  co_return co_await platformResolve(std::move(host), until);
}

asio::ip::address toAddress(const IpBytes& ip) {
  if (ip.isV4Like()) return asio::ip::address_v4(ip.v4Bytes());
  return asio::ip::address_v6(ip.b);
}

// A time-out of our own, of the context, of the kernel or of the resolver.
bool isTimeout(const error_code& ec) {
  return ec == asio::error::timed_out || ec == asio::error::host_not_found_try_again;
}

Task<std::expected<tcp::socket, error_code>> connectOnce(asio::any_io_executor ex, asio::ip::address a,
                                                         uint16_t port, Clock::time_point until) {
  if (Clock::now() >= until) co_return std::unexpected(asio::error::timed_out);
  tcp::socket s(ex);
  asio::steady_timer t(ex, until);
  auto r = co_await (s.async_connect(tcp::endpoint(a, port), asTuple) || t.async_wait(asTuple));
  if (r.index() == 1) co_return std::unexpected(asio::error::timed_out);
  auto [ec] = std::get<0>(r);
  if (ec) co_return std::unexpected(ec);
  co_return std::move(s);
}

// The one attempt by name after every cached address failed: a fresh lookup, then its addresses
// in order, sharing the attempt's time fairly among those still to try.
Task<std::expected<tcp::socket, error_code>> connectByName(asio::any_io_executor ex, std::string host,
                                                           uint16_t port, Clock::time_point until) {
  auto addrs = co_await lookup(host, until);
  if (!addrs) co_return std::unexpected(addrs.error());
  if (addrs->empty()) co_return std::unexpected(asio::error::host_not_found);
  error_code last;
  for (size_t i = 0; i < addrs->size(); ++i) {
    auto now = Clock::now();
    if (now >= until) co_return std::unexpected(asio::error::timed_out);
    auto share = (until - now) / static_cast<long>(addrs->size() - i);
    auto attemptEnd = std::min(until, now + std::max<Clock::duration>(share, std::chrono::seconds(2)));
    auto s = co_await connectOnce(ex, (*addrs)[i], port, attemptEnd);
    if (s) co_return std::move(*s);
    last = s.error();
  }
  co_return std::unexpected(last);
}

void tuneSocket(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  s.set_option(asio::socket_base::keep_alive(true), ignored);
  int fd = s.native_handle();
  int secs = kKeepAliveSec;
#ifdef TCP_KEEPIDLE
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
#elif defined(TCP_KEEPALIVE)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &secs, sizeof secs);
#endif
#ifdef TCP_KEEPINTVL
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
#endif
}

// One client context, rebuilt when the trust store named by the environment changes. The
// session is made under the lock, so a context being replaced is never used after its release.
SSL* newClientSession() {
  static std::mutex mu;
  static SSL_CTX* ctx = nullptr;
  static std::string key;
  std::string k = env("SSL_CERT_FILE") + '\n' + env("SSL_CERT_DIR");
  std::lock_guard lk(mu);
  if (!ctx || k != key) {
    SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
    if (!fresh) return nullptr;
    SSL_CTX_set_min_proto_version(fresh, TLS1_2_VERSION);
    SSL_CTX_set_verify(fresh, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(fresh);
    ERR_clear_error();
    if (ctx) SSL_CTX_free(ctx);  // sessions still open hold their own reference
    ctx = fresh;
    key = k;
  }
  return SSL_new(ctx);
}

SSL* clientSsl(const std::string& host) {
  SSL* ssl = newClientSession();
  if (!ssl) return nullptr;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (parseIpLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

Clock::duration left(Clock::time_point until) { return std::max(until - Clock::now(), Clock::duration::zero()); }

// A proxy that takes pipelined bytes sends the replies behind its method reply at once (the login
// check is all that lies between them); one that dropped them never sends them. Past this bound a
// step-by-step handshake races on a second connection. Without a login the next reply waits for
// the target's connection, hence the longer floor.
constexpr auto kRaceFloorLogin = std::chrono::milliseconds(250);
constexpr auto kRaceFloorNoLogin = std::chrono::milliseconds(1000);
constexpr int kRaceRoundTrips = 4;

// The step-by-step attempt racing a pipelined one; shared by both, on the one executor.
struct StepRace {
  explicit StepRace(asio::any_io_executor ex) : start(ex), done(ex) {
    done.expires_at(Clock::time_point::max());
  }
  asio::steady_timer start;  // fires when the pipelined replies are late
  asio::steady_timer done;   // cancelled once the step-by-step attempt has an outcome
  ConnPtr first;             // the pipelined connection, closed when step by step wins
  ConnPtr second;            // the step-by-step connection while its handshake runs
  bool started = false;
  bool over = false;      // the pipelined side has decided: the other side only cleans up
  bool finished = false;  // the step-by-step side has an outcome...
  bool answered = false;  // ...and it came from the proxy (not a failed dial)
  std::optional<UpResult<ConnPtr>> result;
};

Task<void> stepByStep(std::shared_ptr<StepRace> race, Upstream u, Deadline ctx, std::string host, int64_t port) {
  auto dialed = co_await u.dialProxy(ctx);
  if (race->over) {
    if (dialed) (*dialed)->close();
    co_return;
  }
  if (!dialed) {
    race->finished = true;
    race->result = std::unexpected(dialed.error());
    race->done.cancel();
    co_return;
  }
  ConnPtr conn = *dialed;
  race->second = conn;
  conn->setDeadline(upstreamLimits().handshake);
  auto r = co_await u.socksRequest(*conn, 0x01, host, port);
  race->second.reset();
  if (race->over) {
    conn->close();
    co_return;
  }
  race->finished = true;
  race->answered = true;
  if (r) {
    conn->clearDeadline();
    race->result = conn;
  } else {
    conn->close();
    race->result = std::unexpected(r.error());
  }
  // The proxy answered step by step while the pipelined replies are still missing: that side
  // ends now (its pending read fails at once).
  if (race->first) race->first->close();
  race->done.cancel();
}

// Not a coroutine: GCC 12 mishandles capturing lambdas inside coroutine frames.
void armRace(const std::shared_ptr<StepRace>& race, const Upstream& u, Deadline ctx, const std::string& host,
             int64_t port, Clock::duration after) {
  race->start.expires_after(after);
  race->start.async_wait([race, u, ctx, host, port](error_code ec) {
    if (ec || race->over) return;
    race->started = true;
    asio::co_spawn(race->start.get_executor(), stepByStep(race, u, ctx, host, port), asio::detached);
  });
}

// However the pipelined side leaves, the race is off and a step-by-step connection still in its
// handshake goes.
struct EndRace {
  StepRace& r;
  ~EndRace() {
    r.over = true;
    r.start.cancel();
    if (r.second) r.second->close();
    r.first.reset();
  }
};

}  // namespace

UpstreamLimits upstreamLimits() {
  std::lock_guard lk(seamMu);
  return limits;
}

void setUpstreamLimits(const UpstreamLimits& l) {
  std::lock_guard lk(seamMu);
  limits = l;
}

void setHostResolver(HostResolver r) {
  std::lock_guard lk(seamMu);
  resolver = std::move(r);
}

Task<ResolvedAddrs> platformResolve(std::string host, Deadline until) {
  auto ex = co_await asio::this_coro::executor;
  // getaddrinfo cannot be interrupted: the lookup runs on, and we stop waiting at `until`.
  struct Pending {
    explicit Pending(asio::any_io_executor e) : done(e), res(e) {}
    asio::steady_timer done;
    tcp::resolver res;
    bool finished = false;
    error_code ec;
    std::vector<asio::ip::address> addrs;
  };
  auto p = std::make_shared<Pending>(ex);
  p->done.expires_at(until);
  p->res.async_resolve(host, "0", tcp::resolver::numeric_service,
                       [p](error_code ec, tcp::resolver::results_type results) {
                         p->finished = true;
                         p->ec = ec;
                         for (const auto& e : results) p->addrs.push_back(e.endpoint().address());
                         p->done.cancel();
                       });
  auto [wec] = co_await p->done.async_wait(asTuple);
  if (!p->finished) {
    p->res.cancel();
    co_return std::unexpected(wec ? error_code(asio::error::operation_aborted) : asio::error::timed_out);
  }
  if (p->ec) co_return std::unexpected(p->ec);
  co_return std::move(p->addrs);
}

Task<ProxyHostAddrs> resolveProxyHost(Deadline ctx, std::string host) {
  if (parseIpLiteral(host)) co_return ProxyHostAddrs{{host}, {}};
  std::optional<dnsEntry> entry;
  {
    std::lock_guard lk(cacheMu);
    if (auto it = hostCache.find(host); it != hostCache.end()) entry = it->second;
  }
  if (entry && Clock::now() - entry->at < upstreamLimits().cacheFresh) co_return ProxyHostAddrs{entry->ips, {}};

  auto found = co_await lookup(host, ctx);
  if (!found || found->empty()) {
    if (entry) co_return ProxyHostAddrs{entry->ips, {}};
    co_return ProxyHostAddrs{{}, found ? error_code{} : found.error()};
  }
  std::vector<std::string> v4, v6;
  for (const auto& a : *found) {
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      v4.push_back(ipv4Text(b.data()));
    } else {
      auto b = a.to_v6().to_bytes();
      (a.to_v6().is_v4_mapped() ? v4 : v6).push_back(ipv6Text(b.data()));
    }
  }
  v4.insert(v4.end(), v6.begin(), v6.end());
  {
    std::lock_guard lk(cacheMu);
    hostCache[host] = dnsEntry{v4, Clock::now()};
  }
  co_return ProxyHostAddrs{std::move(v4), {}};
}

void forgetProxyHost(const std::string& host) {
  std::lock_guard lk(cacheMu);
  hostCache.erase(host);
}

bool Upstream::canPipeline() const {
  {
    std::lock_guard lk(noPipeMu);
    if (noPipeSet.count(addr())) return false;
  }
  return env("QVVH_NO_PIPELINE") != "1";
}

void Upstream::noPipeline() const {
  std::lock_guard lk(noPipeMu);
  noPipeSet.insert(addr());
}

Task<UpResult<ConnPtr>> Upstream::dialProxy(Deadline ctx) const {
  auto ex = co_await asio::this_coro::executor;
  const auto lim = upstreamLimits();
  const auto port = static_cast<uint16_t>(this->port);

  auto found = co_await resolveProxyHost(ctx, this->host);
  error_code last = found.err;
  std::optional<tcp::socket> sock;
  for (const auto& text : found.ips) {
    auto ip = parseIpLiteral(text);
    if (!ip) {
      last = asio::error::host_not_found;
      continue;
    }
    auto s = co_await connectOnce(ex, toAddress(*ip), port, std::min(ctx, Clock::now() + lim.dial));
    if (s) {
      sock.emplace(std::move(*s));
      break;
    }
    last = s.error();
  }
  if (!sock && !found.err && !parseIpLiteral(this->host)) {
    forgetProxyHost(this->host);
    auto s = co_await connectByName(ex, this->host, port, std::min(ctx, Clock::now() + lim.dial));
    if (s) sock.emplace(std::move(*s));
    else last = s.error();
  }
  if (!sock) co_return std::unexpected(isTimeout(last) ? errTimeout : errUnreachable);
  tuneSocket(*sock);
  if (this->type != "https") co_return Conn::plain(std::move(*sock));

  SSL* ssl = clientSsl(this->host);
  if (!ssl) co_return std::unexpected(errTls);
  auto tls = std::make_unique<TlsSession>(*sock, ssl);
  auto conn = std::make_shared<Conn>(std::move(*sock), std::move(tls));
  conn->setDeadline(left(std::min(ctx, Clock::now() + lim.dial)));
  auto ec = co_await conn->tls()->handshake();
  if (ec || conn->expired()) {
    conn->close();
    co_return std::unexpected(errTls);
  }
  conn->clearDeadline();
  co_return conn;
}

Task<UpResult<ConnPtr>> Upstream::dialTCP(Deadline ctx, std::string host, int64_t port) const {
  const auto lim = upstreamLimits();
  auto c = co_await dialProxy(ctx);
  if (!c) co_return c;
  ConnPtr conn = *c;
  conn->setDeadline(lim.handshake);

  std::optional<UpstreamError> failed;
  if (this->type == "socks5" && canPipeline()) {
    auto ex = co_await asio::this_coro::executor;
    auto sentAt = Clock::now();
    failed = co_await socksPipelinedSend(*this, *conn, host, port);
    if (!failed) {
      auto rtt = Clock::now() - sentAt;
      auto race = std::make_shared<StepRace>(ex);
      EndRace end{*race};
      race->first = conn;
      auto floor = this->username.empty() ? Clock::duration(kRaceFloorNoLogin) : Clock::duration(kRaceFloorLogin);
      armRace(race, *this, ctx, host, port, std::max(floor, kRaceRoundTrips * rtt));
      failed = co_await socksPipelinedRest(*this, *conn);
      race->start.cancel();
      bool pipeFailed = failed && failed->code == "pipeline";
      if (pipeFailed && race->started && !race->finished) {
        // The new connection of the fallback is already under way: its outcome is the result.
        noPipeline();
        conn->close();
        while (!race->finished) co_await race->done.async_wait(asTuple);
      }
      if (race->finished && (race->answered || pipeFailed)) {
        if (race->answered) noPipeline();
        conn->close();
        co_return std::move(*race->result);
      }
    }
    if (failed && failed->code == "pipeline") {
      noPipeline();
      conn->close();
      auto again = co_await dialProxy(ctx);
      if (!again) co_return again;
      conn = *again;
      conn->setDeadline(lim.handshake);
      auto r = co_await socksRequest(*conn, 0x01, host, port);
      failed = r ? std::nullopt : std::optional(r.error());
    }
  } else if (this->type == "socks5") {
    auto r = co_await socksRequest(*conn, 0x01, host, port);
    if (!r) failed = r.error();
  } else {
    auto r = co_await httpConnect(conn, host, port);
    if (r) conn = *r;
    else failed = r.error();
  }
  if (failed) {
    conn->close();
    co_return std::unexpected(*failed);
  }
  conn->clearDeadline();
  co_return conn;
}

}  // namespace vh
