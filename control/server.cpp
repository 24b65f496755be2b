#include "control/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cctype>
#include <ctime>
#include <tuple>
#include <vector>
#include <exception>

#include "common/log.hpp"
#include "proxy/httpframing.hpp"

namespace vh {
namespace {

using Clock = std::chrono::steady_clock;
// Room past the header limit for what follows a head. Beast holds a whole chunk-size line or
// trailer section in the read buffer before parsing it, so this also bounds those.
constexpr size_t kBufferSlack = 8 * 1024;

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

std::string httpDate() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

// One accepted connection: its socket and the deadline that closes it when it passes.
struct ControlServer::Session {
  explicit Session(tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {
    timer.expires_at(Clock::time_point::max());
  }
  tcp::socket sock;
  asio::steady_timer timer;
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

Task<void> watchdog(std::shared_ptr<ControlServer::Session> s) {
  while (!s->closed) {
    co_await s->timer.async_wait(asTuple);
    if (s->closed) break;
    if (s->timer.expiry() <= Clock::now()) s->close();
  }
}

Task<void> writeRaw(ControlServer::Session& s, const std::string& bytes) {
  co_await asio::async_write(s.sock, asio::buffer(bytes), asTuple);
}

// Ends the sending side, then gives the client a moment to stop sending before the close, so
// unread bytes do not turn into a reset that swallows the answer.
Task<void> lingerClose(ControlServer::Session& s, Clock::duration linger) {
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

}  // namespace

std::shared_ptr<ControlServer> ControlServer::make(std::shared_ptr<Control> c, ControlLimits lim) {
  return std::shared_ptr<ControlServer>(new ControlServer(std::move(c), lim));
}

size_t ControlServer::openConnections() {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void ControlServer::close() {
  std::unordered_set<std::shared_ptr<Session>> open;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (ln_) {
      error_code ec;
      ln_->close(ec);
    }
    open = sessions_;
  }
  for (auto& s : open) s->close();
}

Task<void> ControlServer::serve(tcp::acceptor& ln) {
  auto self = shared_from_this();
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      error_code ec;
      ln.close(ec);
      co_return;
    }
    ln_ = &ln;
  }
  auto ex = co_await asio::this_coro::executor;
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, sock] = co_await ln.async_accept(asTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !ln.is_open()) break;
      {
        std::lock_guard lk(mu_);
        if (closed_) break;
      }
      // Out of descriptors and the like: wait a little instead of spinning.
      logLine("http: Accept error: " + ec.message() + "; retrying in " + std::to_string(backoff.count()) + "ms");
      asio::steady_timer t(ex, backoff);
      co_await t.async_wait(asTuple);
      backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
      continue;
    }
    backoff = std::chrono::milliseconds(5);
    auto s = std::make_shared<Session>(std::move(sock));
    {
      std::lock_guard lk(mu_);
      if (closed_) break;
      sessions_.insert(s);
    }
    asio::co_spawn(ex, watchdog(s), asio::detached);
    asio::co_spawn(ex, self->serveConn(s), asio::detached);
  }
  std::lock_guard lk(mu_);
  ln_ = nullptr;
}

