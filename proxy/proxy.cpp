#include "proxy/proxy.hpp"

#include <sys/resource.h>

#include <csignal>

#include "common/accept.hpp"
#include "common/log.hpp"
#include "proxy/httpfront.hpp"
#include "proxy/loopback.hpp"
#include "proxy/socksfront.hpp"
#include "proxy/udp.hpp"
#include "upstream/socks5.hpp"

namespace vh {

namespace {

constexpr size_t kPeekSize = 4096;
constexpr const char* kRecovered = "proxy: recovered from internal error";
// Whatever a peer can make happen per connection must not grow the log per connection.
ThrottledLine recoveredLine;
ThrottledLine acceptErrorLine;

const UpstreamError errDialTimeout{UpstreamCode::timeout, "upstream proxy did not answer"};
// Port 0 reaches nothing: refused as a destination that is no host name is ("target", so a
// SOCKS5 client hears "host unreachable" and the upstream's health is not touched).
const UpstreamError errBadDestPort{UpstreamCode::target, "destination port is not valid"};

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::expected<tcp::acceptor, error_code> listenOn(asio::any_io_executor ex, int port) {
  if (port < 0 || port > 65535) return std::unexpected(asio::error::invalid_argument);
  tcp::acceptor a(ex);
  error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  a.open(ep.protocol(), ec);
  // Lets a restarted helper take its port back while old connections linger in TIME_WAIT; two
  // listeners on one address still conflict.
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  return a;
}

}  // namespace

OrderedJson Stats::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["active"] = active;
  j["total"] = total;
  j["failed"] = failed;
  j["bytesUp"] = bytesUp;
  j["bytesDown"] = bytesDown;
  j["lastOk"] = lastOK;
  j["lastErrorAt"] = lastErrAt;
  j["lastErrorCode"] = lastErrCode;
  j["lastError"] = lastErrMsg;
  j["authDenied"] = authDenied;
  return j;
}

uint64_t raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
#ifdef __APPLE__
    // macOS refuses a soft limit above OPEN_MAX even when the hard limit is unlimited.
    if (want.rlim_cur > OPEN_MAX) want.rlim_cur = OPEN_MAX;
#endif
    if (setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  return static_cast<uint64_t>(rl.rlim_cur);
}

Task<std::optional<FrontEnd>> peekFrontEnd(Conn& c) {
  // No buffer is held for a client that has sent nothing yet.
  auto ready = co_await c.waitReadable();
  if (ready) co_return std::nullopt;
  auto ec = co_await c.fill(kPeekSize);
  if (ec || c.readAheadEmpty()) co_return std::nullopt;
  if (static_cast<unsigned char>(c.readAhead()[0]) == socks5::kVersion) co_return FrontEnd::socks;
  co_return FrontEnd::http;
}

std::expected<std::shared_ptr<Proxy>, std::string> Proxy::listen(asio::any_io_executor ex, int preferredPort) {
  raiseOpenFileLimit();
  // A browser that drops a tunnel while the relay splices into it must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto ln = listenOn(ex, preferredPort);
  if (!ln) {
    ln = listenOn(ex, 0);
    if (!ln) return std::unexpected("listen tcp 127.0.0.1:0: " + ln.error().message());
  }
  error_code ec;
  int port = ln->local_endpoint(ec).port();
  if (ec) return std::unexpected("listen tcp 127.0.0.1:0: " + ec.message());
  return std::make_shared<Proxy>(std::move(*ln), port);
}

Proxy::Proxy(tcp::acceptor ln, int port) : port(port), ln_(std::move(ln)), served_(ln_.get_executor()) {}

Task<void> Proxy::serve() {
  auto self = shared_from_this();
  auto ex = ln_.get_executor();
  co_await acceptLoop(ln_, acceptErrorLine, "proxy: accept error: ", [this, ex](tcp::socket s) {
    // A site's second segment must not wait for the browser's delayed acknowledgement.
    error_code ignored;
    s.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(ex, handle(std::move(s)), [](std::exception_ptr e) {
      if (e) recoveredLine.log(kRecovered);
    });
  });
}

void Proxy::close() {
  connector_->shutdown();
  error_code ignored;
  ln_.close(ignored);
}

Task<void> Proxy::stop(std::chrono::steady_clock::duration grace) {
  auto self = shared_from_this();
  close();
  served_.endAll();
  co_await served_.ended(std::chrono::steady_clock::now() + grace);
}

void Proxy::setLocalKey(const std::string& user, const std::string& pass) { login_ = LocalLogin{user, pass}; }

void Proxy::denied() {
  ++outcomes_.authDenied;
  failureLog_.logRefusedLogin();
}

bool Proxy::setUpstream(std::optional<Upstream> u) {
  if (vh::equal(up_, u)) return false;
  up_ = std::move(u);
  connector_->setCurrent(up_);
  outcomes_.lastOK = 0;
  outcomes_.lastErrAt = 0;
  outcomes_.lastErrCode.clear();
  outcomes_.lastErrMsg.clear();
  served_.endAll();
  return true;
}

Stats Proxy::stats() const {
  Stats s = outcomes_;
  s.active = static_cast<int64_t>(served_.size());
  s.bytesUp = traffic_.up;
  s.bytesDown = traffic_.down;
  return s;
}

void Proxy::noteSuccess() { outcomes_.lastOK = nowMillis(); }

