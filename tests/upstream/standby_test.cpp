// Standby connections to the current upstream and the one pipelining verdict per upstream,
// against scripted SOCKS5 and HTTP upstreams on loopback that count connections, requests and
// replies.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>

#include "harness.hpp"
#include "support/proc.hpp"
#include "upstream/attempts.hpp"
#include "upstream/connector.hpp"
#include "upstream/upstream.hpp"

namespace vh {
namespace {

using namespace vh::test;

// How a scripted upstream behaves, and what each of its connections (by index) saw.
struct Script {
  bool login = true;
  bool dropPipelined = false;  // discards what follows the greeting in the same read, then waits
  std::set<int> refuseLogin;   // connections whose login is refused
  bool refuseLogins = false;   // every login from now on is refused
  // At most this many of the user's connections open at once: one more is closed at once, as
  // it arrives or once its login is done.
  int keepAtMost = 0;
  bool closeExtraAtLogin = false;
  int open = 0;
  Clock::duration replyDelay{};
  std::map<int, int> replyCode;  // per connection; 0 when absent
  enum class Idle { wait, close, write } idle = Idle::wait;
  Clock::duration idleAfter = 100ms;  // once ready for a request, the idle action after this
  std::set<int> closeOnRequest;       // connections that hang up, without a reply, once the request came
  Clock::duration closeAfter{};       // and how long after it

  struct Conn {
    int requests = 0;   // CONNECTs read: connections the site behind would see
    int replies = 0;    // messages written to the client
    std::string read;   // every byte the client sent
    bool ended = false;  // the client closed it
  };
  std::map<int, Conn> conns;

  int requests() const {
    int n = 0;
    for (auto& [i, c] : conns) n += c.requests;
    return n;
  }
};

Task<void> reply(tcp::socket& s, Script::Conn& seen, std::string_view b) {
  co_await writeStr(s, std::string(b));
  ++seen.replies;
}

Task<void> echo(tcp::socket& s, Script::Conn& seen) {
  std::array<char, 1024> tmp{};
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), tupleAwait);
    if (ec) break;
    co_await writeStr(s, std::string(tmp.data(), n));
  }
  seen.ended = true;
}

// The upstream's idle action, armed while it waits for a request.
void armIdle(asio::steady_timer& t, tcp::socket& s, const Script& how) {
  if (how.idle == Script::Idle::wait) return;
  t.expires_after(how.idleAfter);
  t.async_wait([&s, idle = how.idle](error_code ec) {
    if (ec) return;
    static const std::string junk = "x";
    error_code ignored;
    if (idle == Script::Idle::close)
      s.close(ignored);
    else
      asio::async_write(s, asio::buffer(junk), [](error_code, size_t) {});
  });
}

// Whether connection idx hangs up instead of replying; it does so after the script's wait.
Task<bool> hungUp(tcp::socket& s, const Script& how, int idx) {
  if (!how.closeOnRequest.count(idx)) co_return false;
  asio::steady_timer t(s.get_executor(), how.closeAfter);
  co_await t.async_wait(tupleAwait);
  co_return true;
}