Task<void> ControlServer::serveConn(std::shared_ptr<Session> s) {
  auto self = shared_from_this();
  const ControlLimits lim = lim_;
  beast::flat_buffer buf(lim.headerBytes + kBufferSlack);
  bool first = true;
  bool linger = false;
  try {
    for (;;) {
      if (!first && buf.size() == 0) {
        // Kept alive: the next request has the read limit to begin.
        s->deadline(Clock::now() + lim.request);
        auto [ec] = co_await s->sock.async_wait(tcp::socket::wait_read, asTuple);
        if (ec || s->closed) break;
      }
      first = false;
      const auto t0 = Clock::now();
      s->deadline(t0 + lim.header);
      http::request_parser<http::buffer_body> p;
      p.header_limit(static_cast<std::uint32_t>(lim.headerBytes));
      p.body_limit(boost::none);
      auto [ec, n] = co_await http::async_read_header(s->sock, buf, p, asTuple);
      if (s->closed) break;
      if (ec) {
        std::string answer;
        if (ec == http::error::header_limit)
          answer = rawAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
        else if (ec == http::error::bad_transfer_encoding)
          answer = rawAnswer("501 Not Implemented", "Unsupported transfer encoding");
        else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                 ec != http::error::end_of_stream)
          answer = badRequest("");
        if (answer.empty()) break;  // the client went away or was too slow: nothing to say
        s->deadline(Clock::now() + lim.write);
        co_await writeRaw(*s, answer);
        linger = true;
        break;
      }
      const auto headDone = Clock::now();
      auto& msg = p.get();

      const size_t hosts = msg.count(http::field::host);
      std::string refuse;
      if (hosts == 0 && msg.version() >= 11 && msg.method() != http::verb::connect)
        refuse = badRequest("missing required Host header");
      else if (hosts > 1)
        refuse = badRequest("too many Host headers");
      auto target = parseTarget(msg.target());
      if (refuse.empty() && !target) refuse = badRequest("");
      // Framing that could be read two ways would let a body pass for the next request.
      if (refuse.empty() && httpFraming(msg, true, msg.version()).kind == Framing::Kind::bad)
        refuse = badRequest("bad framing");
      if (!refuse.empty()) {
        // An answer to HEAD has no body.
        if (msg.method() == http::verb::head) refuse.resize(refuse.find("\r\n\r\n") + 4);
        s->deadline(Clock::now() + lim.write);
        co_await writeRaw(*s, refuse);
        linger = true;
        break;
      }

      s->deadline(t0 + lim.request);
      const bool expectContinue =
          msg.version() >= 11 && equalFold(msg[http::field::expect], "100-continue");
      bool sentContinue = false;
      bool bodyBroken = false;

      ControlRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::move(*target);
      req.host = !req.target.host.empty() ? req.target.host : std::string(msg[http::field::host]);
      req.headers = &static_cast<const http::fields&>(msg);
      req.readBody = [&](asio::mutable_buffer out) -> Task<std::expected<size_t, error_code>> {
        if (p.is_done()) co_return 0;
        if (expectContinue && !sentContinue) {
          sentContinue = true;
          auto [wec, wn] = co_await asio::async_write(s->sock, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), asTuple);
          if (wec) {
            bodyBroken = true;
            co_return std::unexpected(wec);
          }
        }
        for (;;) {
          msg.body().data = out.data();
          msg.body().size = out.size();
          msg.body().more = true;
          auto [rec, rn] = co_await http::async_read_some(s->sock, buf, p, asTuple);
          size_t got = out.size() - msg.body().size;
          if (rec == http::error::need_buffer) rec = {};
          if (rec) bodyBroken = true;
          if (got > 0 || p.is_done()) co_return got;
          if (rec) co_return std::unexpected(rec);
        }
      };

      Answer res;
      res.version(11);
      res.result(http::status::ok);
      co_await ctl_->serveHTTP(res, req);
      if (s->closed) break;

      bool keep = msg.keep_alive() && !bodyBroken;
      if (keep && !p.is_done()) {
        if (p.chunked()) {
          keep = false;  // a chunked rest is not drained: its framing alone could be endless
        } else if (expectContinue && !sentContinue) {
          keep = false;  // the client may still send the body, or the next request
        } else {
          // Swallow a modest rest of the body so the connection can carry the next request.
          std::vector<char> scratch(16384);
          size_t drained = 0;
          while (!p.is_done() && drained <= lim.drainBytes) {
            auto got = co_await req.readBody(asio::buffer(scratch));
            if (!got) break;
            drained += *got;
          }
          keep = p.is_done() && !bodyBroken;
        }
      }
      const bool headOnly = req.method == "HEAD";
      res.set(http::field::date, httpDate());
      if (!keep)
        res.set(http::field::connection, "close");
      else if (msg.version() < 11)
        res.set(http::field::connection, "keep-alive");
      res.prepare_payload();

      s->deadline(headDone + lim.write);
      http::response_serializer<http::string_body> sr(res);
      error_code wec;
      if (headOnly)
        std::tie(wec, std::ignore) = co_await http::async_write_header(s->sock, sr, asTuple);
      else
        std::tie(wec, std::ignore) = co_await http::async_write(s->sock, sr, asTuple);
      if (wec || s->closed) break;
      if (!keep) {
        linger = !p.is_done() || buf.size() > 0;
        if (!linger) {
          error_code sec;
          s->sock.shutdown(tcp::socket::shutdown_send, sec);
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    // A fault in one request must not take the helper down; note it and drop the connection.
    error_code ec;
    auto peer = s->sock.remote_endpoint(ec);
    logLine("http: panic serving " + (ec ? std::string("control connection") : peer.address().to_string() + ":" +
                                                                                  std::to_string(peer.port())) +
            ": " + e.what());
  } catch (...) {
    logLine("http: panic serving control connection");
  }
  if (linger && !s->closed) co_await lingerClose(*s, lim.linger);
  s->close();
  std::lock_guard lk(mu_);
  sessions_.erase(s);
}

}  // namespace vh
