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

// The result of a side that lost the race; never seen outside it.
const UpstreamError errRaceLost{UpstreamCode::timeout, "handshake attempt stopped"};
// What a handshake that waited out its deadline for another's verdict reports: what the
// step-by-step one reports for a proxy that says nothing.
const UpstreamError errNoVerdict{UpstreamCode::protocol, "upstream is not a SOCKS5 proxy (no greeting reply)"};

// Waits until cancelled: the side that has nothing to say lets the other one finish the race.
Task<void> standBy() {
  asio::steady_timer t(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await t.async_wait(asTuple);
}

Task<void> untilCancelled(std::shared_ptr<asio::steady_timer> t) { co_await t->async_wait(asTuple); }

// Closes a connection on every way out unless it was handed on.
struct CloseUnlessKept {
  ConnPtr c;
  ~CloseUnlessKept() {
    if (c) c->close();
  }
  ConnPtr keep() { return std::exchange(c, nullptr); }
};

bool dialFailure(const UpstreamError& e) {
  return e.code == UpstreamCode::unreachable || e.code == UpstreamCode::timeout || e.code == UpstreamCode::protocol;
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

// The handshake that finds out whether the upstream takes pipelined bytes races the pipelined
// replies against a step-by-step handshake on a second connection, started once they are late.
// The first side to hear the proxy answer the part that tells (the login; without one, the
// request) claims the race, and the other side's connection is closed at once: a proxy that
// answers a pipelined login at once never sees a second CONNECT, however slow the target.
struct Connector::Race {
  enum class Side { none, piped, step };
  Side won = Side::none;
  ConnPtr piped, step;
  bool stepRunning = false;   // the second connection is being made or used
  bool pipedYielded = false;  // the pipelined side got no answer and leaves the result to the other

  bool claim(Side s) {
    if (won != Side::none) return won == s;
    won = s;
    const ConnPtr& other = s == Side::piped ? step : piped;
    if (other) other->close();
    return true;
  }
};

namespace {

// A step side that failed before the proxy answered it: its error is the result only when the
// pipelined side has given up; otherwise that side decides.
template <class Race>
Task<UpResult<ConnPtr>> stepGivesUp(std::shared_ptr<Race> race, UpstreamError e) {
  race->stepRunning = false;
  if (race->won == Race::Side::none && race->pipedYielded) co_return std::unexpected(e);
  co_await standBy();
  co_return std::unexpected(errRaceLost);
}

}  // namespace

void Connector::wake(PipeVerdict& v) {
  auto waiting = std::move(v.waiters);
  v.waiters.clear();
  for (auto* t : waiting) t->cancel();
}

void Connector::settle(PipeVerdict& v, const Upstream& u, bool takes) {
  if (takes)
    v.takes = true;
  else
    noPipeline(u);
  wake(v);
}

Task<Connector::VerdictPtr> Connector::verdictFor(const Upstream& u, Deadline until) {
  auto self = shared_from_this();
  for (;;) {
    auto& slot = verdicts_[u.addr()];
    if (!slot) slot = std::make_shared<PipeVerdict>();
    VerdictPtr v = slot;
    if (!v->finding || v->takes || !canPipeline(u)) co_return v;
    if (Clock::now() >= until) co_return nullptr;
    asio::steady_timer t(co_await asio::this_coro::executor, until);
    v->waiters.push_back(&t);
    struct Leave {
      PipeVerdict& v;
      asio::steady_timer* t;
      ~Leave() { std::erase(v.waiters, t); }
    } leave{*v, &t};
    co_await t.async_wait(asTuple);
  }
}

Task<UpResult<ConnPtr>> Connector::pipedSide(Upstream u, ConnPtr conn, VerdictPtr v, std::shared_ptr<Race> race) {
  auto self = shared_from_this();
  const bool login = !u.username.empty();
  std::expected<void, UpstreamError> told = co_await socksPipelinedLogin(*conn, u);
  if (told && !login) told = co_await socksPipelinedReply(*conn);
  if (told || told.error().code != UpstreamCode::pipeline) {
    // The proxy answered the pipelined bytes: it takes them.
    if (!race->claim(Race::Side::piped)) {
      co_await standBy();
      co_return std::unexpected(errRaceLost);
    }
    settle(*v, u, true);
    if (told && login) told = co_await socksPipelinedReply(*conn);
    if (!told) co_return std::unexpected(told.error());
    co_return conn;
  }
  if (race->won == Race::Side::step || race->stepRunning) {
    if (race->won == Race::Side::none) settle(*v, u, false);
    race->pipedYielded = true;
    conn->close();
    co_await standBy();
    co_return std::unexpected(errRaceLost);
  }
  co_return std::unexpected(told.error());
}

Task<UpResult<ConnPtr>> Connector::stepSide(Upstream u, Deadline until, std::string host, int64_t port,
                                            Clock::duration after, VerdictPtr v, std::shared_ptr<Race> race) {
  auto self = shared_from_this();
  asio::steady_timer late(co_await asio::this_coro::executor, after);
  auto [lateEc] = co_await late.async_wait(asTuple);
  if (lateEc || race->won != Race::Side::none) {
    co_await standBy();
    co_return std::unexpected(errRaceLost);
  }
  race->stepRunning = true;
  auto dialed = co_await dialProxy(u, until);
  if (!dialed) co_return co_await stepGivesUp(race, dialed.error());
  CloseUnlessKept hold{*dialed};
  ConnPtr sc = *dialed;
  race->step = sc;
  if (race->won != Race::Side::none) co_return co_await stepGivesUp(race, errRaceLost);
  sc->setDeadline(limits_.handshake);
  const bool login = !u.username.empty();
  auto greeted = co_await socksGreetLogin(*sc, u);
  if (!greeted && (!login || greeted.error().code != UpstreamCode::auth))
    co_return co_await stepGivesUp(race, greeted.error());
  if (login) {
    // Its login was answered and the pipelined one was not: the proxy dropped the pipelined bytes.
    if (!race->claim(Race::Side::step)) co_return co_await stepGivesUp(race, errRaceLost);
    settle(*v, u, false);
    if (!greeted) co_return std::unexpected(greeted.error());
  }
  bool replied = false;
  auto done = co_await socksCommand(*sc, socks5::kCmdConnect, host, port, &replied);
  if (!login) {
    if (!replied || !race->claim(Race::Side::step))
      co_return co_await stepGivesUp(race, done ? errRaceLost : done.error());
    settle(*v, u, false);
  }
  if (!done) co_return std::unexpected(done.error());
  sc->clearDeadline();
  co_return hold.keep();
}

Task<UpResult<ConnPtr>> Connector::discover(const Upstream& u, Deadline until, ConnPtr conn, std::string host,
                                            int64_t port, VerdictPtr v) {
  auto self = shared_from_this();
  v->finding = true;
  // However this ends, the handshakes that wait go on: with the verdict, or one of them finds it.
  struct Found {
    VerdictPtr v;
    ~Found() {
      v->finding = false;
      Connector::wake(*v);
    }
  } found{v};
  auto sentAt = Clock::now();
  auto sent = co_await socksPipelinedSend(*conn, u, host, port);
  if (!sent) {
    if (sent.error().code == UpstreamCode::pipeline) settle(*v, u, false);
    co_return std::unexpected(sent.error());
  }
  auto floor = u.username.empty() ? Clock::duration(kRaceFloorNoLogin) : Clock::duration(kRaceFloorLogin);
  auto after = std::max(floor, kRaceRoundTrips * (Clock::now() - sentAt));
  auto race = std::make_shared<Race>();
  race->piped = conn;
  auto first = co_await (pipedSide(u, conn, v, race) || stepSide(u, until, std::move(host), port, after, v, race));
  if (first.index() == 1) conn->close();
  UpResult<ConnPtr> r = first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first));
  if (!r && r.error().code == UpstreamCode::pipeline) settle(*v, u, false);
  co_return r;
}

