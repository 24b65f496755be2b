// The order of a dial through the upstream proxy, and the standby pool's upkeep.
#include "upstream/connector.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "stream/kernel.hpp"
#include "upstream/httpconnect.hpp"
#include "upstream/pipelinerace.hpp"
#include "upstream/socks.hpp"
#include "upstream/socks5.hpp"

namespace vh {

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kKeepAliveSec = 30;

UpstreamError proxyUnreachable(error_code ec) {
  // A time-out of our own, of the context, of the kernel or of the resolver.
  const bool timedOut = ec == asio::error::timed_out || ec == asio::error::host_not_found_try_again;
  if (timedOut) return UpstreamError{UpstreamCode::timeout, "upstream proxy did not answer", {}, ec};
  return UpstreamError{UpstreamCode::unreachable, "cannot reach upstream proxy", {}, ec};
}

// What a handshake that waited out its deadline for another's verdict reports: what the
// step-by-step one reports for a proxy that says nothing.
const UpstreamError errNoVerdict{UpstreamCode::protocol, "upstream is not a SOCKS5 proxy (no greeting reply)"};
const UpstreamError errStopped{UpstreamCode::timeout, "upstream proxy did not answer"};  // the connector is gone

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

bool dialFailure(const UpstreamError& e) {
  return e.code == UpstreamCode::unreachable || e.code == UpstreamCode::timeout || e.code == UpstreamCode::protocol;
}

}  // namespace

void Connector::setLimits(const UpstreamLimits& l) {
  limits_ = l;
  addrs_.setLimits(l.dial, l.cacheFresh);
}

// --- the steps of a dial ---

// Not a coroutine itself: a plain dial's frame carries nothing of the TLS one's.
Task<UpResult<ConnPtr>> Connector::dialProxy(const Upstream& u, Deadline until) {
  if (u.kind() == UpstreamKind::https) return dialProxyTls(u, until);
  return dialProxyTcp(u, until);
}

Task<UpResult<ConnPtr>> Connector::dialProxyTcp(const Upstream& u, Deadline until) {
  auto sock = co_await addrs_.connect(u.host, static_cast<uint16_t>(u.port), until);
  if (!sock) co_return std::unexpected(proxyUnreachable(sock.error()));
  tuneSocket(*sock);
  co_return Conn::plain(std::move(*sock));
}

Task<UpResult<ConnPtr>> Connector::dialProxyTls(const Upstream& u, Deadline until) {
  auto sock = co_await addrs_.connect(u.host, static_cast<uint16_t>(u.port), until);
  if (!sock) co_return std::unexpected(proxyUnreachable(sock.error()));
  tuneSocket(*sock);
  co_return co_await tls_.handshake(std::move(*sock), u.host, earlier(until, limits_.dial));
}

Task<UpResult<ConnPtr>> Connector::getReady(const Upstream& u, Deadline until) {
  auto c = co_await dialProxy(u, until);
  if (!c || u.kind() != UpstreamKind::socks5) co_return c;
  CloseUnlessKept hold{*c};
  (*c)->setDeadlineAt(earlier(until, limits_.handshake));
  auto greeted = co_await socksGreetLogin(**c, u);
  if (!greeted) co_return std::unexpected(greeted.error());
  (*c)->clearDeadline();
  co_return hold.keep();
}

// Not a coroutine itself: the CONNECT exchange's frame is all an HTTP dial holds here.
Task<UpResult<ConnPtr>> Connector::askFor(const Upstream& u, ConnPtr c, std::string_view host, int64_t port) {
  if (u.kind() != UpstreamKind::socks5) return httpConnect(std::move(c), u, host, port);
  return socksAsk(std::move(c), host, port);
}

Task<UpResult<ConnPtr>> Connector::socksAsk(ConnPtr c, std::string_view host, int64_t port) {
  auto sent = co_await socksSendCommand(*c, socks5::kCmdConnect, host, port);
  if (!sent) co_return std::unexpected(sent.error());
  auto reply = co_await socksCommandReply(*c);
  if (!reply.bound) co_return std::unexpected(reply.bound.error());
  co_return c;
}