ScriptServer::Script socksUpstream(std::shared_ptr<Script> how) {
  static const std::string methodLogin = bytes({5, 2}), methodNone = bytes({5, 0});
  static const std::string loginOk = bytes({1, 0}), loginBad = bytes({1, 1});
  static const std::string okReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0});
  return [how](tcp::socket s, int idx) -> Task<void> {
    auto& seen = how->conns[idx];
    struct Open {
      Script& how;
      Open(Script& h) : how(h) { ++how.open; }
      ~Open() { --how.open; }
    } open{*how};
    const bool extra = how->keepAtMost > 0 && how->open > how->keepAtMost;
    if (extra && !how->closeExtraAtLogin) co_return;
    Rd rd{s, {}, &seen.read};
    if (!co_await rd.need(2) || !co_await rd.need(2 + static_cast<uint8_t>(rd.buf[1]))) co_return;
    rd.take(2 + static_cast<uint8_t>(rd.buf[1]));
    if (how->dropPipelined) rd.buf.clear();
    co_await reply(s, seen, how->login ? methodLogin : methodNone);
    if (how->login) {
      bool ok = co_await rd.need(2);
      size_t ulen = ok ? static_cast<uint8_t>(rd.buf[1]) : 0;
      if (ok) ok = co_await rd.need(3 + ulen);
      size_t plen = ok ? static_cast<uint8_t>(rd.buf[2 + ulen]) : 0;
      if (ok) ok = co_await rd.need(3 + ulen + plen);
      if (!ok) {
        seen.ended = true;
        co_return;
      }
      rd.take(3 + ulen + plen);
      const bool refuse = how->refuseLogins || how->refuseLogin.count(idx) > 0;
      co_await reply(s, seen, refuse ? loginBad : loginOk);
      if (refuse) co_return;
    }
    if (extra) co_return;
    asio::steady_timer idle(s.get_executor());
    armIdle(idle, s, *how);
    bool ok = co_await rd.need(5);
    size_t len = ok ? (rd.buf[3] == 1 ? 10 : rd.buf[3] == 4 ? 22 : 7 + static_cast<uint8_t>(rd.buf[4])) : 0;
    if (ok) ok = co_await rd.need(len);
    idle.cancel();
    if (!ok) {
      seen.ended = true;
      co_return;
    }
    rd.take(len);
    ++seen.requests;
    if (co_await hungUp(s, *how, idx)) co_return;
    asio::steady_timer late(s.get_executor(), how->replyDelay);
    co_await late.async_wait(tupleAwait);
    std::string rep = okReply;
    rep[1] = static_cast<char>(how->replyCode[idx]);
    co_await reply(s, seen, rep);
    if (rep[1] != 0) co_return;
    co_await echo(s, seen);
  };
}

ScriptServer::Script httpUpstream(std::shared_ptr<Script> how) {
  return [how](tcp::socket s, int idx) -> Task<void> {
    auto& seen = how->conns[idx];
    asio::steady_timer idle(s.get_executor());
    armIdle(idle, s, *how);
    std::string head = co_await readUntil(s, "\r\n\r\n");
    idle.cancel();
    seen.read += head;
    if (head.find("\r\n\r\n") == std::string::npos) {
      seen.ended = true;
      co_return;
    }
    ++seen.requests;
    if (co_await hungUp(s, *how, idx)) co_return;
    int code = how->replyCode[idx];
    co_await reply(s, seen, code ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"
                                 : "HTTP/1.1 200 Connection established\r\n\r\n");
    if (code) co_return;
    co_await echo(s, seen);
  };
}

// A wave of tunnels a browser asks for, spread from the first ask to the last.
struct Wave {
  int tunnels;
  Clock::duration spread{};
};

class Standby : public ::testing::Test {
 protected:
  static Deadline ctx(Clock::duration d = 25s) { return Clock::now() + d; }