// Pipelined when the upstream is known to take it, step by step when known not to; while that is
// unknown one handshake finds out and the others wait for it. A pipelined handshake that fails as
// "pipeline" turns pipelining off for the upstream and is done again step by step on a new
// connection.
Task<UpResult<ConnPtr>> Connector::socksHandshake(const Upstream& u, Deadline until, ConnPtr conn, std::string host,
                                                  int64_t port) {
  UpResult<ConnPtr> r = conn;
  VerdictPtr v;
  if (canPipeline(u)) {
    v = co_await verdictFor(u, std::min(until, Clock::now() + limits_.handshake));
    if (!v) co_return std::unexpected(errNoVerdict);
  }
  if (!v || !canPipeline(u)) {
    auto step = co_await socksRequest(*conn, u, socks5::kCmdConnect, host, port);
    if (!step) r = std::unexpected(step.error());
    co_return r;
  }
  if (v->takes) {
    auto piped = co_await socksPipelined(*conn, u, host, port);
    if (!piped) r = std::unexpected(piped.error());
  } else {
    r = co_await discover(u, until, conn, host, port, v);
  }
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

Task<UpResult<ConnPtr>> Connector::dialFresh(const Upstream& u, Deadline until, std::string host, int64_t port) {
  auto c = co_await dialProxy(u, until);
  if (!c) co_return c;
  ConnPtr conn = *c;
  conn->setDeadline(limits_.handshake);
  UpResult<ConnPtr> r = conn;
  if (u.type == "socks5")
    r = co_await socksHandshake(u, until, conn, host, port);
  else
    r = co_await httpConnect(conn, u, host, port);
  if (!r) {
    conn->close();
    co_return r;
  }
  (*r)->clearDeadline();
  co_return r;
}

Task<UpResult<ConnPtr>> Connector::dial(const Upstream& u, Deadline until, std::string host, int64_t port) {
  auto self = shared_from_this();
  if (!isCurrent(u)) co_return co_await dialFresh(u, until, std::move(host), port);
  auto ex = co_await asio::this_coro::executor;
  const uint64_t gen = gen_;
  noteTunnel();
  if (ConnPtr sb = takeStandby()) {
    keepStandbys(ex);  // its replacement
    bool replied = false;
    auto r = co_await connectOnStandby(u, sb, host, port, replied);
    // Nothing of the browser's went out on a standby that was closed under the CONNECT: dial afresh.
    if (r || replied || Clock::now() >= until) {
      if (gen == gen_) noteOutcome(r);
      co_return r;
    }
  }
  auto r = co_await dialFresh(u, until, std::move(host), port);
  if (gen == gen_) {
    noteOutcome(r);
    keepStandbys(ex);
  }
  co_return r;
}

// --- standby connections ---

void Connector::setCurrent(std::optional<Upstream> u) {
  if (current_ == u) return;
  current_ = std::move(u);
  works_ = false;
  stopStandbys();
  auto old = std::move(verdicts_);
  verdicts_.clear();
  for (auto& [key, v] : old) wake(*v);
}

void Connector::shutdown() {
  stopped_ = true;
  stopStandbys();
}

void Connector::noteTunnel() {
  opens_.push_back(bootNow());
  while (opens_.size() > std::max<size_t>(standbyLimits_.most, 1)) opens_.pop_front();
}

// Standbys only for an upstream that answered a tunnel since it was set, and that has refused
// neither a login nor a connection since.
void Connector::noteOutcome(const UpResult<ConnPtr>& r) {
  if (r || r.error().code == UpstreamCode::target) {
    works_ = true;
  } else if (r.error().code == UpstreamCode::auth || dialFailure(r.error())) {
    works_ = false;
    closeStandbys();
  }
}

// While the browser is active, as many as it opened tunnels lately, at least one.
size_t Connector::standbysWanted() {
  if (stopped_ || !current_ || !works_ || standbyLimits_.most == 0 || opens_.empty()) return 0;
  if (env("QVVH_NO_STANDBY") == "1") return 0;
  auto now = bootNow();
  if (now - opens_.back() >= standbyLimits_.active) return 0;
  auto recent = std::count_if(opens_.begin(), opens_.end(),
                              [&](BootClock::time_point t) { return now - t < standbyLimits_.demand; });
  return std::clamp<size_t>(static_cast<size_t>(recent), 1, standbyLimits_.most);
}

ConnPtr Connector::takeStandby() {
  if (standbysWanted() == 0) {
    closeStandbys();
    return nullptr;
  }
  while (!pool_.empty()) {
    Standby s = std::move(pool_.front());
    pool_.pop_front();
    if (bootNow() - s.born < standbyLimits_.life && s.conn->quiet()) {
      ++counts_.used;
      return s.conn;
    }
    s.conn->close();
    ++counts_.discarded;
  }
  return nullptr;
}

void Connector::pruneStandbys() {
  auto now = bootNow();
  std::erase_if(pool_, [&](Standby& s) {
    if (now - s.born < standbyLimits_.life && s.conn->quiet()) return false;
    s.conn->close();
    ++counts_.discarded;
    return true;
  });
}

void Connector::closeStandbys() {
  for (auto& s : pool_) {
    s.conn->close();
    ++counts_.discarded;
  }
  pool_.clear();
}

void Connector::stopStandbys() {
  ++gen_;
  closeStandbys();
  filling_ = false;
  // The filler's pending connect, handshake or wait ends at once; what it made is closed.
  if (fillWake_) fillWake_->cancel();
  fillWake_ = nullptr;
  if (auto stop = std::move(fillStop_)) stop->cancel();
}

void Connector::keepStandbys(asio::any_io_executor ex) {
  if (standbysWanted() == 0) return;
  if (filling_) {
    if (fillWake_) fillWake_->cancel();
    return;
  }
  filling_ = true;
  fillStop_ = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(ex, fillStandbys(gen_, fillStop_), asio::detached);
}

// One at a time: each standby is made ready before the next is begun.
Task<void> Connector::fillStandbys(uint64_t gen, std::shared_ptr<asio::steady_timer> stop) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  struct Leave {
    Connector* c;
    uint64_t gen;
    ~Leave() {
      if (c->gen_ != gen) return;
      c->filling_ = false;
      c->fillWake_ = nullptr;
      c->fillStop_.reset();
    }
  } leave{this, gen};
  for (;;) {
    pruneStandbys();
    size_t want = standbysWanted();
    if (want == 0) {
      closeStandbys();
      co_return;
    }
    if (pool_.size() < want) {
      auto first = co_await (prepareStandby(*current_, Clock::now() + limits_.dial + limits_.handshake) ||
                             untilCancelled(stop));
      if (first.index() == 1) co_return;
      auto made = std::move(std::get<0>(first));
      if (gen != gen_) {
        if (made) (*made)->close();
        co_return;
      }
      if (!made) {
        works_ = false;
        closeStandbys();
        co_return;
      }
      pool_.push_back(Standby{*made, bootNow()});
      ++counts_.opened;
      continue;
    }
    auto left = standbyLimits_.life - (bootNow() - pool_.front().born);
    asio::steady_timer t(ex, std::max(std::chrono::duration_cast<Clock::duration>(left), Clock::duration(std::chrono::milliseconds(1))));
    fillWake_ = &t;
    co_await t.async_wait(asTuple);
    if (fillWake_ == &t) fillWake_ = nullptr;
    if (gen != gen_) co_return;
  }
}

