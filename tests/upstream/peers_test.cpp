// The connector against real peers: microsocks, dante, tinyproxy, and stunnel for TLS, with an
// echo server in this process as the destination. Peers start on first use and stop at exit.
#include <gtest/gtest.h>

#include <array>

#include <fstream>
#include <functional>
#include <map>

#include "harness.hpp"
#include "support/peers.hpp"
#include "upstream/connector.hpp"
#include "upstream/socks.hpp"
#include "stream/tls.hpp"
#include "upstream/upstream.hpp"

namespace vh {
namespace {

using namespace vh::test;

// Checks Connector end to end: a tunnel counts as working when text sent through it comes back
// from the echo origin. Peers, certificates and the origin are created on demand, kept in one
// process-wide Shared and reused by later tests, while the RealPeers fixture gives each test its
// own io_context and Connector. Its helpers run one dial or echo to completion and turn a hang
// into an ordinary error value. Environment switches are set before the dials they should affect,
// and a peer must pass REQUIRE_PEER before a test dials it.
const Login kProxyLogin{"vhtester", "pa55-word"};

// Members are destroyed in reverse order: the peers go first, then the echo origin and the
// certificates they were started with, and the CA last.
struct Shared {
  std::unique_ptr<TestCA> ca;
  std::optional<CertFiles> goodCert, otherNameCert;
  std::unique_ptr<EchoOrigin> echo;
  std::map<std::string, Peer> peers;
};

// A function-local static is built at the first call, so a run that filters these tests out starts
// nothing.
Shared& shared() {
  static Shared s;
  return s;
}

// The origin stays the same for the whole run, so the port given to a cached stunnel as its
// backend remains valid. Its accepted() count therefore spans tests, and users have to compare
// differences.
EchoOrigin& echo() {
  auto& s = shared();
  if (!s.echo) s.echo = std::make_unique<EchoOrigin>();
  return *s.echo;
}

// The test CA, trusted by this process alone through SSL_CERT_FILE.
Shared& tlsFiles() {
  auto& s = shared();
  // The CA pointer doubles as the "already done" mark: the certificates are issued and the trust
  // setting is changed once, on the first call.
  if (!s.ca) {
    s.ca = std::make_unique<TestCA>();
    s.goodCert = s.ca->issue({"localhost"}, {"127.0.0.1"});
    // Signed by the same CA as the good certificate but for names no test dials, so a handshake
    // against it can fail on the name and not on the chain.
    s.otherNameCert = s.ca->issue({"other.invalid"}, {"192.0.2.77"});
    s.ca->trustInThisProcess();
  }
  return s;
}

// start runs on the first request for a key, and its result is stored even when the peer failed to
// start, so later tests see the same error without another attempt. References into a std::map
// survive later insertions, which lets a test hold two peers at once.
Peer& peer(const std::string& key, const std::function<Peer()>& start) {
  auto& peers = shared().peers;
  auto it = peers.find(key);
  if (it == peers.end()) it = peers.emplace(key, start()).first;
  return it->second;
}

Peer& tinyproxy() { return peer("tinyproxy", [] { return startTinyproxy(kProxyLogin); }); }
Peer& microsocks() { return peer("microsocks", [] { return startMicrosocks(kProxyLogin); }); }
Peer& dante() { return peer("dante", [] { return startDante(); }); }
Peer& stunnelTo(const std::string& key, int backend, bool otherName = false) {
  return peer(key, [&] {
    auto& f = tlsFiles();
    auto& cert = otherName ? f.otherNameCert : f.goodCert;
    if (!cert) {
      Peer none;
      return none;
    }
    return startStunnel(backend, *cert);
  });
}
Peer& stunnelEcho() { return stunnelTo("stunnel-echo", echo().port()); }
Peer& stunnelOtherName() { return stunnelTo("stunnel-other", echo().port(), true); }
Peer& stunnelTiny() { return stunnelTo("stunnel-tiny", tinyproxy().port()); }

// googletest builds a new fixture object for each test, so what one Connector has learnt about an
// upstream, or keeps on standby, does not reach the next test. The processes behind it do carry
// over.
class RealPeers : public ::testing::Test {
 protected:
  // The dial gets 25 s and runTask waits 30 s, so the connector's own timeout shows before the
  // outer limit does. If even that passes, the empty optional becomes a "hung" error, and callers
  // need to check one layer only.
  UpResult<ConnPtr> dial(const Upstream& u, int destPort, Clock::duration ctx = 25s) {
    auto r = runTask(io_, conn_->dial(u, Clock::now() + ctx, "127.0.0.1", destPort), 30s);
    return r ? std::move(*r) : std::unexpected(UpstreamError{UpstreamCode::timeout, "hung"});
  }
  UpResult<ConnPtr> dialProxy(const Upstream& u) {
    auto r = runTask(io_, conn_->dialProxy(u, Clock::now() + 25s), 30s);
    return r ? std::move(*r) : std::unexpected(UpstreamError{UpstreamCode::timeout, "hung"});
  }
  // A reply, an error text and "hung" all come back as a string, so comparing with the message
  // covers each kind of failure.
  std::string echoOver(const ConnPtr& c, const std::string& msg) {
    return runTask(io_, echoOnce(c, msg)).value_or("hung");
  }

