#pragma once
// What the HTTP front end's harnesses share: one event loop and one proxy for the whole run, a
// browser on a socket pair, and a scripted site behind a scripted HTTP upstream on loopback.
// Each input runs until every task it started has ended; one that does not end in time is a hang.
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "proxy/http.hpp"
#include "proxy/proxy.hpp"
#include "upstream/connector.hpp"

namespace vhfuzz {

using local = asio::local::stream_protocol;

// The site's half of one tunnel: the bytes the proxy sent behind its CONNECT, and the socket.
using SiteScript = std::function<Task<void>(std::shared_ptr<tcp::socket>, std::string early)>;

struct Rig {
  asio::io_context io;
  std::shared_ptr<Proxy> px;
  tcp::acceptor upstream{io};
  SiteScript site;
  int inFlight = 0;  // tasks of the current input still running

  // Counted from the moment it is spawned (co_spawn starts it later) until it ends.
  void spawn(Task<void> t) {
    ++inFlight;
    asio::co_spawn(io, std::move(t), [this](std::exception_ptr e) {
      --inFlight;
      if (e) fail("a task ended with an exception");
    });
  }

  Rig() {
    ::signal(SIGPIPE, SIG_IGN);
    upstream.open(tcp::v4());
    upstream.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    upstream.listen();
    px = std::make_shared<Proxy>(tcp::acceptor(io), 0);
    px->setLocalKey("u", "p");
    // Short limits: every peer here answers at once, and an input that waits them out is slow.
    px->handshakeLimit = std::chrono::milliseconds(500);
    px->drainLimit = std::chrono::milliseconds(100);
    px->httpExchangeLimit = std::chrono::milliseconds(500);
    px->httpIdleLimit = std::chrono::milliseconds(500);
    // A standby connection would outlive the input that made it: every input must end with
    // nothing of the connector left open.
    px->connector().setStandbyLimits(StandbyLimits{std::chrono::seconds(1), std::chrono::seconds(30),
                                                   std::chrono::seconds(10), 0});
    px->setUpstream(Upstream{"http", "127.0.0.1", upstream.local_endpoint().port()});
    asio::co_spawn(io, acceptLoop(this), asio::detached);
  }

  // The upstream proxy: answers each CONNECT with 200, then hands the tunnel to the site script.
  static Task<void> acceptLoop(Rig* r) {
    for (;;) {
      auto [ec, s] = co_await r->upstream.async_accept(tuple);
      if (ec) co_return;
      r->spawn(tunnel(r, std::make_shared<tcp::socket>(std::move(s))));
    }
  }

  static Task<void> tunnel(Rig* r, std::shared_ptr<tcp::socket> s) {
    std::string got;
    char tmp[4096];
    size_t end;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(tmp), tuple);
      if (ec) co_return;
      got.append(tmp, n);
    }
    static constexpr std::string_view ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(ok), tuple);
    if (wec) co_return;
    co_await r->site(s, got.substr(end + 4));
    error_code ignored;
    s->close(ignored);
  }

  // Runs the loop until the input's tasks are done; a hang is a finding.
  void runInput() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (inFlight > 0) {
      if (std::chrono::steady_clock::now() > until) fail("the exchange did not end");
      io.run_one_for(std::chrono::milliseconds(100));
    }
    // Handlers the ended tasks left behind (cancelled timers) run now, not in the next input.
    io.poll();
    if (px->keyless.used() != 0) fail("a connection that ended kept its share of the keyless budget");
  }
};

// A socket pair: the proxy's client connection and the browser's end.
struct BrowserPair {
  ConnPtr proxySide;
  std::shared_ptr<local::socket> browser;
};

inline BrowserPair makePair(asio::io_context& io) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
  tcp::socket s(io);
  s.assign(tcp::v4(), fds[0]);
  auto b = std::make_shared<local::socket>(io);
  b->assign(local(), fds[1]);
  return {std::make_shared<Conn>(std::move(s)), b};
}

// The proxy's steps for an admitted connection, as its accept path takes them. SOCKS5 bytes are
// not this rig's: only what the HTTP front end takes is driven.
inline Task<void> frontEnd(Rig* r, ConnPtr c) {
  auto front = co_await peekFrontEnd(*c);
  if (front == FrontEnd::http) co_await r->px->serveAdmitted(c);
  c->close();
}

}  // namespace vhfuzz
