// A network that fails in part (root only; skipped with the reason otherwise): an address whose
// packets vanish, a connection whose packets vanish after it was made, and a name with two
// addresses, in a namespace of the test's own.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/ssl.hpp>
#include <map>
#include <optional>

#include "harness.hpp"
#include "racing.hpp"
#include "instance/netwatch.hpp"
#include "stream/kernel.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/proc.hpp"
#include "upstream/attempts.hpp"
#include "upstream/connector.hpp"
#include "upstream/iplit.hpp"

namespace vh {
namespace {

using namespace vh::test;

constexpr const char* kDead = "198.18.7.1";
constexpr const char* kLive = "198.18.7.2";
// Two more, either of them made to die as a test goes.
constexpr const char* kFirst = "198.18.7.3";
constexpr const char* kSecond = "198.18.7.4";
constexpr const char* kDead6 = "2001:2::1";
constexpr const char* kLive6 = "2001:2::2";

PartialNet::Setup twoAddresses() {
  return {{kDead, kLive, kFirst, kSecond, kDead6, kLive6}, {{kDead, "qvup.test"}, {kLive, "qvup.test"}}};
}

tcp::endpoint at(const char* addr, int port) { return {asio::ip::make_address(addr), static_cast<uint16_t>(port)}; }

TEST(PartialNet, NameHasBothAddressesAndDropsComeAndGo) {
  PartialNet net(twoAddresses());
  VH_NEED_PARTIAL_NET(net);
  auto names = run(net.inside({"/usr/bin/getent", "ahostsv4", "qvup.test"}));
  ASSERT_EQ(names.status, 0) << names.err;
  const auto dead = names.out.find(kDead), live = names.out.find(kLive);
  ASSERT_NE(dead, std::string::npos) << names.out;
  ASSERT_NE(live, std::string::npos) << names.out;
  EXPECT_LT(dead, live) << names.out;
  // Outside the namespace the name is unknown.
  EXPECT_NE(run({"/usr/bin/getent", "ahostsv4", "qvup.test"}).status, 0);

  // This process, its hosts file too: the system's resolver gives both, in order.
  PartialNet::Scope in(net, true);
  ASSERT_TRUE(in.ok());
  asio::io_context io;
  auto found = runTask(io, platformResolve("qvup.test", Clock::now() + 5s));
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found) << found->error().message();
  EXPECT_EQ(**found, (std::vector<asio::ip::address>{asio::ip::make_address(kDead), asio::ip::make_address(kLive)}));

  auto once = [&](Clock::duration limit) {
    return runTask(io, outcome(raceConnect({at(kDead, 9)}, 1s, Clock::now() + limit)));
  };
  // Nothing listens: refused at once, which is not what a dead address does.
  auto refused = once(2s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), asio::error::connection_refused);
  ASSERT_TRUE(net.dropTo(kDead));
  const long synsBefore = net.droppedSyns();
  auto hung = once(300ms);
  ASSERT_TRUE(hung);
  EXPECT_EQ(hung->error(), asio::error::timed_out);
  EXPECT_EQ(net.droppedSyns(), synsBefore + 1) << "the connect's SYN was not counted";
  ASSERT_TRUE(net.passTo(kDead));
  auto again = once(2s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->error(), asio::error::connection_refused);
}

// The test's sockets are made in the namespace.
class InPartialNet : public ::testing::Test {
 protected:
  void SetUp() override {
    VH_NEED_PARTIAL_NET(net);
    in.emplace(net);
    ASSERT_TRUE(in->ok());
  }
  PartialNet net{twoAddresses()};
  std::optional<PartialNet::Scope> in;
  asio::io_context io;
};

