#include "control/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <ctime>
#include <exception>
#include <vector>

#include "common/log.hpp"
#include "http/framing.hpp"

namespace vh {
namespace {

using Clock = std::chrono::steady_clock;
// Room past the header limit for what follows a head. Beast holds a whole chunk-size line or
// trailer section in the read buffer before parsing it, so this also bounds those.
constexpr size_t kBufferSlack = 8 * 1024;
constexpr size_t kDrainPiece = 16384;
constexpr size_t kReadPiece = 65536;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Lines that a flood of connections could repeat: at most one a minute each.
ThrottledLine acceptErrorLine;
ThrottledLine panicLine;

// Answers written before there is a request to hand over: the head never parsed, so there is
// nothing to keep the connection for.
std::string rawAnswer(std::string_view statusLine, std::string_view body) {
  return "HTTP/1.1 " + std::string(statusLine) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + std::string(body);
}
std::string badRequest(std::string_view why) {
  std::string s = why.empty() ? "400 Bad Request" : "400 Bad Request: " + std::string(why);
  return rawAnswer(s, s);
}

// The answer to a head that did not read; empty when there is nothing to say (the client went
// away or was too slow).
std::string headReadRefusal(const error_code& ec) {
  if (ec == http::error::header_limit)
    return rawAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
  if (ec == http::error::bad_transfer_encoding) return rawAnswer("501 Not Implemented", "Unsupported transfer encoding");
  if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream)
    return badRequest("");
  return {};
}

// The answer to a head that read but cannot be served; empty when it can be.
std::string headRefusal(const http::request_header<>& msg, const std::optional<Target>& target) {
  const size_t hosts = msg.count(http::field::host);
  std::string refuse;
  if (hosts == 0 && msg.version() >= 11 && msg.method() != http::verb::connect)
    refuse = badRequest("missing required Host header");
  else if (hosts > 1)
    refuse = badRequest("too many Host headers");
  else if (!target)
    refuse = badRequest("");
  // Framing that could be read two ways would let a body pass for the next request.
  else if (httpFraming(msg, true, msg.version()).kind == Framing::Kind::bad)
    refuse = badRequest("bad framing");
  return refuse;
}

// An answer to HEAD has no body, refusals included: the client reads none.
void dropBodyForHead(std::string& answer, http::verb method) {
  if (!answer.empty() && method == http::verb::head) answer.resize(answer.find("\r\n\r\n") + 4);
}

ControlRequest requestFor(const http::request_header<>& msg, Target target) {
  ControlRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::move(target);
  req.host = !req.target.host.empty() ? req.target.host : std::string(msg[http::field::host]);
  req.headers = &static_cast<const http::fields&>(msg);
  return req;
}

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

}  // namespace

// One accepted connection: its socket, its read buffer, and the deadline that closes it when it
// passes.
struct ControlServer::Session {
  Session(tcp::socket s, size_t bufferBytes) : sock(std::move(s)), timer(sock.get_executor()), buf(bufferBytes) {
    timer.expires_at(Clock::time_point::max());
  }
  tcp::socket sock;
  asio::steady_timer timer;
  beast::flat_buffer buf;
  bool closed = false;

  // Moving the expiry wakes the watchdog, which looks again.
  void deadline(Clock::time_point t) { timer.expires_at(t); }
  void close() {
    if (closed) return;
    closed = true;
    error_code ec;
    sock.close(ec);
    timer.cancel();
  }
};

namespace {

using Session = ControlServer::Session;

// One request being read: its parser and how its body has gone so far.
struct Exchange {
  explicit Exchange(const ControlLimits& lim) {
    // A field line longer than Beast holds would make it throw: the limit never lets one be read.
    p.header_limit(static_cast<std::uint32_t>(std::min(lim.headerBytes, kFieldLineMax)));
    p.body_limit(boost::none);
  }
  http::request_parser<http::buffer_body> p;
  bool expectContinue = false;
  bool sentContinue = false;
  bool bodyBroken = false;
};

Task<void> watchdog(std::shared_ptr<Session> s) {
  while (!s->closed) {
    co_await s->timer.async_wait(asTuple);
    if (s->closed) break;
    if (s->timer.expiry() <= Clock::now()) s->close();
  }
}

// Ends the sending side, then gives the client a moment to stop sending before the close, so
// unread bytes do not turn into a reset that swallows the answer.
Task<void> lingerClose(Session& s, Clock::duration linger) {
  error_code ec;
  s.sock.shutdown(tcp::socket::shutdown_send, ec);
  s.deadline(Clock::now() + linger);
  char sink[4096];
  while (!s.closed) {
    auto [rec, n] = co_await s.sock.async_read_some(asio::buffer(sink), asTuple);
    if (rec) break;
  }
  s.close();
}

// Reads one head into x.p. Its raw bytes are held to the proxy port's rule: a folded line or a
// stray CR or LF is read one way here and another by whatever stands between.
Task<error_code> readHead(Session& s, Exchange& x) {
  for (;;) {
    if (s.buf.size() > 0) {
      error_code ec;
      const size_t n = x.p.put(s.buf.data(), ec);
      if (!ec && x.p.is_header_done()) {
        // Beast takes a head only whole, so the n bytes are exactly the head.
        const bool fault = headBytesFault({static_cast<const char*>(s.buf.data().data()), n}) != nullptr;
        s.buf.consume(n);
        co_return fault ? error_code(http::error::bad_field) : error_code{};
      }
      s.buf.consume(n);
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && n > 0) continue;
    }
    const size_t room = s.buf.max_size() - s.buf.size();
    if (room == 0) co_return http::error::buffer_overflow;
    auto [ec, n] = co_await s.sock.async_read_some(s.buf.prepare(std::min(room, kReadPiece)), asTuple);
    s.buf.commit(n);
    if (ec == asio::error::eof) co_return x.p.got_some() ? http::error::partial_message : http::error::end_of_stream;
    if (ec) co_return ec;
  }
}

