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

#include "common/files.hpp"
#include "upstream/iplit.hpp"
#include "upstream/connector.hpp"
#include "upstream/httpconnect.hpp"
#include "upstream/socks.hpp"
#include "upstream/socks5.hpp"
#include "upstream/tls.hpp"

namespace vh {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKeepAliveSec = 30;

UpstreamError proxyUnreachable(error_code ec) {
  // A time-out of our own, of the context, of the kernel or of the resolver.
  const bool timedOut = ec == asio::error::timed_out || ec == asio::error::host_not_found_try_again;
  if (timedOut) return UpstreamError{UpstreamCode::timeout, "upstream proxy did not answer", {}, ec};
  return UpstreamError{UpstreamCode::unreachable, "cannot reach upstream proxy", {}, ec};
}

UpstreamError tlsFailed(error_code ec = {}) {
  return UpstreamError{UpstreamCode::protocol, "TLS handshake with upstream proxy failed", {}, ec};
}

asio::ip::address toAddress(const IpBytes& ip) {
  if (ip.isV4Like()) return asio::ip::address_v4(ip.v4Bytes());
  return asio::ip::address_v6(ip.b);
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

Clock::duration left(Clock::time_point until) { return std::max(until - Clock::now(), Clock::duration::zero()); }

// A proxy that takes pipelined bytes sends the replies behind its method reply at once (the login
// check is all that lies between them); one that dropped them never sends them. Past this bound a
// step-by-step handshake races on a second connection. Without a login the next reply waits for
// the target's connection, hence the longer floor.
constexpr auto kRaceFloorLogin = std::chrono::milliseconds(250);
constexpr auto kRaceFloorNoLogin = std::chrono::milliseconds(1000);
constexpr int kRaceRoundTrips = 4;

// What the step-by-step side of a race has done, read by the pipelined side. Both run on the one
// executor, as children of the same race.
struct StepState {
  bool started = false;  // the second connection is being made
  bool yielded = false;  // the pipelined side failed as "pipeline" and waits for this side
  bool answered = false;  // the outcome came from the proxy (not a failed dial)
  std::optional<UpstreamError> dialFailed;
  Conn* pipelined = nullptr;  // closed as soon as this side wins, so its pending read ends at once
};

// The result of a side that lost the race; never seen outside it.
const UpstreamError errRaceLost{UpstreamCode::timeout, "handshake attempt stopped"};

// Waits until cancelled: the side that has nothing to say lets the other one finish the race.
Task<void> standBy() {
  asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await t.async_wait(asTuple);
}

bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// The replies behind the pipelined method reply. A "pipeline" failure while a step-by-step
// attempt is under way leaves the race to it, unless that attempt could not reach the proxy.
Task<UpResult<ConnPtr>> pipelinedSide(Connector& connector, const Upstream& u, ConnPtr conn, StepState& st) {
  auto rest = co_await socksPipelinedRest(*conn, u);
  if (rest) co_return conn;
  if (rest.error().code != UpstreamCode::pipeline || !st.started) co_return std::unexpected(rest.error());
  if (st.dialFailed) co_return std::unexpected(*st.dialFailed);
  connector.noPipeline(u);
  conn->close();
  st.yielded = true;
  co_await standBy();
  co_return std::unexpected(rest.error());
}

// Once the pipelined replies are late, the handshake step by step on a second connection. It
// takes the race only with an answer from the proxy, or when the pipelined side has yielded.
Task<UpResult<ConnPtr>> stepSide(std::shared_ptr<Connector> connector, Upstream u, Deadline until, std::string host,
                                 int64_t port, Clock::duration after, StepState& st) {
  asio::steady_timer late(co_await asio::this_coro::executor, after);
  auto [lateEc] = co_await late.async_wait(asTuple);
  if (lateEc) co_return std::unexpected(errRaceLost);
  st.started = true;
  auto dialed = co_await connector->dialProxy(u, until);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (dialed && cancelled(cs)) (*dialed)->close();
  if (!dialed || cancelled(cs)) {
    if (!dialed && !st.yielded && !cancelled(cs)) {
      st.dialFailed = dialed.error();
      co_await standBy();
    }
    co_return dialed ? std::unexpected(errRaceLost) : std::unexpected(dialed.error());
  }
  ConnPtr conn = *dialed;
  conn->setDeadline(connector->limits().handshake);
  auto r = co_await socksRequest(*conn, u, socks5::kCmdConnect, host, port);
  st.answered = true;
  if (!cancelled(cs)) st.pipelined->close();
  if (!r || cancelled(cs)) {
    conn->close();
    co_return std::unexpected(r ? errRaceLost : r.error());
  }
  conn->clearDeadline();
  co_return conn;
}

}  // namespace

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

Task<ResolvedAddrs> Connector::lookup(std::string host, Deadline until) {
  if (resolver_) co_return co_await resolver_(std::move(host), until);
  co_return co_await platformResolve(std::move(host), until);
}

Task<std::expected<std::vector<std::string>, error_code>> Connector::resolveProxyHost(Deadline until,
                                                                                       std::string host) {
  if (parseIpLiteral(host)) co_return std::vector<std::string>{host};
  std::optional<CacheEntry> entry;
  if (auto it = hostCache_.find(host); it != hostCache_.end()) entry = it->second;
  if (entry && Clock::now() - entry->at < limits_.cacheFresh) co_return entry->ips;

  auto found = co_await lookup(host, until);
  if (!found || found->empty()) {
    if (entry) co_return entry->ips;
    if (!found) co_return std::unexpected(found.error());
    co_return std::vector<std::string>{};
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
  if (!entry && hostCache_.size() >= kMaxCachedHosts) evictOldestHost();
  hostCache_[host] = CacheEntry{v4, Clock::now()};
  co_return v4;
}

void Connector::forgetProxyHost(const std::string& host) { hostCache_.erase(host); }

// The upstream names its UDP relays too, so the names are not all the user's: the cache keeps
// the most recently looked-up ones.
void Connector::evictOldestHost() {
  auto oldest = hostCache_.begin();
  for (auto it = hostCache_.begin(); it != hostCache_.end(); ++it)
    if (it->second.at < oldest->second.at) oldest = it;
  if (oldest != hostCache_.end()) hostCache_.erase(oldest);
}

bool Connector::canPipeline(const Upstream& u) const {
  if (noPipe_.count(u.addr())) return false;
  return env("QVVH_NO_PIPELINE") != "1";
}

void Connector::noPipeline(const Upstream& u) { noPipe_.insert(u.addr()); }

// The one attempt by name after every cached address failed: a fresh lookup, then its addresses
// in order, sharing the attempt's time fairly among those still to try.
Task<std::expected<tcp::socket, error_code>> Connector::connectByName(std::string host, uint16_t port,
                                                                      Deadline until) {
  auto ex = co_await asio::this_coro::executor;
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

// Every known address of the proxy in turn; when all fail, its name once more, looked up afresh.
Task<std::expected<tcp::socket, error_code>> Connector::connectProxy(const Upstream& u, Deadline until) {
  auto ex = co_await asio::this_coro::executor;
  const auto port = static_cast<uint16_t>(u.port);
  auto found = co_await resolveProxyHost(until, u.host);
  if (!found) co_return std::unexpected(found.error());
  error_code last;
  for (const auto& text : *found) {
    auto ip = parseIpLiteral(text);
    if (!ip) {
      last = asio::error::host_not_found;
      continue;
    }
    auto s = co_await connectOnce(ex, toAddress(*ip), port, std::min(until, Clock::now() + limits_.dial));
    if (s) co_return std::move(*s);
    last = s.error();
  }
  if (parseIpLiteral(u.host)) co_return std::unexpected(last);
  forgetProxyHost(u.host);
  co_return co_await connectByName(u.host, port, std::min(until, Clock::now() + limits_.dial));
}

SSL* Connector::clientSsl(const std::string& host) {
  std::string key = env("SSL_CERT_FILE") + '\n' + env("SSL_CERT_DIR");
  if (!tlsCtx_ || key != tlsCtxKey_) {
    SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
    if (!fresh) return nullptr;
    SSL_CTX_set_min_proto_version(fresh, TLS1_2_VERSION);
    SSL_CTX_set_verify(fresh, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(fresh);
    ERR_clear_error();
    tlsCtx_.reset(fresh);
    tlsCtxKey_ = std::move(key);
  }
  SSL* ssl = SSL_new(tlsCtx_.get());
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

Task<UpResult<ConnPtr>> Connector::dialProxy(const Upstream& u, Deadline until) {
  auto sock = co_await connectProxy(u, until);
  if (!sock) co_return std::unexpected(proxyUnreachable(sock.error()));
  tuneSocket(*sock);
  if (u.type != "https") co_return Conn::plain(std::move(*sock));

  SSL* ssl = clientSsl(u.host);
  if (!ssl) co_return std::unexpected(tlsFailed());
  auto tls = std::make_unique<TlsSession>(*sock, ssl);
  auto conn = std::make_shared<Conn>(std::move(*sock), std::move(tls));
  conn->setDeadline(left(std::min(until, Clock::now() + limits_.dial)));
  auto ec = co_await conn->tls()->handshake();
  if (ec || conn->expired()) {
    conn->close();
    co_return std::unexpected(tlsFailed(ec));
  }
  conn->clearDeadline();
  co_return conn;
}

Task<UpResult<ConnPtr>> Connector::dial(const Upstream& u, Deadline until, std::string host, int64_t port) {
  auto c = co_await dialProxy(u, until);
  if (!c) co_return c;
  ConnPtr conn = *c;
  conn->setDeadline(limits_.handshake);
  UpResult<ConnPtr> r = conn;
  if (u.type == "socks5" && canPipeline(u)) {
    r = co_await dialPipelined(u, until, conn, host, port);
  } else if (u.type == "socks5") {
    auto step = co_await socksRequest(*conn, u, socks5::kCmdConnect, host, port);
    if (!step) r = std::unexpected(step.error());
  } else {
    r = co_await httpConnect(conn, u, host, port);
  }
  if (!r) {
    conn->close();
    co_return r;
  }
  (*r)->clearDeadline();
  co_return r;
}

// Pipelined first; when the upstream turns out not to take pipelined bytes, it is remembered and
// the handshake is done again step by step on a new connection.
Task<UpResult<ConnPtr>> Connector::dialPipelined(const Upstream& u, Deadline until, ConnPtr conn, std::string host,
                                                 int64_t port) {
  auto sentAt = Clock::now();
  auto sent = co_await socksPipelinedSend(*conn, u, host, port);
  UpResult<ConnPtr> r = conn;
  if (!sent) r = std::unexpected(sent.error());
  else r = co_await raceRest(u, until, conn, host, port, Clock::now() - sentAt);
  if (r || r.error().code != UpstreamCode::pipeline) co_return r;

  noPipeline(u);
  conn->close();
  auto again = co_await dialProxy(u, until);
  if (!again) co_return again;
  conn = *again;
  conn->setDeadline(limits_.handshake);
  auto step = co_await socksRequest(*conn, u, socks5::kCmdConnect, host, port);
  if (!step) {
    conn->close();
    co_return std::unexpected(step.error());
  }
  co_return conn;
}

// The rest of the pipelined replies, raced by a step-by-step handshake once they are late. The
// first answer from the proxy wins and the other side is cancelled, its connection closed; a
// pipelined side that fails as "pipeline" leaves the result to a step-by-step attempt under way.
Task<UpResult<ConnPtr>> Connector::raceRest(const Upstream& u, Deadline until, ConnPtr conn, std::string host,
                                            int64_t port, Clock::duration rtt) {
  StepState st;
  st.pipelined = conn.get();
  auto floor = u.username.empty() ? Clock::duration(kRaceFloorNoLogin) : Clock::duration(kRaceFloorLogin);
  auto after = std::max(floor, kRaceRoundTrips * rtt);
  auto first = co_await (pipelinedSide(*this, u, conn, st) ||
                         stepSide(shared_from_this(), u, until, std::move(host), port, after, st));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  if (st.answered) noPipeline(u);
  conn->close();
  co_return std::move(std::get<1>(first));
}

}  // namespace vh