TEST_F(InPartialNet, RaceOverADeadFirstAddress) {
  ScriptServer live(io, [](tcp::socket s, int) -> Task<void> { co_await readToEnd(s, 2s); }, kLive);
  ASSERT_TRUE(net.dropTo(kDead));
  PathMemory memory;
  const std::string key = "qvup.test:" + std::to_string(live.port());
  for (int dial = 0; dial < 2; ++dial) {
    SCOPED_TRACE("dial " + std::to_string(dial));
    std::vector<tcp::endpoint> eps;
    for (const auto& a : memory.order(key, {asio::ip::make_address(kDead), asio::ip::make_address(kLive)}))
      eps.emplace_back(a, static_cast<uint16_t>(live.port()));
    const auto delay = memory.attemptDelay(key);
    const auto t0 = Clock::now();
    auto r = runTask(io, outcome(raceConnect(eps, delay, t0 + 5s)));
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ((*r)->socket.remote_endpoint().address().to_string(), kLive);
    if (dial == 0) {
      // The first dial pays one attempt delay; it learns which address answers.
      EXPECT_EQ(delay, 250ms);
      EXPECT_EQ((*r)->index, 1u);
      EXPECT_GE(took, 250ms);
      EXPECT_LT(took, 1000ms);
    } else {
      // Later ones go to that address first and pay nothing.
      EXPECT_EQ((*r)->index, 0u);
      EXPECT_LT(took, 200ms);
    }
    memory.won(key, eps[(*r)->index].address(), (*r)->connectTime);
  }
  settle(io);
  EXPECT_EQ(live.accepted(), 2);
}

// A connection made while the path worked, whose packets vanish afterwards: a request written on
// it stays unacknowledged, and the probe calls the path dead within its wait, whether the request
// was lost on its way out (held in this machine's queue) or the peer's acknowledgement on its way
// back. Another connection on the same namespace, still alive, is told apart.
TEST_F(InPartialNet, DeadPathAfterTheRequest) {
  for (auto way : {PartialNet::Way::from, PartialNet::Way::to}) {
    SCOPED_TRACE(way == PartialNet::Way::from ? "the peer's packets vanish" : "ours to the peer vanish");
    ASSERT_TRUE(net.clearDrops());
    tcp::acceptor deadAcc(io, at(kLive, 0)), liveAcc(io, at(kLive, 0));
    tcp::socket toDead(io), toLive(io);
    toDead.connect(deadAcc.local_endpoint());
    toLive.connect(liveAcc.local_endpoint());
    tcp::socket deadPeer = deadAcc.accept(), livePeer = liveAcc.accept();
    ASSERT_TRUE(net.dropPort(deadAcc.local_endpoint().port(), way));

    const std::string request(100, 'c');
    asio::write(toDead, asio::buffer(request));
    asio::write(toLive, asio::buffer(request));
    ConnPtr dead = Conn::plain(std::move(toDead)), live = Conn::plain(std::move(toLive));
    const auto t0 = Clock::now();
    auto deadVerdict = runTask(io, probeStandby(*dead, 300ms));
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(deadVerdict);
    EXPECT_EQ(*deadVerdict, ProbeVerdict::DeadPath);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(unackedBytes(dead->socket().native_handle()), std::optional<size_t>(request.size()));

    auto liveVerdict = runTask(io, probeStandby(*live, 300ms));
    ASSERT_TRUE(liveVerdict);
    EXPECT_EQ(*liveVerdict, ProbeVerdict::Alive);
    EXPECT_EQ(unackedBytes(live->socket().native_handle()), std::optional<size_t>(0));
  }
}

// The first SYN of a connect vanishes and the second, sent after the initial timeout of 1 s, gets
// through: that second is no round trip (the answer might be the first SYN's), so the attempt
// delay stays short instead of growing to its 2 s ceiling.
TEST_F(InPartialNet, AConnectWhoseSynWasSentAgainTeachesNoLongRoundTrip) {
  ScriptServer live(io, [](tcp::socket s, int) -> Task<void> { co_await readToEnd(s, 3s); }, kLive);
  const auto port = static_cast<uint16_t>(live.port());
  ProxyAddresses addrs;
  ASSERT_TRUE(net.dropTo(kLive));
  auto done = std::make_shared<std::optional<error_code>>();
  const auto t0 = Clock::now();
  asio::co_spawn(
      io,
      [&addrs, port, t0, done]() -> Task<void> {
        auto s = co_await addrs.connect(kLive, port, t0 + 5s);
        done->emplace(s ? error_code{} : s.error());
      },
      asio::detached);
  io.restart();
  io.run_for(300ms);
  ASSERT_TRUE(net.passTo(kLive));
  io.restart();
  for (auto end = Clock::now() + 5s; !*done && Clock::now() < end;) io.run_one_for(10ms);
  ASSERT_TRUE(*done);
  ASSERT_FALSE(**done) << (*done)->message();
  EXPECT_GE(Clock::now() - t0, 900ms) << "the first SYN was not dropped";
  const std::string key = joinHostPort(kLive, port);
  const auto srtt = addrs.paths().srtt(key);
  EXPECT_TRUE(!srtt || *srtt < 100ms) << std::chrono::duration_cast<std::chrono::milliseconds>(*srtt).count();
  EXPECT_LE(addrs.paths().attemptDelay(key), PathMemory::kDefaultAttemptDelay);
  EXPECT_EQ(addrs.paths().winner(key), std::optional(asio::ip::make_address(kLive)));
}