  UpResult<ConnPtr> dial(const Upstream& u, Deadline c = ctx()) {
    auto r = runTask(io_, conn_->dial(u, c, "192.0.2.1", 443));
    return r ? std::move(*r) : std::unexpected(UpstreamError{UpstreamCode::timeout, "hung"});
  }
  // n tunnels opened at once.
  std::vector<UpResult<ConnPtr>> burst(const Upstream& u, int n) {
    auto out = std::make_shared<std::vector<std::optional<UpResult<ConnPtr>>>>(n);
    for (int i = 0; i < n; ++i)
      asio::co_spawn(io_, conn_->dial(u, ctx(), "192.0.2.1", 443), [out, i](std::exception_ptr e, UpResult<ConnPtr> r) {
        if (!e) (*out)[i] = std::move(r);
      });
    waitFor([&] { return std::all_of(out->begin(), out->end(), [](auto& r) { return r.has_value(); }); }, 20s);
    std::vector<UpResult<ConnPtr>> got;
    for (auto& r : *out) got.push_back(r ? std::move(*r) : std::unexpected(UpstreamError{UpstreamCode::timeout, "hung"}));
    return got;
  }
  // A page's waves as a browser asks for them: each wave begins a pause after the previous one's
  // tunnels got through, its tunnels spread over its spread; a wave's tunnels stay open until the
  // next begins. How many of each wave's tunnels took a standby; every tunnel must get through.
  std::vector<uint64_t> replayPage(const Upstream& u, const std::vector<Wave>& waves, Clock::duration pause,
                                   const std::function<void(size_t wave)>& before = {}) {
    std::vector<uint64_t> took;
    std::vector<ConnPtr> open;
    for (size_t w = 0; w < waves.size(); ++w) {
      if (w > 0) settle(io_, pause);
      if (before) before(w);
      for (auto& c : open) c->close();
      open.clear();
      const uint64_t usedBefore = conn_->standbyCounts().used;
      auto out = std::make_shared<std::vector<std::optional<UpResult<ConnPtr>>>>(waves[w].tunnels);
      const auto step = waves[w].tunnels > 1 ? waves[w].spread / (waves[w].tunnels - 1) : Clock::duration{};
      for (int i = 0; i < waves[w].tunnels; ++i) {
        if (i > 0 && step > Clock::duration{}) settle(io_, step);
        asio::co_spawn(io_, conn_->dial(u, ctx(), "192.0.2.1", 443),
                       [out, i](std::exception_ptr e, UpResult<ConnPtr> r) {
                         if (!e) (*out)[i] = std::move(r);
                       });
      }
      waitFor([&] { return std::all_of(out->begin(), out->end(), [](auto& r) { return r.has_value(); }); }, 10s);
      took.push_back(conn_->standbyCounts().used - usedBefore);
      for (auto& r : *out) {
        if (r && *r)
          open.push_back(**r);
        else
          ADD_FAILURE() << "wave " << w << ": " << (r ? r->error().error() : std::string("hung"));
      }
    }
    for (auto& c : open) c->close();
    return took;
  }

  // Runs the loop until pred holds or limit passes; whether it holds.
  bool waitFor(const std::function<bool()>& pred, Clock::duration limit = 5s) {
    io_.restart();
    auto end = Clock::now() + limit;
    while (!pred() && Clock::now() < end) io_.run_one_for(10ms);
    return pred();
  }
  std::string echoOver(const ConnPtr& c, std::string msg) { return runTask(io_, echoOnce(c, std::move(msg))).value_or("hung"); }

  // The first tunnel through a freshly set upstream, then its first standby made ready.
  void firstTunnelThenStandby(const Upstream& u) {
    conn_->setCurrent(u);
    auto r = dial(u);
    ASSERT_TRUE(r) << r.error().error();
    first_ = *r;
    ASSERT_TRUE(waitFor([&] { return conn_->standbys() == 1; })) << "no standby was made ready";
  }

  EnvVar noPipe_{"QVVH_NO_PIPELINE", nullptr};
  EnvVar noStandby_{"QVVH_NO_STANDBY", nullptr};
  // One standby at most unless a test says otherwise: which connection is which stays plain.
  EnvVar oneStandby_{"QVVH_STANDBY_MAX", "1"};
  asio::io_context io_;
  std::shared_ptr<Connector> conn_ = std::make_shared<Connector>();
  ConnPtr first_;
};

const std::string kRequest = bytes({5, 1, 0, 1, 192, 0, 2, 1, 1, 187});  // CONNECT 192.0.2.1:443