// The next piece of the body into out: the bytes placed there; 0 once the body has ended or
// broke (bodyBroken tells which). A client that waits for leave to send the body gets it first.
Task<size_t> readSome(Session& s, Exchange& x, asio::mutable_buffer out) {
  if (x.p.is_done()) co_return 0;
  if (x.expectContinue && !x.sentContinue) {
    x.sentContinue = true;
    auto [ec, n] = co_await asio::async_write(s.sock, asio::buffer(kContinue), asTuple);
    if (ec) {
      x.bodyBroken = true;
      co_return 0;
    }
  }
  auto& body = x.p.get().body();
  for (;;) {
    body.data = out.data();
    body.size = out.size();
    body.more = true;
    auto [ec, n] = co_await http::async_read_some(s.sock, s.buf, x.p, asTuple);
    const size_t got = out.size() - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec) x.bodyBroken = true;
    if (got > 0 || x.p.is_done() || ec) co_return got;
  }
}

// The body for the handler: at most kBodyLimit bytes, and no more once it holds all the handler
// uses.
Task<std::string> readBody(Session& s, Exchange& x) {
  std::string body(kBodyLimit, '\0');
  size_t have = 0;
  while (have < kBodyLimit) {
    const size_t n = co_await readSome(s, x, asio::buffer(body.data() + have, kBodyLimit - have));
    if (n == 0) break;
    have += n;
    if (Control::bodyComplete(std::string_view(body.data(), have))) break;
  }
  body.resize(have);
  co_return body;
}

// Swallows a modest unread rest of the body so the connection can carry the next request;
// false when the connection cannot.
Task<bool> drainRest(Session& s, Exchange& x, size_t limit) {
  if (x.p.chunked()) co_return false;  // a chunked rest is not drained: its framing alone could be endless
  if (x.expectContinue && !x.sentContinue) co_return false;  // the client may still send the body, or the next request
  std::vector<char> scratch(kDrainPiece);
  size_t drained = 0;
  while (!x.p.is_done() && drained <= limit) {
    const size_t got = co_await readSome(s, x, asio::buffer(scratch));
    if (got == 0) break;
    drained += got;
  }
  co_return x.p.is_done() && !x.bodyBroken;
}