// ---- the connector over such a network -----------------------------------------------------------

// A scripted upstream: SOCKS5 with a login, or HTTP (over TLS for https). It answers each request
// with success after `delay`, then waits for the end. It notes each connection's client port and
// the address it reached, and the requests (CONNECTs) that reached it.
struct UpstreamLog {
  Clock::duration delay{};
  std::map<int, uint16_t> clientPort;
  std::map<int, std::string> reached;
  std::map<int, int> connects;
  std::map<int, asio::basic_socket<tcp>*> open;  // the upstream's end of each connection, while it serves
  int totalConnects() const {
    int n = 0;
    for (auto& [i, k] : connects) n += k;
    return n;
  }
  // The connections that never got a request (the standbys among them).
  std::vector<int> withoutRequest() const {
    std::vector<int> out;
    for (auto& [idx, port] : clientPort)
      if (!connects.count(idx)) out.push_back(idx);
    return out;
  }
};

std::string plainText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

// Reads into buf until it holds n bytes; false when the stream ended first.
template <class Stream>
Task<bool> fillTo(Stream& s, std::string& buf, size_t n) {
  std::array<char, 512> tmp;
  while (buf.size() < n) {
    auto [ec, got] = co_await s.async_read_some(asio::buffer(tmp), tupleAwait);
    if (ec) co_return false;
    buf.append(tmp.data(), got);
  }
  co_return true;
}

constexpr std::string_view kHeadEnd = "\r\n\r\n";
const std::string kMethodLogin = bytes({5, 2}), kLoginOk = bytes({1, 0});
const std::string kSocksOk = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0});
const std::string kHttpOk = "HTTP/1.1 200 Connection established\r\n\r\n";

template <class Stream>
Task<void> serveTunnel(Stream& s, bool socks, std::shared_ptr<UpstreamLog> log, int idx) {
  log->open[idx] = &s.lowest_layer();
  struct Gone {
    UpstreamLog& log;
    int idx;
    ~Gone() { log.open.erase(idx); }
  } gone{*log, idx};
  std::string buf;
  auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<uint8_t>(buf[i])); };
  if (socks) {
    // Greeting, login, request: read in turn, whether they came pipelined or not.
    if (!co_await fillTo(s, buf, 2) || !co_await fillTo(s, buf, 2 + byte(1))) co_return;
    buf.erase(0, 2 + byte(1));
    co_await asio::async_write(s, asio::buffer(kMethodLogin), tupleAwait);
    if (!co_await fillTo(s, buf, 2) || !co_await fillTo(s, buf, 3 + byte(1)) ||
        !co_await fillTo(s, buf, 3 + byte(1) + byte(2 + byte(1))))
      co_return;
    buf.erase(0, 3 + byte(1) + byte(2 + byte(1)));
    co_await asio::async_write(s, asio::buffer(kLoginOk), tupleAwait);
    if (!co_await fillTo(s, buf, 5)) co_return;
    const size_t len = byte(3) == 1 ? 10 : byte(3) == 4 ? 22 : 7 + byte(4);
    if (!co_await fillTo(s, buf, len)) co_return;
  } else {
    while (buf.find(kHeadEnd) == std::string::npos)
      if (!co_await fillTo(s, buf, buf.size() + 1)) co_return;
  }
  ++log->connects[idx];
  asio::steady_timer late(s.get_executor(), log->delay);
  co_await late.async_wait(tupleAwait);
  co_await asio::async_write(s, asio::buffer(socks ? kSocksOk : kHttpOk), tupleAwait);
  asio::steady_timer cap(s.get_executor(), 10s);
  cap.async_wait([&s](error_code ec) {
    if (!ec) s.lowest_layer().close(ec);
  });
  std::array<char, 512> tmp;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), tupleAwait);
    if (ec) break;
  }
  cap.cancel();
}