// Many tunnels at once through an upstream whose pipelining is not known yet: one handshake finds
// out, the others wait for it; no tunnel takes a second connection and the site sees each CONNECT
// once, also when the CONNECT replies are later than the race's bound. The second burst finds
// standbys ready (as many as the pool holds at most) and the rest dial at once, none waiting for
// the standbys being made meanwhile.
TEST_F(Standby, BurstUsesOneConnectionAndOneConnectPerTunnel) {
  EnvVar most("QVVH_STANDBY_MAX", nullptr);
  struct Case {
    const char* name;
    bool dropPipelined;
    Clock::duration replyDelay;
    bool standbys;
    int burst;
    int extraConnections;  // beyond one per tunnel and the standbys
    bool keepsPipelining;
  };
  const Case cases[] = {
      {"takes pipelining, slow CONNECT replies", false, 600ms, false, 12, 0, true},
      {"takes pipelining, slow CONNECT replies, standbys", false, 600ms, true, 12, 0, true},
      {"drops pipelined bytes", true, 0ms, false, 12, 1, false},  // the one race's second connection
      {"400 at once, standbys", false, 0ms, true, 400, 0, true},
  };
  const size_t poolMost = StandbyLimits{}.most;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conn_ = std::make_shared<Connector>();
    auto how = std::make_shared<Script>();
    how->dropPipelined = c.dropPipelined;
    how->replyDelay = c.replyDelay;
    ScriptServer srv(io_, socksUpstream(how));
    Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
    if (c.standbys) conn_->setCurrent(u);
    std::vector<ConnPtr> open;
    for (int round = 0; round < 2; ++round) {
      const auto t0 = Clock::now();
      for (auto& r : burst(u, c.burst)) {
        ASSERT_TRUE(r) << r.error().error();
        open.push_back(*r);
      }
      EXPECT_LT(Clock::now() - t0, 10s);
      if (c.standbys && round == 0) {
        ASSERT_TRUE(waitFor([&] { return conn_->standbys() == poolMost; }));
      }
    }
    settle(io_, 100ms);
    EXPECT_EQ(how->requests(), 2 * c.burst);
    int withRequest = 0;
    for (auto& [i, seen] : how->conns) {
      EXPECT_LE(seen.requests, 1) << "connection " << i;
      withRequest += seen.requests;
    }
    EXPECT_EQ(withRequest, 2 * c.burst);
    const auto& counts = conn_->standbyCounts();
    // One per tunnel, but those that took a standby, and every standby begun.
    EXPECT_EQ(srv.accepted(),
              2 * c.burst - static_cast<int>(counts.used) + static_cast<int>(counts.begun) + c.extraConnections);
    if (c.standbys) {
      EXPECT_EQ(counts.used, poolMost);
      EXPECT_LE(counts.begun, 2 * poolMost) << "no more than the pool's most on top of what was used";
    }
    EXPECT_EQ(conn_->canPipeline(u), c.keepsPipelining);
    for (auto& o : open) o->close();
    conn_->shutdown();
    settle(io_, 50ms);
  }
}

// A tunnel on a standby costs one exchange with the upstream: it sends its request and the
// upstream replies once; the greeting and login were done before the tunnel began.
TEST_F(Standby, TunnelOnAStandbySendsOnlyItsConnect) {
  struct Case {
    const char* type;
    bool login;
    std::string request;  // what the standby receives for the tunnel
    int repliesBefore;    // what the upstream wrote on the standby while it was made ready
  };
  const std::string httpRequest = "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n";
  const Case cases[] = {
      {"socks5", true, kRequest, 2},
      {"socks5", false, kRequest, 1},
      {"http", false, httpRequest, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.login ? " with login" : ""));
    conn_ = std::make_shared<Connector>();
    auto how = std::make_shared<Script>();
    how->login = c.login;
    ScriptServer srv(io_, c.type == std::string("http") ? httpUpstream(how) : socksUpstream(how));
    Upstream u{c.type, "127.0.0.1", srv.port()};
    if (c.login) u.username = "alice", u.password = "s3cret";
    firstTunnelThenStandby(u);
    auto& standby = how->conns[1];
    EXPECT_EQ(standby.replies, c.repliesBefore);
    const size_t readBefore = standby.read.size();

    auto r = dial(u);
    ASSERT_TRUE(r) << r.error().error();
    EXPECT_EQ(conn_->standbyCounts().used, 1u);
    EXPECT_EQ(standby.requests, 1);
    EXPECT_EQ(standby.replies, c.repliesBefore + 1);
    EXPECT_EQ(hex(standby.read.substr(readBefore, c.request.size())), hex(c.request));
    EXPECT_EQ(echoOver(*r, "on a standby"), "on a standby");
    (*r)->close();
    first_->close();
    conn_->shutdown();
    settle(io_, 50ms);
  }
}