// Pipelined when the upstream is known to take it, step by step when known not to; while that is
// unknown one handshake finds out and the others wait for it. A pipelined handshake that fails as
// "pipeline" turns pipelining off for the upstream and is done again step by step on a new
// connection. What only the finding out and the second try need lives in coroutines of their own:
// every dial of a burst waits here for the verdict.
Task<UpResult<ConnPtr>> Connector::socksOnFresh(const Upstream& u, ConnPtr conn, Deadline until, std::string_view host,
                                                int64_t port) {
  using Verdict = PipeliningVerdicts::Verdict;
  auto answer = co_await verdicts_.ask(u.addr(), earlier(until, limits_.handshake));
  if (answer.verdict == Verdict::unknown) co_return std::unexpected(errNoVerdict);
  // Picked, then awaited in one place.
  Task<UpResult<ConnPtr>> next =
      answer.verdict == Verdict::findOut
          ? socksFindingOut(u, std::move(conn), until, host, port, std::move(*answer.lease))
          : (answer.verdict == Verdict::pipelined ? socksPipelinedOn(u, std::move(conn), until, host, port)
                                                  : socksStepOn(u, std::move(conn), host, port));
  co_return co_await std::move(next);
}

Task<UpResult<ConnPtr>> Connector::socksStepOn(const Upstream& u, ConnPtr conn, std::string_view host, int64_t port) {
  auto step = co_await socksRequest(*conn, u, socks5::kCmdConnect, host, port);
  if (!step) co_return std::unexpected(step.error());
  co_return conn;
}

Task<UpResult<ConnPtr>> Connector::socksPipelinedOn(const Upstream& u, ConnPtr conn, Deadline until,
                                                    std::string_view host, int64_t port) {
  auto piped = co_await socksPipelined(*conn, u, host, port);
  if (piped) co_return conn;
  if (piped.error().code != UpstreamCode::pipeline) co_return std::unexpected(piped.error());
  // No lease here: the upstream was believed to take them, and this handshake alone learnt
  // otherwise.
  verdicts_.refuse(u.addr());
  co_return co_await socksAgainStepByStep(u, std::move(conn), until, host, port);
}

Task<UpResult<ConnPtr>> Connector::socksFindingOut(const Upstream& u, ConnPtr conn, Deadline until,
                                                   std::string_view host, int64_t port,
                                                   PipeliningVerdicts::Lease lease) {
  // The lease records what the race learns.
  auto again = [w = weak_from_this(), u](Deadline d) { return reachAgain(w, u, d); };
  auto r =
      co_await findOutPipelining(conn, u, std::string(host), port, earlier(until, limits_.handshake), lease, again);
  if (r || r.error().code != UpstreamCode::pipeline) co_return r;
  co_return co_await socksAgainStepByStep(u, std::move(conn), until, host, port);
}

Task<UpResult<ConnPtr>> Connector::socksAgainStepByStep(const Upstream& u, ConnPtr conn, Deadline until,
                                                        std::string_view host, int64_t port) {
  conn->close();
  auto ready = co_await getReady(u, until);
  if (!ready) co_return ready;
  (*ready)->setDeadlineAt(earlier(until, limits_.handshake));
  co_return co_await askFor(u, *ready, host, port);
}

