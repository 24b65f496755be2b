#include "proxy/proxy.hpp"

#include <sys/resource.h>

#include <csignal>

#include "common/log.hpp"
#include "upstream/socks5.hpp"

namespace vh {

namespace {

constexpr size_t kPeekSize = 4096;
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr const char* kRecovered = "proxy: recovered from internal error";
// Whatever a peer can make happen per connection must not grow the log per connection.
ThrottledLine recoveredLine;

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

bool isLoopbackAddr(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
}

bool isLoopbackConn(const Conn& c) {
  tcp::endpoint ep;
  if (c.remoteEndpoint(ep)) return false;
  return isLoopbackAddr(ep.address());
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

std::expected<std::shared_ptr<Proxy>, std::string> Proxy::listen(asio::any_io_executor ex,
                                                                      int preferredPort) {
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

Proxy::Proxy(tcp::acceptor ln, int port) : port(port), ln_(std::move(ln)) {}

Task<void> Proxy::serve() {
  auto self = shared_from_this();
  auto ex = ln_.get_executor();
  for (;;) {
    auto [ec, s] = co_await ln_.async_accept(asTuple);
    if (!ec) {
      // A site's second segment must not wait for the browser's delayed acknowledgement.
      s.set_option(tcp::no_delay(true), ec);
      asio::co_spawn(ex, handle(std::move(s)), [](std::exception_ptr e) {
        if (e) recoveredLine.log(kRecovered);
      });
      continue;
    }
    if (shutdown_) co_return;
    // Out of descriptors, or a connection reset before it was accepted: none of it is final.
    asio::steady_timer pause(ex, kAcceptRetry);
    co_await pause.async_wait(asTuple);
    if (shutdown_) co_return;
  }
}

void Proxy::close() {
  shutdown_ = true;
  connector_->shutdown();
  error_code ignored;
  ln_.close(ignored);
}

void Proxy::setLocalKey(const std::string& user, const std::string& pass) { login_ = LocalLogin{user, pass}; }

void Proxy::denied() {
  ++stats_.authDenied;
  failureLog_.logRefusedLogin();
}

bool Proxy::setUpstream(std::optional<Upstream> u) {
  if (vh::equal(up_, u)) return false;
  up_ = std::move(u);
  connector_->setCurrent(up_);
  stats_.lastOK = 0;
  stats_.lastErrAt = 0;
  stats_.lastErrCode.clear();
  stats_.lastErrMsg.clear();
  // Connections through the old upstream must not go on under the new settings.
  closeAll();
  return true;
}

Stats Proxy::stats() const {
  Stats s = stats_;
  s.bytesUp = traffic_.up;
  s.bytesDown = traffic_.down;
  return s;
}

void Proxy::noteResult(const UpstreamError* err) {
  int64_t now = nowMillis();
  if (!err) {
    stats_.lastOK = now;
    return;
  }
  ++stats_.failed;
  // The destination's failures too: a supporter needs to see them.
  failureLog_.logAttempt(*err);
  // The upstream answered; only the target was out of reach, so the upstream itself is fine.
  if (err->code == UpstreamCode::target) return;
  stats_.lastErrAt = now;
  stats_.lastErrCode = codeText(err->code);
  stats_.lastErrMsg = err->msg;
}

Task<UpResult<ConnPtr>> Proxy::dial(Deadline until, std::string host, int64_t port) {
  if (!validDestHost(host)) {
    noteResult(&errBadDestHost);
    co_return std::unexpected(errBadDestHost);
  }
  if (port < 1 || port > 65535) {
    noteResult(&errBadDestPort);
    co_return std::unexpected(errBadDestPort);
  }
  auto u = upstream();
  if (!u) {
    noteResult(&errNoUpstream);
    co_return std::unexpected(errNoUpstream);
  }
  // The connector answers by until; whatever it ends with once that has passed is the caller's
  // time-out, and a connection that comes so late has no taker.
  auto r = co_await connector_->dial(*u, until, std::move(host), port);
  if (std::chrono::steady_clock::now() >= until) {
    if (r) (*r)->close();
    r = std::unexpected(errDialTimeout);
  }
  noteResult(r ? nullptr : &r.error());
  co_return r;
}

Task<void> Proxy::pipe(ConnPtr client, ConnPtr upstream) {
  auto self = shared_from_this();
  co_await relayBoth(std::move(client), std::move(upstream), drainLimit, relayOptions, traffic_);
}

void Proxy::closeAll() {
  if (conns_.empty()) return;
  std::vector<ConnPtr> list(conns_.begin(), conns_.end());
  asio::post(ln_.get_executor(), [list = std::move(list)] {
    for (auto& c : list) c->close();
  });
}

Task<void> Proxy::handle(tcp::socket s) {
  auto self = shared_from_this();
  auto c = Conn::plain(std::move(s));
  if (!isLoopbackConn(*c)) {
    c->close();
    co_return;
  }
  conns_.insert(c);
  ++stats_.active;
  ++stats_.total;
  // Runs however this task ends, also when its frame is destroyed with the event loop.
  struct Leave {
    Proxy* p;
    ConnPtr c;
    ~Leave() {
      --p->stats_.active;
      p->conns_.erase(c);
      c->close();
    }
  } leave{this, c};

  try {
    co_await frontEnd(c);
  } catch (...) {
    recoveredLine.log(kRecovered);
  }
}

Task<void> Proxy::frontEnd(const ConnPtr& c) {
  const Deadline until = std::chrono::steady_clock::now() + handshakeLimit;
  c->setDeadline(handshakeLimit);
  // No buffer is held for a client that has sent nothing yet.
  auto ready = co_await c->waitReadable();
  if (ready) co_return;
  auto ec = co_await c->fill(kPeekSize);
  if (ec || c->readAheadEmpty()) co_return;
  const bool socks = static_cast<unsigned char>(c->readAhead()[0]) == socks5::kVersion;
  if (frontEndSeam)
    co_await frontEndSeam(c, socks);
  else if (socks)
    co_await serveSocks(c, until);
  else
    co_await serveHTTP(c);
}

}  // namespace vh