// A standby that the upstream closed or wrote on while it waited is dropped unused, and the
// tunnel goes through a new connection.
TEST_F(Standby, StandbyTheUpstreamClosedOrWroteOnIsNotUsed) {
  for (auto idle : {Script::Idle::close, Script::Idle::write}) {
    SCOPED_TRACE(idle == Script::Idle::close ? "closed" : "wrote");
    conn_ = std::make_shared<Connector>();
    auto how = std::make_shared<Script>();
    how->idle = idle;
    how->idleAfter = 150ms;
    ScriptServer srv(io_, socksUpstream(how));
    Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
    first_ = nullptr;
    conn_->setCurrent(u);
    auto r0 = dial(u);
    ASSERT_TRUE(r0) << r0.error().error();
    ASSERT_TRUE(waitFor([&] { return how->conns.size() >= 2 && how->conns[1].replies == 2; }));
    settle(io_, 400ms);  // the upstream has acted on the idle standby

    auto r = dial(u);
    ASSERT_TRUE(r) << r.error().error();
    EXPECT_EQ(how->conns[1].requests, 0);
    EXPECT_EQ(conn_->standbyCounts().used, 0u);
    EXPECT_GE(conn_->standbyCounts().discarded, 1u);
    EXPECT_EQ(how->requests(), 2);
    EXPECT_EQ(echoOver(*r, "fresh"), "fresh");
    (*r)->close();
    (*r0)->close();
    conn_->shutdown();
    settle(io_, 50ms);
  }
}

// The CONNECT on a standby reached the upstream (its kernel acknowledged it): the upstream has it,
// so a hang-up without a reply, at once or after the probe found the upstream alive, is the
// tunnel's answer, as a reply that refuses is. No second try: a site behind a slow upstream must
// never see a second CONNECT.
TEST_F(Standby, ConnectOnAStandbyTheUpstreamHasIsNotSentAgain) {
  const UpstreamError socksHungUp{UpstreamCode::protocol, "upstream closed the connection after the request"};
  const UpstreamError httpHungUp{UpstreamCode::protocol, "upstream is not an HTTP proxy (bad CONNECT reply)"};
  struct Case {
    const char* type;
    std::optional<Clock::duration> hangUpAfter;  // else it refuses
    UpstreamError want;
  };
  const Case cases[] = {
      {"socks5", 0ms, socksHungUp},
      {"http", 0ms, httpHungUp},
      {"socks5", PathMemory::kMinProbeWait + 300ms, socksHungUp},
      {"http", PathMemory::kMinProbeWait + 300ms, httpHungUp},
      {"socks5", std::nullopt, UpstreamError{UpstreamCode::target, "upstream: connection refused by target"}},
      {"http", std::nullopt, UpstreamError{UpstreamCode::target, "upstream HTTP proxy answered 403"}},
  };
  for (const auto& c : cases) {
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(c.hangUpAfter.value_or(0ms));
    SCOPED_TRACE(std::string(c.type) + (c.hangUpAfter ? ": hang-up after " + std::to_string(after.count()) + " ms" : ": refusal"));
    conn_ = std::make_shared<Connector>();
    auto how = std::make_shared<Script>();
    if (c.hangUpAfter) {
      how->closeOnRequest = {1};
      how->closeAfter = *c.hangUpAfter;
    } else {
      how->replyCode[1] = 5;
    }
    ScriptServer srv(io_, c.type == std::string("http") ? httpUpstream(how) : socksUpstream(how));
    Upstream u{c.type, "127.0.0.1", srv.port(), "alice", "s3cret"};
    firstTunnelThenStandby(u);
    const auto t0 = Clock::now();
    auto r = dial(u);
    EXPECT_GE(Clock::now() - t0, c.hangUpAfter.value_or(0ms));
    EXPECT_EQ(conn_->standbyCounts().used, 1u);
    EXPECT_EQ(how->conns[1].requests, 1);
    settle(io_, 100ms);
    EXPECT_EQ(how->requests(), 2) << "the request was sent again";
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    first_->close();
    conn_->shutdown();
    settle(io_, 50ms);
  }
}