// Each step is picked as a task first and awaited in one place: the frame, which every dial of a
// burst holds, then carries one result per step rather than one per way of taking it.
Task<UpResult<ConnPtr>> Connector::dialFresh(const Upstream& u, Deadline until, std::string host, int64_t port) {
  const bool socks = u.kind() == UpstreamKind::socks5;
  const bool pipelining = socks && verdicts_.mayPipeline(u.addr());
  Task<UpResult<ConnPtr>> reach = socks && !pipelining ? getReady(u, until) : dialProxy(u, until);
  auto c = co_await std::move(reach);
  if (!c) co_return c;
  CloseUnlessKept hold{*c};
  (*c)->setDeadlineAt(earlier(until, limits_.handshake));
  // Once the upstream is known to take pipelined bytes, the handshake needs no verdict's frame.
  Task<UpResult<ConnPtr>> ask = !pipelining                        ? askFor(u, *c, host, port)
                                : verdicts_.knownToTake(u.addr()) ? socksPipelinedOn(u, *c, until, host, port)
                                                                  : socksOnFresh(u, *c, until, host, port);
  c = co_await std::move(ask);
  if (!c) co_return c;
  if (*c == hold.c) hold.keep();  // else the handshake ended on a connection of its own
  (*c)->clearDeadline();
  co_return c;
}

// The kind's request alone, and then its reply, for the watch between them.
Task<std::expected<void, UpstreamError>> Connector::sendAsk(const Upstream& u, Conn& c, std::string_view host,
                                                          int64_t port) {
  if (u.kind() != UpstreamKind::socks5) return httpConnectSend(c, u, host, port);
  return socksSendCommand(c, socks5::kCmdConnect, host, port);
}

Task<UpResult<ConnPtr>> Connector::askReply(const Upstream& u, ConnPtr c) {
  if (u.kind() != UpstreamKind::socks5) return httpConnectReply(std::move(c));
  return socksAsked(std::move(c));
}

Task<UpResult<ConnPtr>> Connector::socksAsked(ConnPtr c) {
  auto reply = co_await socksCommandReply(*c);
  if (!reply.bound) co_return std::unexpected(reply.bound.error());
  co_return c;
}

// Hung up on with the request still unacknowledged: the upstream closed the standby as the
// request went out (an idle time-out) and never had it, nor answered it (an answer acknowledges
// what it answers). Not when the request's own limit ran out: the upstream held it all along.
bool Connector::neverHadIt(Conn& c, Deadline until) {
  if (c.expired() || Clock::now() >= until) return false;
  const auto unacked = unackedBytes(c.socket().native_handle());
  return unacked && *unacked > 0;
}

// The request on a standby, watched: when neither a reply byte nor the upstream's acknowledgement
// has come within the probe wait, the path is gone, and as nothing of the browser's went out, the
// tunnel may be dialled afresh. Once the upstream has the request it is the tunnel's: a slow site
// behind a live upstream is waited for as on a fresh connection, and a hang-up without a reply is
// the tunnel's answer. A slow site must never see a second CONNECT.
Task<Connector::StandbyTry> Connector::askOnStandby(const Upstream& u, ConnPtr c, std::string host, int64_t port,
                                                    Deadline until) {
  CloseUnlessKept hold{c};
  c->setDeadlineAt(earlier(until, limits_.handshake));
  auto sent = co_await sendAsk(u, *c, host, port);
  if (!sent) {
    if (neverHadIt(*c, until)) co_return std::unexpected(StandbyMiss::unheard);
    co_return UpResult<ConnPtr>(std::unexpected(sent.error()));
  }
  const auto verdict = co_await probeStandby(*c, addrs_.paths().standbyProbeWait(u.addr()));
  if (verdict == ProbeVerdict::DeadPath) {
    // The address it went to is what died: the next dial tries the others first.
    if (const auto peer = c->remoteEndpoint()) addrs_.paths().failed(u.addr(), peer->address());
    co_return std::unexpected(StandbyMiss::deadPath);
  }
  auto asked = co_await askReply(u, c);
  // Only a hang-up seen before the wait ran out: once the probe found the path alive, the upstream
  // was seen to have the request.
  if (!asked && verdict == ProbeVerdict::Replied && neverHadIt(*c, until))
    co_return std::unexpected(StandbyMiss::unheard);
  if (asked) {
    (*asked)->clearDeadline();
    hold.keep();
  }
  co_return std::move(asked);
}