  bool canPipeline(const Upstream& u) const { return conn_->canPipeline(u); }

  asio::io_context io_;
  std::shared_ptr<Connector> conn_ = std::make_shared<Connector>();
};

// --- SOCKS5 ---

TEST_F(RealPeers, MicrosocksStepByStep) {
  EnvVar np("QVVH_NO_PIPELINE", "1");  // microsocks drops what follows its greeting
  auto& p = microsocks();
  REQUIRE_PEER(p);
  Upstream u{"socks5", "127.0.0.1", p.port(), kProxyLogin.user, kProxyLogin.pass};
  auto r = dial(u, echo().port());
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_EQ(echoOver(*r, "through microsocks"), "through microsocks");
  (*r)->close();

  struct Case {
    Upstream u;
    UpstreamError want;
  };
  // The second row leaves out user and password, which makes them empty. A wrong login and a
  // missing one must stay distinguishable in the message.
  const Case cases[] = {
      {{"socks5", "127.0.0.1", p.port(), kProxyLogin.user, "wrong"},
       {UpstreamCode::auth, "upstream SOCKS5 proxy rejected the username or password"}},
      {{"socks5", "127.0.0.1", p.port()}, {UpstreamCode::auth, "upstream SOCKS5 proxy requires a username and password"}},
  };
  for (const auto& c : cases) {
    auto f = dial(c.u, echo().port());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.want);
  }
  // A destination that refuses: the proxy's reply code becomes a "target" error.
  tcp::acceptor closed(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Port 0 lets the system pick a free port. It is read before the close, after which nothing
  // listens there and the proxy's own connect is refused.
  int closedPort = closed.local_endpoint().port();
  closed.close();
  auto refused = dial(u, closedPort);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (UpstreamError{UpstreamCode::target, "upstream: connection refused by target"}));
}

// microsocks answers the greeting and drops the login sent behind it. With the real handshake
// deadline, the first connection must not wait that out: a step-by-step handshake on a second
// connection finishes it, with or without a login.
TEST_F(RealPeers, MicrosocksFirstConnectionDoesNotWaitForTheDeadline) {
  EnvVar np("QVVH_NO_PIPELINE", nullptr);
  struct Case {
    const char* name;
    Login login;
  };
  // Both rows are needed because the greeting is followed by different bytes with and without a
  // login.
  const Case cases[] = {{"with login", kProxyLogin}, {"without login", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started here instead of through microsocks(), as the second row needs a server without a
    // login. It ends with the iteration.
    Peer p = startMicrosocks(c.login);
    REQUIRE_PEER(p);
    Upstream u{"socks5", "127.0.0.1", p.port(), c.login.user, c.login.pass};
    ASSERT_TRUE(canPipeline(u));
    // Pins the assumption behind the 5 s below: with a handshake limit under that, waiting out the
    // deadline could still succeed and the test would prove nothing.
    ASSERT_EQ(conn_->limits().handshake, 20s);
    // A context far shorter than the handshake deadline: no fallback after it could succeed.
    auto r = dial(u, echo().port(), 5s);
    ASSERT_TRUE(r) << r.error().error();
    // The connector has to remember that this upstream cannot take a pipelined handshake, or the
    // next dial would run into the same delay.
    EXPECT_FALSE(canPipeline(u));
    EXPECT_EQ(echoOver(*r, "after the race"), "after the race");
    (*r)->close();
    auto again = dial(u, echo().port(), 5s);  // straight to step by step
    ASSERT_TRUE(again) << again.error().error();
    EXPECT_EQ(echoOver(*again, "second"), "second");
    (*again)->close();
  }
}

TEST_F(RealPeers, DantePipelined) {
  EnvVar np("QVVH_NO_PIPELINE", nullptr);
  auto& p = dante();
  REQUIRE_PEER(p);
  const auto& login = danteLogin();
  Upstream u{"socks5", "127.0.0.1", p.port(), login.user, login.pass};
  ASSERT_TRUE(canPipeline(u));
  auto r = dial(u, echo().port());
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_TRUE(canPipeline(u));  // no fallback was needed
  EXPECT_EQ(echoOver(*r, "through dante"), "through dante");
  (*r)->close();

  struct Case {
    Upstream u;
    UpstreamError want;
  };
  // The texts are the same as in the step-by-step test: sending the handshake in one go must not
  // change the error a caller sees.
  const Case cases[] = {
      {{"socks5", "127.0.0.1", p.port(), login.user, "wrong"},
       {UpstreamCode::auth, "upstream SOCKS5 proxy rejected the username or password"}},
      {{"socks5", "127.0.0.1", p.port()}, {UpstreamCode::auth, "upstream SOCKS5 proxy requires a username and password"}},
  };
  for (const auto& c : cases) {
    auto f = dial(c.u, echo().port());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.want);
  }
}

TEST_F(RealPeers, DanteUdpAssociate) {
  auto& p = dante();
  REQUIRE_PEER(p);
  const auto& login = danteLogin();
  Upstream u{"socks5", "127.0.0.1", p.port(), login.user, login.pass};
  // dialProxy takes no destination, so the connection comes back still free for a command other
  // than CONNECT.
  auto c = dialProxy(u);
  ASSERT_TRUE(c) << c.error().error();
  (*c)->setDeadline(5s);
  auto bound = runTask(io_, socksRequest(**c, u, 0x03, "0.0.0.0", 0));
  ASSERT_TRUE(bound && *bound) << (bound ? bound->error().error() : "hung");
  EXPECT_EQ((*bound)->host, "127.0.0.1");
  EXPECT_NE((*bound)->port, 0);
}

// --- HTTP CONNECT ---

TEST_F(RealPeers, Tinyproxy) {
  auto& p = tinyproxy();
  REQUIRE_PEER(p);
  auto ok = dial(Upstream{"http", "127.0.0.1", p.port(), kProxyLogin.user, kProxyLogin.pass}, echo().port());
  ASSERT_TRUE(ok) << ok.error().error();
  EXPECT_EQ(echoOver(*ok, "through tinyproxy"), "through tinyproxy");

  struct Case {
    Upstream u;
    UpstreamError want;
  };
  const Case cases[] = {
      // tinyproxy answers a wrong login with 401: a refused login all the same.
      {{"http", "127.0.0.1", p.port(), kProxyLogin.user, "wrong"},
       {UpstreamCode::auth, "upstream HTTP proxy rejected the username or password"}},
      {{"http", "127.0.0.1", p.port(), "nobody", kProxyLogin.pass},
       {UpstreamCode::auth, "upstream HTTP proxy rejected the username or password"}},
      {{"http", "127.0.0.1", p.port()}, {UpstreamCode::auth, "upstream HTTP proxy rejected the username or password"}},
  };
  for (const auto& c : cases) {
    auto f = dial(c.u, echo().port());
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), c.want);
  }
}