// tls: the server's context for https, else null.
ScriptServer::Script upstreamScript(const std::string& type, std::shared_ptr<UpstreamLog> log,
                                    std::shared_ptr<asio::ssl::context> tls = nullptr) {
  return [type, log, tls](tcp::socket s, int idx) -> Task<void> {
    error_code ec;
    log->clientPort[idx] = s.remote_endpoint(ec).port();
    log->reached[idx] = plainText(s.local_endpoint(ec).address());
    if (type != "https") {
      co_await serveTunnel(s, type == "socks5", log, idx);
      co_return;
    }
    asio::ssl::stream<tcp::socket> t(std::move(s), *tls);
    auto [hec] = co_await t.async_handshake(asio::ssl::stream_base::server, tupleAwait);
    if (!hec) co_await serveTunnel(t, false, log, idx);
  };
}

HostResolver answering(std::vector<const char*> addrs, std::shared_ptr<int> calls = std::make_shared<int>()) {
  return [addrs, calls](std::string, Deadline) -> Task<ResolvedAddrs> {
    ++*calls;
    std::vector<asio::ip::address> out;
    for (const char* a : addrs) out.push_back(asio::ip::make_address(a));
    co_return out;
  };
}

class ConnectorInPartialNet : public InPartialNet {
 protected:
  std::pair<UpResult<ConnPtr>, Clock::duration> tunnel(const Upstream& u) {
    const auto t0 = Clock::now();
    auto r = runTask(io, conn->dial(u, t0 + 10s, "192.0.2.1", 443));
    const auto took = Clock::now() - t0;
    if (!r) return {std::unexpected(UpstreamError{UpstreamCode::timeout, "the test's own limit"}), took};
    if (*r) open.push_back(**r);
    return {std::move(*r), took};
  }
  // A dial left running while the test changes the network under it; its result lands in the value.
  std::shared_ptr<std::optional<UpResult<ConnPtr>>> startDial(const Upstream& u, Deadline until) {
    auto done = std::make_shared<std::optional<UpResult<ConnPtr>>>();
    asio::co_spawn(io, conn->dial(u, until, "192.0.2.1", 443),
                   [done](std::exception_ptr, UpResult<ConnPtr> r) { done->emplace(std::move(r)); });
    return done;
  }
  bool runUntil(const std::function<bool()>& pred, Clock::duration limit = 5s) {
    io.restart();
    for (auto end = Clock::now() + limit; !pred() && Clock::now() < end;) io.run_one_for(10ms);
    return pred();
  }
  bool waitForStandbys(size_t n) {
    return runUntil([&] { return conn->standbys() >= n; });
  }
  // A fresh connector for the next case; the last one's connections closed.
  void again() {
    for (auto& c : open) c->close();
    open.clear();
    conn->shutdown();
    settle(io, 20ms);
    conn = std::make_shared<Connector>();
  }
  void TearDown() override {
    for (auto& c : open) c->close();
    if (conn) conn->shutdown();
    settle(io, 20ms);
  }

  std::shared_ptr<Connector> conn = std::make_shared<Connector>();
  std::vector<ConnPtr> open;
};

// A name with a dead address before a live one: the first tunnel pays one attempt delay, the later
// ones nothing, as the address that answered is tried first; over IPv6 alone as well. When every
// address is dead (all of that name's, or a name's only one), the failure comes within the attempt
// limit, once for the cached addresses and once for the name looked up afresh.
TEST_F(ConnectorInPartialNet, DeadAddressesOfAName) {
  EnvVar off("QVVH_NO_STANDBY", "1");
  struct Case {
    const char* name;
    std::vector<const char*> addrs;  // the name's, in the resolver's order; the first is dead
  };
  const Case cases[] = {
      {"IPv4, the first of two dead", {kDead, kLive}},
      {"IPv6 alone, the first of two dead", {kDead6, kLive6}},
      {"one address, dead", {kDead}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    again();
    ASSERT_TRUE(net.clearDrops());
    auto log = std::make_shared<UpstreamLog>();
    ScriptServer up(io, upstreamScript("http", log), "::");
    ASSERT_TRUE(net.dropTo(c.addrs[0]));
    conn->setResolver(answering(c.addrs));
    Upstream u{"http", "qvup.test", up.port()};
    if (c.addrs.size() > 1) {
      for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("tunnel " + std::to_string(i));
        auto [r, took] = tunnel(u);
        ASSERT_TRUE(r) << r.error().error();
        if (i == 0) {
          EXPECT_GE(took, PathMemory::kDefaultAttemptDelay);
          EXPECT_LT(took, 1s);
        } else {
          EXPECT_LT(took, 200ms);
        }
      }
      EXPECT_EQ(conn->paths().winner(u.addr()), std::optional(asio::ip::make_address(c.addrs[1])));
      EXPECT_EQ(log->totalConnects(), 3);
      for (const char* a : c.addrs) ASSERT_TRUE(net.dropTo(a));
    }
    auto limits = conn->limits();
    limits.dial = 600ms;
    conn->setLimits(limits);
    auto [failed, took] = tunnel(u);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, UpstreamCode::timeout) << failed.error().error();
    EXPECT_GE(took, 2 * limits.dial);
    EXPECT_LT(took, 2 * limits.dial + 500ms);
    EXPECT_FALSE(conn->paths().winner(u.addr())) << "the address that failed is no longer tried first";
  }
}