// Setting another upstream, clearing it, and shutting down each close the standbys at once.
TEST_F(Standby, UpstreamChangeAndShutdownCloseStandbys) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    conn_ = std::make_shared<Connector>();
    auto how = std::make_shared<Script>();
    ScriptServer srv(io_, socksUpstream(how));
    Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
    firstTunnelThenStandby(u);
    if (way == 0) conn_->setCurrent(Upstream{"socks5", "127.0.0.1", srv.port(), "bob", "other"});
    if (way == 1) conn_->setCurrent(std::nullopt);
    if (way == 2) conn_->shutdown();
    EXPECT_EQ(conn_->standbys(), 0u);
    EXPECT_TRUE(waitFor([&] { return how->conns[1].ended; }, 1s)) << "the standby was not closed";
    // The old upstream is no longer the current one: its tunnels get no standby.
    auto r = dial(u);
    ASSERT_TRUE(r) << r.error().error();
    settle(io_, 200ms);
    EXPECT_EQ(srv.accepted(), 3);
    EXPECT_EQ(conn_->standbyCounts().used, 0u);
    (*r)->close();
    first_->close();
    settle(io_, 50ms);
  }
}

// An unused standby is closed at the end of its life; its age counts time the machine slept,
// and one found too old when a tunnel wants it is closed, never used.
TEST_F(Standby, ExpiryAndAgeAcrossSleep) {
  auto how = std::make_shared<Script>();
  ScriptServer srv(io_, socksUpstream(how));
  Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
  conn_->setStandbyLimits(StandbyLimits{300ms, 30s, 10s, 4});
  firstTunnelThenStandby(u);
  auto t0 = Clock::now();
  ASSERT_TRUE(waitFor([&] { return how->conns[1].ended; }, 2s)) << "the standby outlived its life";
  EXPECT_GE(Clock::now() - t0, 200ms);
  EXPECT_GE(conn_->standbyCounts().discarded, 1u);
  conn_->shutdown();
  first_->close();

  // A machine that slept 9 s: the steady clock did not move, the standby's age did.
  conn_ = std::make_shared<Connector>();
  auto slept = std::make_shared<BootClock::duration>(0);
  conn_->setBootClock([slept] { return BootClock::now() + *slept; });
  auto how2 = std::make_shared<Script>();
  ScriptServer srv2(io_, socksUpstream(how2));
  Upstream u2{"socks5", "127.0.0.1", srv2.port(), "alice", "s3cret"};
  firstTunnelThenStandby(u2);
  *slept = 9s;
  auto r = dial(u2);
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_EQ(conn_->standbyCounts().used, 0u);
  EXPECT_EQ(how2->conns[1].requests, 0);
  EXPECT_TRUE(waitFor([&] { return how2->conns[1].ended; }, 1s));
  (*r)->close();
  first_->close();
  conn_->shutdown();
  settle(io_, 50ms);
}