// --- standby connections ---

// Each kind of real upstream takes a tunnel on a standby made ready in advance: greeted and
// logged in (SOCKS5), or with TLS done (stunnel, whose TLS 1.3 tickets do not spoil it).
TEST_F(RealPeers, TunnelOnAStandby) {
  EnvVar standbysOn("QVVH_NO_STANDBY", nullptr);
  EnvVar one("QVVH_STANDBY_MAX", "1");
  struct Case {
    const char* name;
    std::function<Peer&()> peer;
    std::function<Upstream(int port)> upstream;
  };
  const Case cases[] = {
      {"dante", dante,
       [](int port) { return Upstream{"socks5", "127.0.0.1", port, danteLogin().user, danteLogin().pass}; }},
      {"microsocks", microsocks,
       [](int port) { return Upstream{"socks5", "127.0.0.1", port, kProxyLogin.user, kProxyLogin.pass}; }},
      {"tinyproxy", tinyproxy,
       [](int port) { return Upstream{"http", "127.0.0.1", port, kProxyLogin.user, kProxyLogin.pass}; }},
      {"stunnel", stunnelTiny,
       [](int port) { return Upstream{"https", "localhost", port, kProxyLogin.user, kProxyLogin.pass}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& p = c.peer();
    REQUIRE_PEER(p);
    conn_ = std::make_shared<Connector>();
    Upstream u = c.upstream(p.port());
    conn_->setCurrent(u);
    auto first = dial(u, echo().port());
    ASSERT_TRUE(first) << first.error().error();
    io_.restart();
    for (auto end = Clock::now() + 5s; conn_->standbys() == 0 && Clock::now() < end;) io_.run_one_for(10ms);
    ASSERT_EQ(conn_->standbys(), 1u);
    settle(io_, 200ms);  // whatever the upstream sends on its own after the handshake has arrived
    auto r = dial(u, echo().port());
    ASSERT_TRUE(r) << r.error().error();
    EXPECT_EQ(conn_->standbyCounts().used, 1u);
    EXPECT_EQ(conn_->standbyCounts().discarded, 0u);
    EXPECT_EQ(echoOver(*r, std::string("standby through ") + c.name), std::string("standby through ") + c.name);
    (*r)->close();
    (*first)->close();
    conn_->shutdown();
  }
}

// A burst of tunnels through dante with a login, right after the upstream was set: the site
// behind it sees one connection per tunnel.
TEST_F(RealPeers, DanteBurstReachesTheSiteOncePerTunnel) {
  EnvVar np("QVVH_NO_PIPELINE", nullptr);
  EnvVar standbysOn("QVVH_NO_STANDBY", nullptr);
  auto& p = dante();
  REQUIRE_PEER(p);
  Upstream u{"socks5", "127.0.0.1", p.port(), danteLogin().user, danteLogin().pass};
  conn_->setCurrent(u);
  constexpr int kBurst = 150;
  // Earlier tests used the same echo origin, so its count is not zero here and only the growth can
  // be compared.
  const int before = echo().accepted();
  // Shared with the completion handlers because a failed assertion can leave this function while
  // dials are still pending on io_, which belongs to the fixture and lives longer.
  auto results = std::make_shared<std::vector<std::optional<UpResult<ConnPtr>>>>(kBurst);
  for (int i = 0; i < kBurst; ++i)
    asio::co_spawn(io_, conn_->dial(u, Clock::now() + 25s, "127.0.0.1", echo().port()),
                   [results, i](std::exception_ptr e, UpResult<ConnPtr> r) {
                     // A dial that throws leaves its slot empty, so done() stays false and the
                     // test fails at the assertion once 30 s have passed.
                     if (!e) (*results)[i] = std::move(r);
                   });
  auto done = [&] { return std::all_of(results->begin(), results->end(), [](auto& r) { return r.has_value(); }); };
  io_.restart();
  for (auto end = Clock::now() + 30s; !done() && Clock::now() < end;) io_.run_one_for(10ms);
  ASSERT_TRUE(done());
  settle(io_, 500ms);  // a second CONNECT would reach the site by now
  int ok = 0;
  // Three layers: the optional is known to be filled, *r is the dial's result, and **r is the
  // connection inside it.
  for (auto& r : *results) {
    if (*r) {
      ++ok;
      (**r)->close();
    }
  }
  EXPECT_EQ(ok, kBurst);
  // With 150 tunnels the origin must have accepted exactly 150 more connections. One tunnel asked
  // for twice would give 151, even though each client still sees a single working connection.
  EXPECT_EQ(echo().accepted() - before, kBurst);
  EXPECT_TRUE(canPipeline(u));
  conn_->shutdown();
}

// --- TLS ---

TEST_F(RealPeers, HttpsThroughStunnelAndTinyproxy) {
  auto& tp = tinyproxy();
  REQUIRE_PEER(tp);
  auto& st = stunnelTiny();
  REQUIRE_PEER(st);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = dial(Upstream{"https", host, st.port(), kProxyLogin.user, kProxyLogin.pass}, echo().port());
    ASSERT_TRUE(r) << host << ": " << r.error().error();
    EXPECT_FALSE((*r)->isPlainTcp());
    EXPECT_EQ(echoOver(*r, std::string("over TLS to ") + host), std::string("over TLS to ") + host);
  }
  auto wrong = dial(Upstream{"https", "127.0.0.1", st.port(), kProxyLogin.user, "bad"}, echo().port());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), (UpstreamError{UpstreamCode::auth, "upstream HTTP proxy rejected the username or password"}));
}

