#include "control/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <ctime>
#include <exception>

#include "common/accept.hpp"
#include "common/log.hpp"
#include "http/framing.hpp"
#include "http/linger.hpp"
#include "http/message.hpp"

namespace vh {
namespace {

using Clock = std::chrono::steady_clock;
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

// One request being read: its parser and how its body has gone so far.
struct Exchange {
  explicit Exchange(const ControlLimits& lim) {
    // A field line longer than Beast holds would make it throw: the limit never lets one be read.
    p.header_limit(static_cast<std::uint32_t>(std::min(lim.headerBytes, kFieldLineMax)));
    p.body_limit(boost::none);
  }
  BodyParser<true> p;
  bool expectContinue = false;
  bool sentContinue = false;
  bool bodyBroken = false;
};

// The connection was closed by the server, or its deadline passed: nothing more is done on it.
bool gone(const Conn& c) { return !c.isOpen() || c.expired(); }

// The next piece of the body into out: the bytes placed there; 0 once the body has ended or
// broke (bodyBroken tells which). A client that waits for leave to send the body gets it first.
Task<size_t> readPiece(HttpPeer& s, Exchange& x, char* out, size_t cap) {
  if (x.p.is_done()) co_return 0;
  if (x.expectContinue && !x.sentContinue) {
    x.sentContinue = true;
    auto w = co_await s.conn->writeAll(asio::buffer(kContinue));
    if (w.ec) {
      x.bodyBroken = true;
      co_return 0;
    }
  }
  auto [ec, n] = co_await readBody(s, x.p, out, cap);
  if (ec) x.bodyBroken = true;
  co_return n;
}

// The body for the handler: at most kBodyLimit bytes, and no more once it holds all the handler
// uses.
Task<std::string> bodyFor(HttpPeer& s, Exchange& x) {
  std::string body(kBodyLimit, '\0');
  size_t have = 0;
  while (have < kBodyLimit) {
    const size_t n = co_await readPiece(s, x, body.data() + have, kBodyLimit - have);
    if (n == 0) break;
    have += n;
    if (Control::bodyComplete(std::string_view(body.data(), have))) break;
  }
  body.resize(have);
  co_return body;
}

// Swallows a modest unread rest of the body so the connection can carry the next request;
// false when the connection cannot.
Task<bool> drainRest(HttpPeer& s, Exchange& x, size_t limit) {
  if (x.p.chunked()) co_return false;  // a chunked rest is not drained: its framing alone could be endless
  if (x.expectContinue && !x.sentContinue) co_return false;  // the client may still send the body, or the next request
  const bool drained = co_await drainBody(s, x.p, limit);
  co_return drained && !x.bodyBroken;
}

// Writes the answer with its Date, Connection and length fields; only the head for HEAD.
Task<error_code> writeAnswer(Conn& c, Answer& res, bool headOnly, bool keep, unsigned version) {
  res.set(http::field::date, httpDate());
  if (!keep)
    res.set(http::field::connection, "close");
  else if (version < 11)
    res.set(http::field::connection, "keep-alive");
  res.prepare_payload();
  const std::string bytes = wireBytes(res, headOnly);
  auto w = co_await c.writeAll(asio::buffer(bytes));
  co_return w.ec;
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
  // Closing a connection ends its coroutine, which takes it out of the set.
  auto open = conns_;
  for (auto& c : open) c->close();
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
  co_await acceptLoop(ln, acceptErrorLine, "http: Accept error: ", [&](tcp::socket sock) {
    error_code ec;
    sock.set_option(tcp::no_delay(true), ec);  // answers go out in parts: none waits for an ack
    auto c = Conn::plain(std::move(sock));
    conns_.insert(c);
    asio::co_spawn(ex, self->serveConn(std::move(c)), asio::detached);
  });
  ln_ = nullptr;
}

Task<void> ControlServer::serveConn(ConnPtr c) {
  auto self = shared_from_this();
  HttpPeer peer(c);
  peer.keepsHead = false;
  // A refusal of a head whose bytes break the rules still knows whether it answers HEAD.
  peer.faults = ByteFaults::onceParsed;
  Next next = Next::another;
  try {
    for (bool first = true; next == Next::another; first = false) {
      if (!first && c->readAheadEmpty()) {
        // Kept alive: the next request has the read limit to begin.
        c->setDeadline(lim_.request);
        auto ec = co_await c->waitReadable();
        if (ec || gone(*c)) break;
      }
      next = co_await exchange(peer);
    }
  } catch (const std::exception& e) {
    // A fault in one request must not take the helper down; note it and drop the connection.
    next = Next::close;
    const auto peerEnd = c->remoteEndpoint();
    panicLine.log("http: panic serving " +
                  (peerEnd ? peerEnd->address().to_string() + ":" + std::to_string(peerEnd->port())
                           : std::string("control connection")) +
                  ": " + e.what());
  } catch (...) {
    next = Next::close;
    panicLine.log("http: panic serving control connection");
  }
  if (next == Next::linger && !gone(*c)) co_await lingerClose(*c, Linger{lim_.linger, lim_.linger});
  c->close();
  conns_.erase(c);
}

// Reads one request, has Control answer it, writes the answer, and says how the connection goes
// on.
Task<ControlServer::Next> ControlServer::exchange(HttpPeer& s) {
  Conn& c = *s.conn;
  const auto t0 = Clock::now();
  c.setDeadlineAt(t0 + lim_.header);
  Exchange x(lim_);
  const error_code ec = co_await readHead(s, x.p);
  if (gone(c)) co_return Next::close;
  if (ec) {
    std::string no = headReadRefusal(ec);
    // A head refused for its raw bytes did parse: its method holds.
    if (x.p.is_header_done()) dropBodyForHead(no, x.p.get().method());
    const Next after = co_await refuse(c, std::move(no));
    co_return after;
  }
  const auto headDone = Clock::now();
  auto& msg = x.p.get();
  auto target = parseTarget(msg.target());
  std::string no = headRefusal(msg, target);
  dropBodyForHead(no, msg.method());
  if (!no.empty()) {
    const Next after = co_await refuse(c, no);
    co_return after;
  }
  c.setDeadlineAt(t0 + lim_.request);
  x.expectContinue = msg.version() >= 11 && beast::iequals(msg[http::field::expect], "100-continue");
  ControlRequest req = requestFor(msg, std::move(*target));
  if (ctl_->wantsBody(req)) {
    req.body = co_await bodyFor(s, x);
    if (gone(c)) co_return Next::close;
  }
  ControlReply reply = ctl_->handle(req);
  bool keep = msg.keep_alive() && !x.bodyBroken;
  if (keep && !x.p.is_done()) keep = co_await drainRest(s, x, lim_.drainBytes);
  if (reply.finish) {
    // The answer's own bound holds while it is made, which may outlast reading a request; the
    // write limit then counts from its end.
    c.setDeadlineAt(std::max(reply.finishBy, Clock::now()) + lim_.write);
    co_await reply.finish(reply.answer);
    if (gone(c)) co_return Next::close;
    c.setDeadline(lim_.write);
  } else {
    c.setDeadlineAt(headDone + lim_.write);
  }
  const error_code wec = co_await writeAnswer(c, reply.answer, req.method == "HEAD", keep, msg.version());
  // The quit request has been served even when its client left before the answer reached it.
  if (reply.quit) ctl_->raiseQuitLater(c.executor());
  if (wec || gone(c)) co_return Next::close;
  if (keep) co_return Next::another;
  if (!x.p.is_done() || !c.readAheadEmpty()) co_return Next::linger;
  co_await c.closeWrite();
  co_return Next::close;
}

// Writes an answer given before there is a request to hand over; the connection then closes.
Task<ControlServer::Next> ControlServer::refuse(Conn& c, const std::string& answer) {
  if (answer.empty()) co_return Next::close;  // nothing to say
  c.setDeadline(lim_.write);
  co_await c.writeAll(asio::buffer(answer));
  co_return Next::linger;
}

}  // namespace vh