// Standbys sit ready; then their connections' packets vanish (the machine changed networks). The
// next tunnel's request on one (the SOCKS5 CONNECT, or the HTTP CONNECT, inside TLS for https)
// goes unacknowledged: within the probe wait it is given up, every standby is closed, and the
// tunnel is dialled afresh. The request that vanished never reached the upstream, so the site sees
// one CONNECT per tunnel, and the tunnels after it are immediate.
TEST_F(ConnectorInPartialNet, ADeadStandbyPathCostsTheProbeWait) {
  EnvVar on("QVVH_NO_STANDBY", nullptr);
  EnvVar three("QVVH_STANDBY_MAX", "3");
  TestCA ca;
  ASSERT_TRUE(ca.ok()) << ca.error();
  auto cert = ca.issue({}, {kLive});
  ASSERT_TRUE(cert);
  EnvVar trust("SSL_CERT_FILE", ca.caFile().c_str());
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(cert->cert);
  tls->use_private_key_file(cert->key, asio::ssl::context::pem);
  for (const char* type : {"http", "socks5", "https"}) {
    SCOPED_TRACE(type);
    again();
    ASSERT_TRUE(net.clearDrops());
    auto log = std::make_shared<UpstreamLog>();
    ScriptServer up(io, upstreamScript(type, log, tls), kLive);
    Upstream u{type, kLive, up.port()};
    if (std::string(type) == "socks5") u.username = "alice", u.password = "s3cret";
    conn->setCurrent(u);
    for (int i = 0; i < 3; ++i) {
      auto [r, took] = tunnel(u);
      ASSERT_TRUE(r) << r.error().error();
    }
    ASSERT_TRUE(waitForStandbys(3));
    const auto standbys = log->withoutRequest();
    ASSERT_EQ(standbys.size(), 3u);
    for (int idx : standbys) ASSERT_TRUE(net.dropPort(log->clientPort[idx], PartialNet::Way::both));

    const auto discardedBefore = conn->standbyCounts().discarded;
    auto [r, took] = tunnel(u);
    ASSERT_TRUE(r) << r.error().error();
    EXPECT_GE(took, PathMemory::kMinProbeWait);
    EXPECT_LT(took, PathMemory::kMinProbeWait + 700ms);
    EXPECT_GE(conn->standbyCounts().discarded, discardedBefore + 2) << "its siblings were closed with it";
    for (int idx : standbys) EXPECT_FALSE(log->connects.count(idx)) << "connection " << idx;
    EXPECT_EQ(log->totalConnects(), 4);

    ASSERT_TRUE(waitForStandbys(1));
    auto [next, fast] = tunnel(u);
    ASSERT_TRUE(next) << next.error().error();
    EXPECT_LT(fast, 200ms);
    EXPECT_EQ(log->totalConnects(), 5);
  }
}