TEST_F(RealPeers, TlsVerificationFailures) {
  const UpstreamError tlsFailed{UpstreamCode::protocol, "TLS handshake with upstream proxy failed"};
  auto& other = stunnelOtherName();
  REQUIRE_PEER(other);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = dialProxy(Upstream{"https", host, other.port()});
    ASSERT_FALSE(r) << host;
    EXPECT_EQ(r.error(), tlsFailed) << host;
  }

  auto& good = stunnelEcho();
  REQUIRE_PEER(good);
  {
    // A trust store without the test CA.
    TempDir d;
    std::string empty = d / "empty.pem";
    { std::ofstream(empty) << ""; }
    EnvVar file("SSL_CERT_FILE", empty.c_str());
    auto r = dialProxy(Upstream{"https", "127.0.0.1", good.port()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tlsFailed);
  }
  auto again = dialProxy(Upstream{"https", "127.0.0.1", good.port()});
  EXPECT_TRUE(again) << again.error().error();

  // Not a TLS peer, and a peer that never answers (the handshake deadline, shortened).
  ScriptServer plain(io_, [](tcp::socket s, int) -> Task<void> {
    co_await writeStr(s, "HTTP/1.1 400 Bad Request\r\n\r\n");
    co_await readToEnd(s, 5s);
  });
  auto notTls = dialProxy(Upstream{"https", "127.0.0.1", plain.port()});
  ASSERT_FALSE(notTls);
  EXPECT_EQ(notTls.error(), tlsFailed);
  conn_->setLimits(UpstreamLimits{300ms, 20s, 300s});
  ScriptServer silent(io_, [](tcp::socket s, int) -> Task<void> { co_await readToEnd(s, 5s); });
  auto t0 = Clock::now();
  auto slow = dialProxy(Upstream{"https", "127.0.0.1", silent.port()});
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), tlsFailed);
  EXPECT_LT(Clock::now() - t0, 3s);
}