// Writes the answer with its Date, Connection and length fields; only the head for HEAD.
Task<error_code> writeAnswer(Session& s, Answer& res, bool headOnly, bool keep, unsigned version) {
  res.set(http::field::date, httpDate());
  if (!keep)
    res.set(http::field::connection, "close");
  else if (version < 11)
    res.set(http::field::connection, "keep-alive");
  res.prepare_payload();
  http::response_serializer<http::string_body> sr(res);
  if (headOnly) {
    auto [ec, n] = co_await http::async_write_header(s.sock, sr, asTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(s.sock, sr, asTuple);
  co_return ec;
}

}  // namespace

std::shared_ptr<ControlServer> ControlServer::make(std::shared_ptr<Control> c, ControlLimits lim) {
  return std::shared_ptr<ControlServer>(new ControlServer(std::move(c), lim));
}

void ControlServer::close() {
  closed_ = true;
  if (ln_) {
    error_code ec;
    ln_->close(ec);
  }
  // Closing a session ends its coroutine, which takes it out of the set.
  auto open = sessions_;
  for (auto& s : open) s->close();
}

Task<void> ControlServer::serve(tcp::acceptor& ln) {
  auto self = shared_from_this();
  if (closed_) {
    error_code ec;
    ln.close(ec);
    co_return;
  }
  ln_ = &ln;
  auto ex = co_await asio::this_coro::executor;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await ln.async_accept(asTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !ln.is_open() || closed_) break;
      // Out of descriptors and the like: wait a little instead of spinning.
      acceptErrorLine.log("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      asio::steady_timer t(ex, backoff);
      co_await t.async_wait(asTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    if (closed_) break;
    sock.set_option(tcp::no_delay(true), ec);  // answers go out in parts: none waits for an ack
    auto s = std::make_shared<Session>(std::move(sock), lim_.headerBytes + kBufferSlack);
    sessions_.insert(s);
    asio::co_spawn(ex, watchdog(s), asio::detached);
    asio::co_spawn(ex, self->serveConn(s), asio::detached);
  }
  ln_ = nullptr;
}

Task<void> ControlServer::serveConn(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  Next next = Next::another;
  try {
    for (bool first = true; next == Next::another; first = false) {
      if (!first && s->buf.size() == 0) {
        // Kept alive: the next request has the read limit to begin.
        s->deadline(Clock::now() + lim_.request);
        auto [ec] = co_await s->sock.async_wait(tcp::socket::wait_read, asTuple);
        if (ec || s->closed) break;
      }
      next = co_await exchange(*s);
    }
  } catch (const std::exception& e) {
    // A fault in one request must not take the helper down; note it and drop the connection.
    next = Next::close;
    error_code ec;
    auto peer = s->sock.remote_endpoint(ec);
    panicLine.log("http: panic serving " + (ec ? std::string("control connection") : peer.address().to_string() + ":" +
                                                                                  std::to_string(peer.port())) +
            ": " + e.what());
  } catch (...) {
    next = Next::close;
    panicLine.log("http: panic serving control connection");
  }
  if (next == Next::linger && !s->closed) co_await lingerClose(*s, lim_.linger);
  s->close();
  sessions_.erase(s);
}

// Reads one request, has Control answer it, writes the answer, and says how the connection goes
// on.
Task<ControlServer::Next> ControlServer::exchange(Session& s) {
  const auto t0 = Clock::now();
  s.deadline(t0 + lim_.header);
  Exchange x(lim_);
  const error_code ec = co_await readHead(s, x);
  if (s.closed) co_return Next::close;
  if (ec) {
    std::string no = headReadRefusal(ec);
    // A head refused for its raw bytes did parse: its method holds.
    if (x.p.is_header_done()) dropBodyForHead(no, x.p.get().method());
    const Next after = co_await refuse(s, std::move(no));
    co_return after;
  }
  const auto headDone = Clock::now();
  auto& msg = x.p.get();
  auto target = parseTarget(msg.target());
  std::string no = headRefusal(msg, target);
  dropBodyForHead(no, msg.method());
  if (!no.empty()) {
    const Next after = co_await refuse(s, no);
    co_return after;
  }
  s.deadline(t0 + lim_.request);
  x.expectContinue = msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue");
  ControlRequest req = requestFor(msg, std::move(*target));
  if (ctl_->wantsBody(req)) {
    req.body = co_await readBody(s, x);
    if (s.closed) co_return Next::close;
  }
  ControlReply reply = ctl_->handle(req);
  bool keep = msg.keep_alive() && !x.bodyBroken;
  if (keep && !x.p.is_done()) keep = co_await drainRest(s, x, lim_.drainBytes);
  if (reply.finish) {
    // The answer's own bound holds while it is made, which may outlast reading a request; the
    // write limit then counts from its end.
    s.deadline(std::max(reply.finishBy, Clock::now()) + lim_.write);
    co_await reply.finish(reply.answer);
    if (s.closed) co_return Next::close;
    s.deadline(Clock::now() + lim_.write);
  } else {
    s.deadline(headDone + lim_.write);
  }
  const error_code wec = co_await writeAnswer(s, reply.answer, req.method == "HEAD", keep, msg.version());
  // The quit request has been served even when its client left before the answer reached it.
  if (reply.quit) ctl_->raiseQuitLater(s.sock.get_executor());
  if (wec || s.closed) co_return Next::close;
  if (keep) co_return Next::another;
  if (!x.p.is_done() || s.buf.size() > 0) co_return Next::linger;
  error_code sec;
  s.sock.shutdown(tcp::socket::shutdown_send, sec);
  co_return Next::close;
}

// Writes an answer given before there is a request to hand over; the connection then closes.
Task<ControlServer::Next> ControlServer::refuse(Session& s, const std::string& answer) {
  if (answer.empty()) co_return Next::close;  // nothing to say
  s.deadline(Clock::now() + lim_.write);
  co_await asio::async_write(s.sock, asio::buffer(answer), asTuple);
  co_return Next::linger;
}

}  // namespace vh