// The upstream closes a standby (its idle limit) just as the tunnel's request goes out on it: the
// closing and the request cross, the upstream's kernel answers the request with a reset, and the
// request was never acknowledged. The tunnel is dialled afresh at once, without the probe's wait,
// and the site sees one CONNECT.
TEST_F(ConnectorInPartialNet, AStandbyClosedAsItsRequestLeftIsReplacedAtOnce) {
  EnvVar on("QVVH_NO_STANDBY", nullptr);
  EnvVar one("QVVH_STANDBY_MAX", "1");
  auto log = std::make_shared<UpstreamLog>();
  ScriptServer up(io, upstreamScript("http", log), kLive);
  Upstream u{"http", kLive, up.port()};
  conn->setCurrent(u);
  ASSERT_TRUE(tunnel(u).first);
  ASSERT_TRUE(waitForStandbys(1));
  const auto standbys = log->withoutRequest();
  ASSERT_EQ(standbys.size(), 1u);
  const int idx = standbys[0];
  // Its close (and the reset to come) are held back for a moment, as on a path of some length.
  ASSERT_TRUE(net.dropPort(log->clientPort[idx], PartialNet::Way::to));
  ASSERT_TRUE(log->open.count(idx));
  log->open[idx]->close();
  const auto discarded = conn->standbyCounts().discarded;
  const auto t0 = Clock::now();
  auto done = startDial(u, t0 + 10s);
  settle(io, 50ms);
  ASSERT_TRUE(net.clearDrops());
  // The request's retransmission meets the reset.
  ASSERT_TRUE(runUntil([&] { return done->has_value(); }));
  ASSERT_TRUE(**done) << (*done)->error().error();
  open.push_back(***done);
  EXPECT_LT(Clock::now() - t0, PathMemory::kMinProbeWait) << "it waited for the probe";
  EXPECT_EQ(conn->standbyCounts().used, 1u);
  EXPECT_EQ(conn->standbyCounts().discarded, discarded) << "a hang-up is no dead path: no sibling is closed";
  EXPECT_FALSE(log->connects.count(idx));
  EXPECT_EQ(log->totalConnects(), 2);
}

// The standbys went to the address that won, and that address is what died: once the probe finds
// the path dead, the tunnel's fresh dial tries the name's other address first, not the dead one
// for an attempt delay again. The standby begun meanwhile to replace the one taken is stuck (both
// addresses were dead when it began), so the fresh dial is what carries the tunnel.
TEST_F(ConnectorInPartialNet, TheDeadStandbysAddressIsTriedLast) {
  EnvVar on("QVVH_NO_STANDBY", nullptr);
  EnvVar one("QVVH_STANDBY_MAX", "1");
  auto log = std::make_shared<UpstreamLog>();
  ScriptServer up(io, upstreamScript("http", log), "::");
  conn->setResolver(answering({kFirst, kSecond}));
  Upstream u{"http", "qvup.test", up.port()};
  conn->setCurrent(u);
  ASSERT_TRUE(net.dropTo(kFirst));
  ASSERT_TRUE(tunnel(u).first);
  ASSERT_EQ(conn->paths().winner(u.addr()), std::optional(asio::ip::make_address(kSecond)));
  ASSERT_TRUE(net.passTo(kFirst));
  ASSERT_TRUE(waitForStandbys(1));
  for (int idx : log->withoutRequest()) ASSERT_EQ(log->reached[idx], kSecond);

  ASSERT_TRUE(net.dropTo(kSecond));
  ASSERT_TRUE(net.dropTo(kFirst));
  const auto t0 = Clock::now();
  auto done = startDial(u, t0 + 10s);
  // The request is on the standby and the replacement's connects have left, into the drops.
  settle(io, 250ms);
  ASSERT_TRUE(net.passTo(kFirst));
  const long synsBefore = net.droppedSyns();
  ASSERT_TRUE(runUntil([&] { return done->has_value(); }));
  const auto took = Clock::now() - t0;
  // Read before the stuck connects send their SYNs again, 1 s after they began.
  EXPECT_EQ(net.droppedSyns(), synsBefore) << "the fresh dial tried the dead address";
  ASSERT_TRUE(**done) << (*done)->error().error();
  open.push_back(***done);
  EXPECT_LT(took, PathMemory::kMinProbeWait + PathMemory::kMinAttemptDelay + 300ms);
  ASSERT_EQ(log->totalConnects(), 2);
  for (auto& [idx, n] : log->connects) {
    if (idx == 0) continue;  // the first tunnel's
    EXPECT_EQ(log->reached[idx], kFirst);
  }
  EXPECT_EQ(conn->paths().winner(u.addr()), std::optional(asio::ip::make_address(kFirst)));
}

