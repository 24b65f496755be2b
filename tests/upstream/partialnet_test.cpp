// A network that fails in part (root only; skipped with the reason otherwise): an address whose
// packets vanish, a connection whose packets vanish after it was made, and a name with two
// addresses, in a namespace of the test's own.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "harness.hpp"
#include "racing.hpp"
#include "instance/platform.hpp"
#include "support/netns.hpp"
#include "support/proc.hpp"
#include "upstream/attempts.hpp"
#include "upstream/connector.hpp"
#include "upstream/iplit.hpp"

namespace vh {
namespace {

using namespace vh::test;

constexpr const char* kDead = "198.18.7.1";
constexpr const char* kLive = "198.18.7.2";

PartialNet::Setup twoAddresses() {
  return {{kDead, kLive}, {{kDead, "qvup.test"}, {kLive, "qvup.test"}}};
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
    const bool replied = false;
    const auto t0 = Clock::now();
    auto dead = runTask(io, probeStandby(toDead.native_handle(), 300ms, replied));
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(dead);
    EXPECT_EQ(*dead, ProbeVerdict::DeadPath);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 1000ms);
    EXPECT_EQ(unackedBytes(toDead.native_handle()), std::optional<size_t>(request.size()));

    auto live = runTask(io, probeStandby(toLive.native_handle(), 300ms, replied));
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, ProbeVerdict::Alive);
    EXPECT_EQ(unackedBytes(toLive.native_handle()), std::optional<size_t>(0));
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

// An HTTP upstream that answers each CONNECT with 200 after `delay`, then echoes. It notes each
// connection's client port and the CONNECTs that reached it.
struct UpstreamLog {
  Clock::duration delay{};
  std::map<int, uint16_t> clientPort;
  std::map<int, int> connects;
  int totalConnects() const {
    int n = 0;
    for (auto& [i, k] : connects) n += k;
    return n;
  }
};

ScriptServer::Script httpUpstream(std::shared_ptr<UpstreamLog> log) {
  return [log](tcp::socket s, int idx) -> Task<void> {
    boost::system::error_code ec;
    log->clientPort[idx] = s.remote_endpoint(ec).port();
    Rd rd{s};
    while (rd.buf.find("\r\n\r\n") == std::string::npos)
      if (!co_await rd.need(rd.buf.size() + 1)) co_return;
    ++log->connects[idx];
    asio::steady_timer late(s.get_executor(), log->delay);
    co_await late.async_wait(tupleAw);
    co_await send(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    co_await readToEnd(s, 10s);
  };
}

HostResolver bothAddresses() {
  return [](std::string, Deadline) -> Task<ResolvedAddrs> {
    co_return std::vector<asio::ip::address>{asio::ip::make_address(kDead), asio::ip::make_address(kLive)};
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
  bool waitForStandbys(size_t n) {
    for (auto end = Clock::now() + 5s; Clock::now() < end;) {
      if (conn->standbys() >= n) return true;
      io.restart();
      io.run_one_for(10ms);
    }
    return false;
  }
  void TearDown() override {
    for (auto& c : open) c->close();
    if (conn) conn->shutdown();
    settle(io, 20ms);
  }

  std::shared_ptr<Connector> conn = std::make_shared<Connector>();
  std::vector<ConnPtr> open;
};

// The upstream's name has two addresses and the first is dead: the first tunnel pays one attempt
// delay, the later ones nothing, as the address that answered is tried first. Every address dead:
// the failure comes within the attempt limit, once for the cached addresses and once for the name
// looked up afresh.
TEST_F(ConnectorInPartialNet, ADeadAddressCostsTheFirstTunnelOneAttemptDelay) {
  EnvVar off("QVVH_NO_STANDBY", "1");
  auto log = std::make_shared<UpstreamLog>();
  ScriptServer up(io, httpUpstream(log), kLive);
  ASSERT_TRUE(net.dropTo(kDead));
  conn->setResolver(bothAddresses());
  Upstream u{"http", "qvup.test", up.port()};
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
  EXPECT_EQ(conn->paths().winner(u.addr()), std::optional(asio::ip::make_address(kLive)));
  EXPECT_EQ(log->totalConnects(), 3);

  ASSERT_TRUE(net.dropTo(kLive));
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

// Standbys sit ready; then their connections' packets vanish (the machine changed networks). The
// next tunnel's request on one goes unacknowledged: within the probe wait it is given up, every
// standby is closed, and the tunnel is dialled afresh. The request that vanished never reached the
// upstream, so the site sees one CONNECT per tunnel, and the tunnels after it are immediate.
TEST_F(ConnectorInPartialNet, ADeadStandbyPathCostsTheProbeWait) {
  EnvVar on("QVVH_NO_STANDBY", nullptr);
  auto log = std::make_shared<UpstreamLog>();
  ScriptServer up(io, httpUpstream(log), kLive);
  Upstream u{"http", kLive, up.port()};
  conn->setCurrent(u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tunnel(u).first);
  ASSERT_TRUE(waitForStandbys(3));
  std::vector<int> standbys;
  for (auto& [idx, port] : log->clientPort)
    if (!log->connects.count(idx)) standbys.push_back(idx);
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

// A live upstream reaching a slow site: the request on the standby is acknowledged, so the tunnel
// waits for the reply as a fresh one would, and the site never sees a second CONNECT.
TEST_F(ConnectorInPartialNet, ASlowSiteBehindALiveUpstreamSeesOneConnect) {
  EnvVar on("QVVH_NO_STANDBY", nullptr);
  auto log = std::make_shared<UpstreamLog>();
  ScriptServer up(io, httpUpstream(log), kLive);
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

}  // namespace
}  // namespace vh