// Sends size bytes while reading the echo at the same time; then sends "bye", half-closes and
// reads to the end. (The half-close comes last because stunnel drops what it still holds from
// the backend when that side ends while its TLS side is backed up.)
Task<std::string> fullDuplex(ConnPtr c, size_t size) {
  // Shared with the writer, which runs detached and may still be sending when this coroutine
  // returns early on a read error.
  auto data = std::make_shared<std::string>(size, '\0');
  // The pattern starts 0, 16, 32, 49 and repeats after 2048 bytes, so a stretch that is lost or
  // out of place is likely to show in the comparison.
  for (size_t i = 0; i < size; ++i) (*data)[i] = static_cast<char>((i * 131) >> 3);
  // Empty while the writer is still running, then its error code. The check after the read treats
  // a missing result and a failed write alike.
  auto wrote = std::make_shared<std::optional<error_code>>();
  asio::co_spawn(
      c->executor(),
      [](ConnPtr c, std::shared_ptr<std::string> d, std::shared_ptr<std::optional<error_code>> wrote) -> Task<void> {
        auto r = co_await c->writeAll(asio::buffer(*d));
        *wrote = r.ec;
      }(c, data, wrote),
      asio::detached);
  std::string got(size, '\0');
  if (auto ec = co_await c->readExactly(asio::buffer(got))) co_return "read: " + ec.message();
  if (!*wrote || **wrote) co_return "write did not finish";
  if (got != *data) co_return "echo differs";

  co_await c->writeAll(asio::buffer(std::string_view("bye")));
  co_await c->closeWrite();
  std::string tail;
  std::array<char, 64> buf{};
  for (;;) {
    auto r = co_await c->readSome(asio::buffer(buf));
    if (r.ec) {
      // Only a proper end of stream counts as success; a reset or another error at this point is
      // reported with its text.
      if (r.ec != asio::error::eof) co_return "tail read: " + r.ec.message();
      break;
    }
    tail.append(buf.data(), r.n);
  }
  co_return tail == "bye" ? "same" : "tail was " + tail;
}