// No standby after the upstream refused the login, nor after a standby could not be made ready,
// until a tunnel gets through again, and then only after a pause. A refusal costs no more than
// the standby begun beside the refused tunnel.
TEST_F(Standby, NoneAfterARefusedLoginUntilATunnelGetsThrough) {
  auto how = std::make_shared<Script>();
  how->refuseLogins = true;
  ScriptServer srv(io_, socksUpstream(how));
  Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
  conn_->setCurrent(u);
  auto refused = dial(u);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, UpstreamCode::auth);
  settle(io_, 300ms);
  EXPECT_LE(srv.accepted(), 2) << "the tunnel and the one standby begun beside it";
  const int afterRefusal = srv.accepted();

  how->refuseLogins = false;
  how->refuseLogin = {afterRefusal + 1};  // the tunnel gets through; the standby after it is refused
  auto ok = dial(u);
  ASSERT_TRUE(ok) << ok.error().error();
  ASSERT_TRUE(waitFor([&] { return srv.accepted() == afterRefusal + 2; }, 3s)) << "no standby after the pause";
  settle(io_, 2500ms);
  EXPECT_EQ(srv.accepted(), afterRefusal + 2) << "none tried after the refused one";
  EXPECT_EQ(conn_->standbyCounts().opened, 0u);

  auto again = dial(u);  // gets through; standbys may be made again, after a longer pause
  ASSERT_TRUE(again) << again.error().error();
  EXPECT_TRUE(waitFor([&] { return conn_->standbys() == 1; }, 6s));
  (*ok)->close();
  (*again)->close();
  conn_->shutdown();
  settle(io_, 50ms);
}

TEST_F(Standby, VariablesTurnThemOff) {
  for (auto [name, value] : {std::pair{"QVVH_NO_STANDBY", "1"}, std::pair{"QVVH_STANDBY_MAX", "0"}}) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    EnvVar off(name, value);
    conn_ = std::make_shared<Connector>();
    auto how = std::make_shared<Script>();
    ScriptServer srv(io_, socksUpstream(how));
    Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
    conn_->setCurrent(u);
    for (int i = 0; i < 3; ++i) {
      auto r = dial(u);
      ASSERT_TRUE(r) << r.error().error();
      (*r)->close();
    }
    settle(io_, 300ms);
    EXPECT_EQ(srv.accepted(), 3);
    EXPECT_EQ(conn_->standbyCounts().begun, 0u);
  }
}

// The waves of a page through an upstream with a login: every wave after the document's finds its
// standbys ready (the body's larger than the pool: as many as it holds at first, then those made
// meanwhile), one upstream connection carries each tunnel, and the connections opened beyond the
// tunnels are at most a quarter of them. Once the page is done, the spares age out and none is
// made after them.
const std::vector<Wave> kPage = {{2}, {4}, {16, 70ms}, {2}, {6}, {5}};

TEST_F(Standby, APageFindsItsStandbysAndOpensFewSpare) {
  EnvVar most("QVVH_STANDBY_MAX", nullptr);
  auto how = std::make_shared<Script>();
  ScriptServer srv(io_, socksUpstream(how));
  Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
  conn_->setStandbyLimits(StandbyLimits{.life = 1s, .active = 1s});
  conn_->setCurrent(u);
  auto took = replayPage(u, kPage, 200ms);
  int tunnels = 0;
  for (auto& w : kPage) tunnels += w.tunnels;
  ASSERT_EQ(took.size(), kPage.size());
  EXPECT_EQ(took[0], 0u) << "the document's: no standby before the first tunnel";
  EXPECT_EQ(took[1], 4u);
  EXPECT_GE(took[2], StandbyLimits{}.most);
  EXPECT_EQ(took[3], 2u);
  EXPECT_EQ(took[4], 6u);
  EXPECT_EQ(took[5], 5u);
  settle(io_, 100ms);
  const int afterPage = srv.accepted();
  EXPECT_TRUE(waitFor([&] { return conn_->standbys() == 0 && conn_->standbysMaking() == 0; }, 3s));
  settle(io_, 500ms);
  EXPECT_EQ(srv.accepted(), afterPage) << "standbys made after the page was done";
  EXPECT_EQ(how->requests(), tunnels);
  for (auto& [i, seen] : how->conns) EXPECT_LE(seen.requests, 1) << "connection " << i;
  const auto& counts = conn_->standbyCounts();
  EXPECT_EQ(srv.accepted(), tunnels - static_cast<int>(counts.used) + static_cast<int>(counts.begun));
  EXPECT_LE(srv.accepted() - tunnels, tunnels / 4) << "connections opened and never used";
  EXPECT_EQ(counts.begun - counts.used, counts.discarded);
  conn_->shutdown();
  settle(io_, 50ms);
}