// A live upstream reaching a slow site: the request on the standby is acknowledged, so the tunnel
// waits for the reply as a fresh one would, and the site never sees a second CONNECT.
TEST_F(ConnectorInPartialNet, ASlowSiteBehindALiveUpstreamSeesOneConnect) {
  EnvVar on("QVVH_NO_STANDBY", nullptr);
  EnvVar one("QVVH_STANDBY_MAX", "1");
  auto log = std::make_shared<UpstreamLog>();
  ScriptServer up(io, upstreamScript("http", log), kLive);
  Upstream u{"http", kLive, up.port()};
  conn->setCurrent(u);
  ASSERT_TRUE(tunnel(u).first);
  ASSERT_TRUE(waitForStandbys(1));
  log->delay = 3 * PathMemory::kMinProbeWait;
  auto [r, took] = tunnel(u);
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_GE(took, log->delay);
  EXPECT_EQ(log->totalConnects(), 2);
  for (auto& [idx, n] : log->connects) EXPECT_EQ(n, 1) << "connection " << idx;
  EXPECT_EQ(conn->standbyCounts().used, 1u);

  // Slower than the request's own limit: the tunnel fails by that limit, still with one CONNECT.
  ASSERT_TRUE(waitForStandbys(1));
  auto limits = conn->limits();
  limits.handshake = 2 * PathMemory::kMinProbeWait;
  conn->setLimits(limits);
  log->delay = 3 * limits.handshake;
  auto [late, lateTook] = tunnel(u);
  EXPECT_FALSE(late);
  EXPECT_LT(lateTook, limits.handshake + 500ms);
  EXPECT_EQ(log->totalConnects(), 3);
  for (auto& [idx, n] : log->connects) EXPECT_EQ(n, 1) << "connection " << idx;
  EXPECT_EQ(conn->standbyCounts().used, 2u);
}

// The machine's addresses or default route change: every standby is closed, and what the old
// network taught is forgotten (the name's addresses, the address that answered, the round trip).
// Messages that change neither (a route elsewhere, an address's lifetime renewed) leave it all.
TEST_F(ConnectorInPartialNet, ANetworkChangeClosesStandbysAndForgetsThePaths) {
  EnvVar on("QVVH_NO_STANDBY", nullptr);
  auto log = std::make_shared<UpstreamLog>();
  ScriptServer up(io, upstreamScript("http", log), kLive);
  auto lookups = std::make_shared<int>(0);
  conn->setResolver(answering({kLive}, lookups));
  Upstream u{"http", "qvup.test", up.port()};
  conn->setCurrent(u);
  // Watching this namespace: its socket is made here.
  auto watch = NetworkWatch::start(io.get_executor(), [this] { conn->networkChanged(); });
  ASSERT_TRUE(watch);
  struct Case {
    const char* name;
    std::vector<std::string> ip;
    bool change;
  };
  const std::string live = std::string(kLive) + "/32";
  const Case cases[] = {
      {"a route elsewhere", {"route", "add", "198.18.9.0/24", "dev", "lo"}, false},
      {"an address's lifetime renewed", {"addr", "change", live, "dev", "lo", "valid_lft", "600", "preferred_lft", "600"},
       false},
      {"an address added", {"addr", "add", "198.18.7.9/32", "dev", "lo"}, true},
      {"an address removed", {"addr", "del", "198.18.7.9/32", "dev", "lo"}, true},
      {"a default route added", {"route", "add", "default", "dev", "lo"}, true},
      {"a default route removed", {"route", "del", "default", "dev", "lo"}, true},
  };
  ASSERT_TRUE(tunnel(u).first);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(waitForStandbys(1));
    ASSERT_TRUE(conn->paths().winner(u.addr()));
    ASSERT_TRUE(conn->paths().srtt(u.addr()));
    const auto discarded = conn->standbyCounts().discarded;
    ASSERT_TRUE(net.ip(c.ip));
    if (c.change) {
      EXPECT_TRUE(runUntil([&] { return conn->standbys() == 0; }, 2s)) << "the standby is still open";
      EXPECT_GT(conn->standbyCounts().discarded, discarded);
      EXPECT_FALSE(conn->paths().winner(u.addr()));
      EXPECT_FALSE(conn->paths().srtt(u.addr()));
    } else {
      settle(io, 3 * NetworkWatch::kSettle);
      EXPECT_GE(conn->standbys(), 1u);
      EXPECT_EQ(conn->standbyCounts().discarded, discarded);
      EXPECT_TRUE(conn->paths().winner(u.addr()));
    }
    // The next tunnel looks the name up again only when the network changed.
    const int before = *lookups;
    ASSERT_TRUE(tunnel(u).first);
    EXPECT_EQ(*lookups - before, c.change ? 1 : 0);
  }
  watch->stop();
}

}  // namespace
}  // namespace vh