// stunnel forwards straight to the echo origin, and dialProxy sends no CONNECT, so the TLS
// connection itself is the echo stream.
TEST_F(RealPeers, TlsFullDuplexAndHalfClose) {
  auto& st = stunnelEcho();
  REQUIRE_PEER(st);
  auto c = dialProxy(Upstream{"https", "localhost", st.port()});
  ASSERT_TRUE(c) << c.error().error();
  // Larger than every buffer on the way: without reading while writing this would stall.
  EXPECT_EQ(runTask(io_, fullDuplex(*c, 8 << 20), 60s), "same") << st.log();
  // After close_notify nothing more can be written.
  auto w = runTask(io_, (*c)->writeAll(asio::buffer(std::string_view("late"))));
  // fullDuplex has already called closeWrite on this connection, so the write has to finish with
  // an error. An empty w would mean that it hung.
  EXPECT_TRUE(w && w->ec);
}

TEST_F(RealPeers, TlsCloseAndDeadlineEndPendingReads) {
  auto& st = stunnelEcho();
  REQUIRE_PEER(st);
  auto c = dialProxy(Upstream{"https", "127.0.0.1", st.port()});
  ASSERT_TRUE(c) << c.error().error();
  auto pending = [](ConnPtr c, bool byClose) -> Task<std::pair<error_code, Clock::duration>> {
    auto t0 = Clock::now();
    if (byClose) {
      asio::co_spawn(
          c->executor(),
          [](ConnPtr c) -> Task<void> {
            asio::steady_timer t(c->executor(), 100ms);
            co_await t.async_wait(tupleAwait);
            c->close();
          }(c),
          asio::detached);
    } else {
      c->setDeadline(100ms);
    }
    std::array<char, 16> buf{};
    auto r = co_await c->readSome(asio::buffer(buf));
    co_return std::pair{r.ec, Clock::now() - t0};
  };
  auto byDeadline = runTask(io_, pending(*c, false), 5s);
  ASSERT_TRUE(byDeadline);
  EXPECT_EQ(byDeadline->first, asio::error::timed_out);
  EXPECT_LT(byDeadline->second, 2s);
  (*c)->clearDeadline();
  EXPECT_EQ(echoOver(*c, "still fine"), "still fine");  // an interrupted read leaves the stream intact

  auto byClose = runTask(io_, pending(*c, true), 5s);
  ASSERT_TRUE(byClose);
  EXPECT_TRUE(byClose->first);
  EXPECT_LT(byClose->second, 2s);
}

// tinyproxy's 401 to a wrong password stops the standby connections as any refused login does:
// none is made for an upstream that has answered nothing but refusals.
TEST_F(RealPeers, TinyproxyRefusedLoginMakesNoStandby) {
  EnvVar standbysOn("QVVH_NO_STANDBY", nullptr);
  auto& p = tinyproxy();
  REQUIRE_PEER(p);
  Upstream u{"http", "127.0.0.1", p.port(), kProxyLogin.user, "wrong"};
  conn_->setCurrent(u);
  // The first ask may begin a few standbys before any answer came (an HTTP upstream hears the
  // login only with a request, so they cost none); the refusal closes them and makes no more.
  uint64_t openedAfterFirst = 0;
  for (int i = 0; i < 3; ++i) {
    auto r = dial(u, echo().port());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, UpstreamCode::auth);
    settle(io_, 200ms);
    if (i == 0) openedAfterFirst = conn_->standbyCounts().opened;
    EXPECT_EQ(conn_->standbys(), 0u) << i;
  }
  EXPECT_LE(openedAfterFirst, 4u);
  EXPECT_EQ(conn_->standbyCounts().opened, openedAfterFirst);
  EXPECT_EQ(conn_->standbyCounts().used, 0u);
  conn_->shutdown();
}

}  // namespace
}  // namespace vh