void Proxy::noteFailure(const UpstreamError& e) {
  ++outcomes_.failed;
  // The destination's failures too: a supporter needs to see them.
  failureLog_.logAttempt(e);
  // The upstream answered; only the target was out of reach, so the upstream itself is fine.
  if (e.code == UpstreamCode::target) return;
  outcomes_.lastErrAt = nowMillis();
  outcomes_.lastErrCode = codeText(e.code);
  outcomes_.lastErrMsg = e.msg;
}

Task<UpResult<ConnPtr>> Proxy::dial(Deadline until, std::string host, int64_t port) {
  auto refused = [this](const UpstreamError& e) -> UpResult<ConnPtr> {
    noteFailure(e);
    return std::unexpected(e);
  };
  if (!validDestHost(host)) co_return refused(errBadDestHost);
  if (port < 1 || port > 65535) co_return refused(errBadDestPort);
  auto u = upstream();
  if (!u) co_return refused(errNoUpstream);
  // The connector answers by until; whatever it ends with once that has passed is the caller's
  // time-out, and a connection that comes so late has no taker.
  auto r = co_await connector_->dial(*u, until, std::move(host), port);
  CloseUnlessKept late(r ? *r : nullptr);
  if (std::chrono::steady_clock::now() >= until) co_return refused(errDialTimeout);
  late.keep();
  if (!r) co_return refused(r.error());
  noteSuccess();
  co_return r;
}

Task<void> Proxy::relay(ConnPtr browser, ConnPtr tunnel) {
  auto self = shared_from_this();
  co_await relayBoth(std::move(browser), std::move(tunnel), drainLimit, relayOptions, traffic_);
}

FrontLogin Proxy::frontLogin() {
  return FrontLogin{login_, [this] { denied(); }};
}

HttpNeeds Proxy::httpNeeds() {
  auto dialer = [this](Deadline until, std::string host, int64_t port) { return dial(until, std::move(host), port); };
  return HttpNeeds{frontLogin(), &keyless,
                   PlainNeeds{dialer, HttpLimits{dialLimit, httpExchangeLimit, httpIdleLimit}, traffic_}};
}

// The connection is closed on every way out, also when the frame is destroyed with the event loop.
Task<void> Proxy::handle(tcp::socket s) {
  auto self = shared_from_this();
  CloseUnlessKept closing(Conn::plain(std::move(s)));
  if (!isLoopbackConn(*closing.c)) co_return;
  auto member = served_.join(closing.c);
  ++outcomes_.total;
  try {
    co_await serveAdmitted(closing.c);
  } catch (...) {
    recoveredLine.log(kRecovered);
  }
}

Task<void> Proxy::serveAdmitted(ConnPtr c) {
  const Deadline until = std::chrono::steady_clock::now() + handshakeLimit;
  c->setDeadline(handshakeLimit);
  auto front = co_await peekFrontEnd(*c);
  if (front == FrontEnd::socks)
    co_await serveSocks(c, until);
  else if (front == FrontEnd::http)
    co_await serveHttp(c);
}

Task<void> Proxy::serveSocks(const ConnPtr& c, Deadline until) {
  const FrontLogin login = frontLogin();
  auto asked = co_await socksHandshake(*c, login);
  if (!asked) co_return;
  if (auto* udp = std::get_if<SocksAssociate>(&*asked)) {
    co_await associate(c, udp->named, until);
    co_return;
  }
  const SocksAddr& dst = std::get<SocksConnect>(*asked).dst;
  // A dial that outlived the client's deadline could only end in a reply nobody reads.
  auto dialed = co_await dial(earlier(until, dialLimit), dst.host, dst.port);
  if (!dialed) {
    co_await writeSocksReply(*c, socksCodeFor(dialed.error()));
    co_return;
  }
  CloseUnlessKept site(*dialed);
  // A client that never got its success reply is out of step with the stream: no relay.
  auto ec = co_await writeSocksReply(*c, socks5::kRepOK);
  if (ec) co_return;
  c->clearDeadline();
  // Bytes the client sent behind its request are still in c's read-ahead and go first.
  co_await relay(c, site.keep());
}

Task<void> Proxy::associate(const ConnPtr& c, const SocksAddr& named, Deadline until) {
  const UdpNeeds needs{*connector_, up_, dialLimit, udpHandshakeLimit};
  auto opened = co_await openUdpAssociation(needs, named, *c, until);
  if (!opened) {
    if (opened.error().failure) noteFailure(*opened.error().failure);
    co_await writeSocksReply(*c, opened.error().reply);
    co_return;
  }
  UdpAssociation& a = **opened;
  auto ec = co_await writeSocksReply(*c, socks5::kRepOK, asio::ip::address_v4::loopback(), a.port());
  // The upstream's part worked either way; it is counted once. A client that never learnt the
  // relay's port gets nothing relayed in its name.
  noteSuccess();
  if (ec) co_return;
  c->clearDeadline();
  co_await relayDatagrams(a, *c, traffic_);
}

Task<void> Proxy::serveHttp(const ConnPtr& c) {
  HttpFront front(c, httpNeeds());
  auto asked = co_await front.next();
  if (auto* upgraded = std::get_if<HttpUpgraded>(&asked)) {
    co_await relay(c, std::move(upgraded->site));
    co_return;
  }
  auto* connect = std::get_if<HttpConnect>(&asked);
  if (!connect) co_return;
  auto dialed = co_await dial(connect->dialBy, connect->host, connect->port);
  if (!dialed) {
    co_await front.tunnelFailed(dialed.error());
    co_return;
  }
  CloseUnlessKept site(*dialed);
  auto ec = co_await front.tunnelReady();
  if (ec) co_return;
  c->clearDeadline();
  co_await relay(c, site.keep());
}

}  // namespace vh