// The login stops working half-way through a page (it was changed elsewhere): the standbys being
// made are refused and the pool stops at the first refusal; later tunnels are the browser's own.
// The upstream sees no more refused standby logins than the pool held at most.
TEST_F(Standby, ALoginRefusedHalfWayStartsNoStormOfLogins) {
  EnvVar most("QVVH_STANDBY_MAX", nullptr);
  auto how = std::make_shared<Script>();
  ScriptServer srv(io_, socksUpstream(how));
  Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
  conn_->setCurrent(u);
  int acceptedAtChange = 0;
  uint64_t begunAtChange = 0;
  std::vector<ConnPtr> open;
  const std::vector<Wave> firstHalf(kPage.begin(), kPage.begin() + 3);
  replayPage(u, firstHalf, 200ms);
  settle(io_, 100ms);
  acceptedAtChange = srv.accepted();
  begunAtChange = conn_->standbyCounts().begun;
  how->refuseLogins = true;
  int later = 0, laterOk = 0;
  for (size_t w = 3; w < kPage.size(); ++w) {
    for (auto& r : burst(u, kPage[w].tunnels)) {
      ++later;
      if (r) {
        ++laterOk;
        open.push_back(*r);
      } else {
        EXPECT_EQ(r.error().code, UpstreamCode::auth);
      }
    }
    settle(io_, 200ms);
  }
  settle(io_, 2s);
  const auto& counts = conn_->standbyCounts();
  EXPECT_LE(counts.begun - begunAtChange, StandbyLimits{}.most) << "standbys begun after the change";
  EXPECT_EQ(srv.accepted() - acceptedAtChange,
            (later - laterOk) + static_cast<int>(counts.begun - begunAtChange)) << "one connection per refused tunnel";
  EXPECT_EQ(conn_->standbys(), 0u);
  for (auto& o : open) o->close();
  conn_->shutdown();
  settle(io_, 50ms);
}

// An upstream that keeps at most four of the user's connections open and closes one more at once,
// as it arrives or once its login is done. Tunnels come in pairs, each pair closed before the
// next: they always fit, but the pool would not. It shrinks to what the upstream keeps and
// pauses, instead of reconnecting in a loop; every tunnel gets through.
TEST_F(Standby, AnUpstreamThatKeepsFewerConnectionsShrinksThePool) {
  EnvVar most("QVVH_STANDBY_MAX", nullptr);
  for (bool atLogin : {false, true}) {
    SCOPED_TRACE(atLogin ? "closed once logged in" : "closed as it arrives");
    conn_ = std::make_shared<Connector>();
    auto how = std::make_shared<Script>();
    how->keepAtMost = 4;
    how->closeExtraAtLogin = atLogin;
    ScriptServer srv(io_, socksUpstream(how));
    Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
    conn_->setCurrent(u);
    const std::vector<Wave> pairs(16, Wave{2});
    auto took = replayPage(u, pairs, 250ms);
    const auto& counts = conn_->standbyCounts();
    const int tunnels = 2 * static_cast<int>(pairs.size());
    EXPECT_GE(counts.lost, 1u) << "the upstream closed none: the test shows nothing";
    EXPECT_LE(counts.lost, 5u) << "a loop of reconnects";
    EXPECT_LE(srv.accepted() - tunnels, 4 + static_cast<int>(counts.lost)) << "connections beyond the tunnels";
    EXPECT_GE(counts.used, static_cast<uint64_t>(tunnels / 2)) << "the standbys it keeps are still used";
    conn_->shutdown();
    settle(io_, 50ms);
  }
}

}  // namespace
}  // namespace vh