Task<UpResult<ConnPtr>> Connector::dial(const Upstream& u, Deadline until, std::string host, int64_t port) {
  auto self = shared_from_this();
  auto inFlight = burst_.enter();
  if (!isCurrent(u) || stopped_) co_return co_await dialFresh(u, until, std::move(host), port);
  auto pool = poolFor(co_await asio::this_coro::executor);
  pool->noteTunnel(roundTrip(u));
  // A second standby only when the first met a dead path: one made since then.
  for (int tries = 0; tries < 2; ++tries) {
    ConnPtr standby = pool->take();
    // Its replacement, or the ones this tunnel's wave asks for, begun now: the wave's later
    // tunnels, and the next wave, find them ready. A tunnel never waits for them.
    pool->tend();
    if (!standby) break;
    const auto asked = bootNow();
    auto tried = co_await askOnStandby(u, standby, host, port, until);
    if (tried) {
      noteOutcome(*pool, *tried);
      co_return std::move(*tried);
    }
    if (tried.error() != StandbyMiss::deadPath) break;
    // Its siblings shared the dead path; a replacement made since on a path that works may
    // already be ready.
    pool->closeReadyBornBefore(asked);
  }
  auto r = co_await dialFresh(u, until, std::move(host), port);
  noteOutcome(*pool, r);
  pool->tend();
  co_return r;
}

// --- standby connections ---

// An answer (a target's refusal is one too) lets standbys be made at full pace; a refused login or
// connection stops them until a tunnel gets through again.
void Connector::noteOutcome(Pool& pool, const UpResult<ConnPtr>& r) {
  if (r || r.error().code == UpstreamCode::target)
    pool.noteAnswered();
  else if (r.error().code == UpstreamCode::auth || dialFailure(r.error()))
    pool.noteRefused();
}

BootClock::duration Connector::roundTrip(const Upstream& u) {
  auto rtt = addrs_.paths().srtt(u.addr());
  return rtt ? std::chrono::duration_cast<BootClock::duration>(*rtt) : BootClock::duration::zero();
}

Task<UpResult<ConnPtr>> Connector::reachAgain(std::weak_ptr<Connector> w, Upstream u, Deadline until) {
  auto self = w.lock();
  if (!self) co_return std::unexpected(errStopped);
  co_return co_await self->dialProxy(u, until);
}

Task<UpResult<ConnPtr>> Connector::readyStandby(std::weak_ptr<Connector> w, Upstream u) {
  auto self = w.lock();
  if (!self) co_return std::unexpected(errStopped);
  auto inFlight = self->burst_.enter();
  co_return co_await self->getReady(u, Clock::now() + self->limits_.dial + self->limits_.handshake);
}

std::shared_ptr<Connector::Pool> Connector::poolFor(asio::any_io_executor ex) {
  if (!pool_) {
    std::weak_ptr<Connector> w = weak_from_this();
    Upstream u = *current_;
    pool_ = std::make_shared<Pool>(
        ex, standbyLimits_, [w, u] { return readyStandby(w, u); },
        [w] {
          auto self = w.lock();
          return self ? self->bootNow() : BootClock::now();
        },
        counts_);
  }
  return pool_;
}

// The old pool is closed; the next dial makes one for what is current then, with the demand the
// browser showed.
void Connector::replacePool() {
  auto old = std::exchange(pool_, nullptr);
  if (!old) return;
  old->close();
  if (!current_ || stopped_) return;
  poolFor(old->executor())->inheritDemand(*old);
}

void Connector::setCurrent(std::optional<Upstream> u) {
  if (current_ == u) return;
  current_ = std::move(u);
  replacePool();
  verdicts_.forgetAccepted();
}

void Connector::setStandbyLimits(const StandbyLimits& l) {
  standbyLimits_ = l;
  replacePool();
}

void Connector::networkChanged() {
  addrs_.forgetNetwork();
  replacePool();
}

void Connector::shutdown() {
  stopped_ = true;
  replacePool();
}

}  // namespace vh