// TCP, TLS for "https", and for SOCKS5 the greeting and login: all but the CONNECT.
Task<UpResult<ConnPtr>> Connector::prepareStandby(Upstream u, Deadline until) {
  auto self = shared_from_this();
  auto c = co_await dialProxy(u, until);
  if (!c) co_return c;
  CloseUnlessKept hold{*c};
  if (u.type == "socks5") {
    (*c)->setDeadline(limits_.handshake);
    auto greeted = co_await socksGreetLogin(**c, u);
    if (!greeted) co_return std::unexpected(greeted.error());
    (*c)->clearDeadline();
  }
  co_return hold.keep();
}

Task<UpResult<ConnPtr>> Connector::connectOnStandby(const Upstream& u, ConnPtr c, std::string_view host,
                                                    int64_t port, bool& replied) {
  CloseUnlessKept hold{c};
  c->setDeadline(limits_.handshake);
  UpResult<ConnPtr> r = c;
  if (u.type == "socks5") {
    auto done = co_await socksCommand(*c, socks5::kCmdConnect, host, port, &replied);
    if (!done) r = std::unexpected(done.error());
  } else {
    r = co_await httpConnect(c, u, host, port, &replied);
  }
  if (!r) co_return r;
  (*r)->clearDeadline();
  hold.keep();
  co_return r;
}

}  // namespace vh
