// Attempts raced over a proxy's addresses (against scripted attempts and on loopback), what the
// dials taught about an upstream, and the check of an unanswered request on a standby.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <memory>
#include <vector>

#include "harness.hpp"
#include "racing.hpp"
#include "stream/kernel.hpp"
#include "support/proc.hpp"
#include "upstream/attempts.hpp"
#include "upstream/connector.hpp"
#include "upstream/iplit.hpp"
#include "upstream/proxyaddrs.hpp"

namespace vh {
namespace {

using namespace vh::test;
using namespace asio::experimental::awaitable_operators;
using ms = std::chrono::milliseconds;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// ---- what the dials taught ----------------------------------------------------------------

TEST(PathMemory, SmoothedRoundTripAndTheDelaysFromIt) {
  struct Case {
    const char* name;
    std::vector<ms> samples;
    std::optional<Clock::duration> srtt;
    Clock::duration delay, probeWait;
  };
  const Case cases[] = {
      {"nothing measured", {}, std::nullopt, 250ms, 500ms},
      {"first sample as it is", {ms(60)}, ms(60), 120ms, 500ms},
      {"then 7/8 old + 1/8 new", {ms(100), ms(200)}, std::chrono::microseconds(112500), 225ms, 500ms},
      {"short round trips: 100 ms floor", {ms(20), ms(20)}, ms(20), 100ms, 500ms},
      {"long: 2 s ceiling, wait 2 x srtt", {ms(1500)}, ms(1500), 2s, 3000ms},
      {"wait above its floor", {ms(400)}, ms(400), 800ms, 800ms},
      {"a spike moves it an eighth", {ms(80), ms(880)}, ms(180), 360ms, 500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathMemory m;
    for (auto s : c.samples) m.sample("up:1080", s);
    EXPECT_EQ(m.srtt("up:1080"), c.srtt);
    EXPECT_EQ(m.attemptDelay("up:1080"), c.delay);
    EXPECT_EQ(m.standbyProbeWait("up:1080"), c.probeWait);
    // Other upstreams learn nothing from it.
    EXPECT_EQ(m.attemptDelay("other:1080"), 250ms);
    EXPECT_FALSE(m.srtt("other:1080"));
  }
}

TEST(PathMemory, TheWinnerIsTriedFirstUntilItFails) {
  const std::vector<asio::ip::address> given = {ip("198.18.0.1"), ip("198.18.0.2"), ip("198.18.0.3"), ip("::1")};
  enum class Op { won, failed, forget };
  struct Step {
    Op op;
    const char* addr;
    std::vector<const char*> order;  // afterwards
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"the second wins: tried first",
       {{Op::won, "198.18.0.2", {"198.18.0.2", "198.18.0.1", "198.18.0.3", "::1"}}}},
      {"a failure puts it back in its place",
       {{Op::won, "198.18.0.3", {"198.18.0.3", "198.18.0.1", "198.18.0.2", "::1"}},
        {Op::failed, "198.18.0.3", {"198.18.0.1", "198.18.0.2", "198.18.0.3", "::1"}}}},
      {"another address failing leaves the winner first",
       {{Op::won, "::1", {"::1", "198.18.0.1", "198.18.0.2", "198.18.0.3"}},
        {Op::failed, "198.18.0.1", {"::1", "198.18.0.1", "198.18.0.2", "198.18.0.3"}}}},
      {"a later winner replaces it",
       {{Op::won, "198.18.0.3", {"198.18.0.3", "198.18.0.1", "198.18.0.2", "::1"}},
        {Op::won, "198.18.0.2", {"198.18.0.2", "198.18.0.1", "198.18.0.3", "::1"}}}},
      {"a winner no longer among the addresses changes nothing",
       {{Op::won, "198.18.0.9", {"198.18.0.1", "198.18.0.2", "198.18.0.3", "::1"}}}},
      {"the network changed: the given order",
       {{Op::won, "198.18.0.3", {"198.18.0.3", "198.18.0.1", "198.18.0.2", "::1"}},
        {Op::forget, "", {"198.18.0.1", "198.18.0.2", "198.18.0.3", "::1"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathMemory m;
    for (const auto& s : c.steps) {
      if (s.op == Op::won) m.won("up:1080", ip(s.addr), 30ms);
      if (s.op == Op::failed) m.failed("up:1080", ip(s.addr));
      if (s.op == Op::forget) m.forget();
      std::vector<asio::ip::address> want;
      for (const char* a : s.order) want.push_back(ip(a));
      EXPECT_EQ(m.order("up:1080", given), want) << "after " << s.addr;
      // Another upstream's order is its own.
      EXPECT_EQ(m.order("other:1080", given), given);
    }
  }
}

TEST(PathMemory, WinnersFeedTheRoundTripAndForgetClearsIt) {
  PathMemory m;
  m.won("a:1", ip("127.0.0.2"), 40ms);
  m.won("a:1", ip("127.0.0.2"), 40ms);
  // A connect that showed no round trip (its SYN was sent again) is no sample.
  m.won("a:1", ip("127.0.0.2"), std::nullopt);
  EXPECT_EQ(m.srtt("a:1"), ms(40));
  EXPECT_EQ(m.winner("a:1"), ip("127.0.0.2"));
  EXPECT_EQ(m.attemptDelay("a:1"), 100ms);
  m.forget("a:1");
  EXPECT_FALSE(m.srtt("a:1"));
  EXPECT_FALSE(m.winner("a:1"));
  EXPECT_EQ(m.attemptDelay("a:1"), 250ms);
}

TEST(PathMemory, RemembersABoundedNumberOfUpstreams) {
  PathMemory m;
  for (size_t i = 0; i < PathMemory::kMaxKeys; ++i) m.sample("up" + std::to_string(i), 10ms);
  m.sample("up0", 10ms);  // the least recently taught is now up1
  m.sample("one more", 10ms);
  EXPECT_EQ(m.size(), PathMemory::kMaxKeys);
  EXPECT_TRUE(m.srtt("up0"));
  EXPECT_FALSE(m.srtt("up1"));
  EXPECT_TRUE(m.srtt("one more"));
}

// ---- the race, with scripted attempts --------------------------------------------------------

struct Plan {
  enum Kind { connect, fail, hang } kind;
  int afterMs = 0;
  error_code err = asio::error::connection_refused;
};

struct Seen {
  std::optional<Clock::duration> started, ended;
  bool cancelled = false;
};

// Endpoint i (port i + 1) behaves as plans[i]; seen records when each began and ended.
ConnectAttempt scripted(std::vector<Plan> plans, std::shared_ptr<std::vector<Seen>> seen, Clock::time_point t0) {
  return [plans, seen, t0](tcp::endpoint to, Deadline until) -> Task<AttemptResult> {
    const size_t i = to.port() - 1u;
    auto ex = co_await asio::this_coro::executor;
    (*seen)[i].started = Clock::now() - t0;
    struct End {
      Seen& s;
      Clock::time_point t0;
      ~End() { s.ended = Clock::now() - t0; }
    } end{(*seen)[i], t0};
    const Plan& p = plans[i];
    asio::steady_timer t(ex, p.kind == Plan::hang ? until : std::min(until, Clock::now() + ms(p.afterMs)));
    auto [ec] = co_await t.async_wait(asTuple);
    if (ec) {
      (*seen)[i].cancelled = true;
      co_return std::unexpected(asio::error::operation_aborted);
    }
    if (p.kind == Plan::hang) co_return std::unexpected(asio::error::timed_out);
    if (p.kind == Plan::fail) co_return std::unexpected(p.err);
    tcp::socket s(ex);
    s.open(tcp::v4());
    co_return std::move(s);
  };
}

std::vector<tcp::endpoint> endpoints(size_t n) {
  std::vector<tcp::endpoint> v;
  for (size_t i = 0; i < n; ++i) v.emplace_back(asio::ip::address_v4::loopback(), static_cast<uint16_t>(i + 1));
  return v;
}

TEST(Race, StartsEachAttemptAfterTheDelayOrAtOnceAfterAFailure) {
  constexpr int kDelay = 200;
  struct Case {
    const char* name;
    std::vector<Plan> plans;
    int deadlineMs;
    std::optional<size_t> winner;  // else the error
    error_code err;
    std::vector<std::optional<int>> starts;  // ms after the race began; nullopt: never started
    int doneMs;                              // when the race ends
  };
  const Case cases[] = {
      {"the first connects: no other attempt", {{Plan::connect, 10}, {Plan::connect, 10}}, 2000, 0, {},
       {0, std::nullopt}, 10},
      // One address has nothing to race, and ends the same ways.
      {"one address that connects", {{Plan::connect, 20}}, 2000, 0, {}, {0}, 20},
      {"one address that fails", {{Plan::fail, 10, asio::error::connection_refused}}, 2000, std::nullopt,
       asio::error::connection_refused, {0}, 10},
      {"one address that hangs: timed out at the deadline", {{Plan::hang}}, kDelay, std::nullopt,
       asio::error::timed_out, {0}, kDelay},
      {"the first hangs: the second begins after the delay and wins",
       {{Plan::hang}, {Plan::connect, 20}, {Plan::connect, 5}}, 2000, 1, {}, {0, kDelay, std::nullopt}, kDelay + 20},
      {"the first fails: the second begins at once",
       {{Plan::fail, 30}, {Plan::connect, 20}}, 2000, 1, {}, {0, 30}, 50},
      {"a slow second is overtaken by the third",
       {{Plan::hang}, {Plan::connect, 3 * kDelay / 2}, {Plan::connect, 10}}, 2000, 2, {}, {0, kDelay, 2 * kDelay},
       2 * kDelay + 10},
      {"a failure while an earlier one hangs starts the next at once",
       {{Plan::hang}, {Plan::fail, 10}, {Plan::connect, 10}}, 2000, 2, {}, {0, kDelay, kDelay + 10}, kDelay + 20},
      {"all fail: the last failure's error",
       {{Plan::fail, 10, asio::error::connection_refused}, {Plan::fail, 10, asio::error::network_unreachable}}, 2000,
       std::nullopt, asio::error::network_unreachable, {0, 10}, 20},
      {"all hang: timed out at the deadline, every one begun",
       {{Plan::hang}, {Plan::hang}, {Plan::hang}}, 5 * kDelay / 2, std::nullopt, asio::error::timed_out,
       {0, kDelay, 2 * kDelay}, 5 * kDelay / 2},
      {"the deadline ends it before the later attempts",
       {{Plan::hang}, {Plan::hang}, {Plan::hang}}, 3 * kDelay / 2, std::nullopt, asio::error::timed_out,
       {0, kDelay, std::nullopt}, 3 * kDelay / 2},
      {"a failure before a hang at the deadline still times out",
       {{Plan::fail, 10}, {Plan::hang}}, 2 * kDelay, std::nullopt, asio::error::timed_out, {0, 10}, 2 * kDelay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto seen = std::make_shared<std::vector<Seen>>(c.plans.size());
    const auto t0 = Clock::now();
    auto r = runTask(io, outcome(raceConnect(endpoints(c.plans.size()), ms(kDelay), t0 + ms(c.deadlineMs),
                                             scripted(c.plans, seen, t0))));
    const auto done = Clock::now() - t0;
    ASSERT_TRUE(r);
    if (c.winner) {
      ASSERT_TRUE(*r) << r->error().message();
      EXPECT_EQ((*r)->index, *c.winner);
      EXPECT_TRUE((*r)->socket.is_open());
      EXPECT_GE((*r)->connectTime, ms(c.plans[*c.winner].afterMs));
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(), c.err) << r->error().message();
    }
    EXPECT_GE(done, ms(c.doneMs) - 2ms);
    // Loose above (a loaded machine), but short of a delay: an attempt begun late shows.
    EXPECT_LT(done, ms(c.doneMs) + 120ms);
    for (size_t i = 0; i < c.plans.size(); ++i) {
      SCOPED_TRACE("attempt " + std::to_string(i));
      const Seen& s = (*seen)[i];
      if (!c.starts[i]) {
        EXPECT_FALSE(s.started);
        continue;
      }
      ASSERT_TRUE(s.started);
      EXPECT_GE(*s.started, ms(*c.starts[i]) - 2ms);
      EXPECT_LT(*s.started, ms(*c.starts[i]) + 90ms);
      // No attempt outlives the race: the losers were stopped before it returned.
      ASSERT_TRUE(s.ended);
      EXPECT_LE(*s.ended, done);
      if (c.winner && i != *c.winner && c.plans[i].kind == Plan::hang) {
        EXPECT_TRUE(s.cancelled);
      }
    }
  }
}

TEST(Race, EmptyListAndCallerCancellation) {
  asio::io_context io;
  auto none = runTask(io, outcome(raceConnect({}, 100ms, Clock::now() + 1s)));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->error(), asio::error::host_not_found);

  // The caller gives up after 50 ms: every attempt has ended when its race returns.
  auto seen = std::make_shared<std::vector<Seen>>(2);
  const auto t0 = Clock::now();
  auto race = raceConnect(endpoints(2), 20ms, t0 + 5s, scripted({{Plan::hang}, {Plan::hang}}, seen, t0));
  auto both = [](Task<std::expected<RaceWin, error_code>> r, std::shared_ptr<std::vector<Seen>> seen) -> Task<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto first = co_await (outcome(std::move(r)) || t.async_wait(asio::use_awaitable));
    // The race, cancelled, has returned: nothing of it may still run.
    for (const auto& s : *seen)
      if (!s.ended) co_return false;
    co_return first.index() == 1;
  };
  auto timerWon = runTask(io, both(std::move(race), seen));
  ASSERT_TRUE(timerWon);
  EXPECT_TRUE(*timerWon);
  for (const auto& s : *seen) {
    EXPECT_TRUE(s.cancelled);
    ASSERT_TRUE(s.ended);
    EXPECT_LT(*s.ended, 1s);
  }
}

// ---- the race on loopback ----------------------------------------------------------------------

// A listener whose accept queue is full: a new connect to it hangs (its SYN is dropped), as to a
// dead address, without root.
struct FullListener {
  explicit FullListener(asio::io_context& io, const char* addr = "127.0.0.1", uint16_t port = 0) : acc(io) {
    acc.open(tcp::v4());
    acc.bind(tcp::endpoint(ip(addr), port));
    acc.listen(0);
    // The queue holds one; a few more make sure it is full, whatever the kernel counts.
    const auto to = acc.local_endpoint();
    for (int i = 0; i < 3; ++i) {
      fillers.emplace_back(io);
      fillers.back().open(tcp::v4());
      fillers.back().native_non_blocking(true);
      // Left pending: asio's own connect would wait for it.
      (void)::connect(fillers.back().native_handle(), to.data(), static_cast<socklen_t>(to.size()));
    }
  }
  tcp::acceptor acc;
  std::vector<tcp::socket> fillers;
};

TEST(Race, OnLoopbackAHangingFirstAddressCostsOneDelay) {
  asio::io_context io;
  FullListener dead(io);
  ScriptServer live(io, [](tcp::socket s, int) -> Task<void> { co_await readToEnd(s, 2s); });
  // The dead one really hangs: a lone attempt times out.
  const auto t0 = Clock::now();
  auto alone = runTask(io, outcome(raceConnect({dead.acc.local_endpoint()}, 100ms, t0 + 300ms)));
  ASSERT_TRUE(alone);
  ASSERT_FALSE(*alone) << "a connect to the full listener did not hang";
  EXPECT_EQ(alone->error(), asio::error::timed_out);

  const tcp::endpoint liveEp(asio::ip::address_v4::loopback(), static_cast<uint16_t>(live.port()));
  const auto t1 = Clock::now();
  auto r = runTask(io, outcome(raceConnect({dead.acc.local_endpoint(), liveEp}, 150ms, t1 + 5s)));
  const auto took = Clock::now() - t1;
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ((*r)->index, 1u);
  EXPECT_EQ((*r)->socket.remote_endpoint().port(), live.port());
  EXPECT_LT((*r)->connectTime, 100ms);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 800ms);
  settle(io);
  EXPECT_EQ(live.accepted(), 1);
}

// ---- the proxy's addresses: ProxyAddresses and the connector over it ----------------------------

// Answers every name with the n-th lookup's addresses (the last ones from then on) and counts the
// lookups.
struct Lookups {
  std::vector<std::vector<const char*>> answers;
  int calls = 0;
};

HostResolver answering(std::shared_ptr<Lookups> l) {
  return [l](std::string, Deadline) -> Task<ResolvedAddrs> {
    std::vector<asio::ip::address> out;
    for (const char* a : l->answers[std::min<size_t>(static_cast<size_t>(l->calls), l->answers.size() - 1)])
      out.push_back(ip(a));
    ++l->calls;
    co_return out;
  };
}

// The round trip learnt of an upstream sets the delay between its attempts: a dead first address
// costs twice the smoothed round trip, not the 250 ms used while none is known.
TEST(ProxyAddresses, TheLearntRoundTripSetsTheAttemptDelay) {
  asio::io_context io;
  ScriptServer live(io, [](tcp::socket s, int) -> Task<void> { co_await readToEnd(s, 2s); });
  const auto port = static_cast<uint16_t>(live.port());
  FullListener dead(io, "127.0.0.2", port);
  auto lookups = std::make_shared<Lookups>();
  lookups->answers = {{"127.0.0.2", "127.0.0.1"}};
  ProxyAddresses addrs;
  addrs.setResolver(answering(lookups));
  const std::string key = joinHostPort("qv.test", port);
  addrs.paths().sample(key, 300ms);
  ASSERT_EQ(addrs.paths().attemptDelay(key), 600ms);
  auto peer = [&]() -> Task<std::optional<asio::ip::address>> {
    auto s = co_await addrs.connect("qv.test", port, Clock::now() + 5s);
    if (!s) co_return std::nullopt;
    co_return s->remote_endpoint().address();
  };
  const auto t0 = Clock::now();
  auto reached = runTask(io, peer());
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(reached);
  EXPECT_EQ(*reached, ip("127.0.0.1"));
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 1100ms);
  EXPECT_EQ(addrs.paths().winner(key), ip("127.0.0.1"));
}

// The caller gives up on a connect whose race hangs (the filler of a pool being closed, the step
// side of the pipelining race): it returns at once, and a race given up on proves nothing: the
// name is not looked up again, its cached addresses and the address that won before stay.
TEST(ProxyAddresses, AConnectGivenUpOnForgetsNothing) {
  asio::io_context io;
  FullListener dead(io);
  const auto port = dead.acc.local_endpoint().port();
  auto lookups = std::make_shared<Lookups>();
  lookups->answers = {{"127.0.0.1"}};
  ProxyAddresses addrs;
  addrs.setResolver(answering(lookups));
  const std::string key = joinHostPort("qv.test", port);
  addrs.paths().won(key, ip("127.0.0.1"), 40ms);
  auto givenUp = [&]() -> Task<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto first = co_await (addrs.connect("qv.test", port, Clock::now() + 3s) || t.async_wait(asio::use_awaitable));
    co_return first.index() == 1;
  };
  const auto t0 = Clock::now();
  auto timerFirst = runTask(io, givenUp());
  ASSERT_TRUE(timerFirst);
  EXPECT_TRUE(*timerFirst);
  EXPECT_LT(Clock::now() - t0, 500ms) << "the connect went on after it was cancelled";
  EXPECT_EQ(lookups->calls, 1);
  EXPECT_EQ(addrs.paths().winner(key), ip("127.0.0.1"));
  EXPECT_EQ(addrs.paths().srtt(key), ms(40));
  auto cached = runTask(io, addrs.resolve(Clock::now() + 1s, "qv.test"));
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ(**cached, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(lookups->calls, 1) << "the name's cached addresses were forgotten";
}

// The standby filler is on its way to an upstream address that does not answer when the upstream
// is replaced: its connect is stopped, and the old upstream's name is neither looked up nor dialled
// again.
TEST(StandbyFiller, StopsAtOnceWhenTheUpstreamIsReplaced) {
  EnvVar on("QVVH_NO_STANDBY", nullptr);
  EnvVar one("QVVH_STANDBY_MAX", "1");
  asio::io_context io;
  ScriptServer live(io, [](tcp::socket s, int) -> Task<void> {
    if ((co_await readUntil(s, "\r\n\r\n")).empty()) co_return;
    co_await writeStr(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    co_await readToEnd(s, 5s);
  });
  const auto port = static_cast<uint16_t>(live.port());
  FullListener dead(io, "127.0.0.2", port);
  // The tunnel finds the live address, the filler after it the dead one; every dial looks up.
  auto lookups = std::make_shared<Lookups>();
  lookups->answers = {{"127.0.0.1"}, {"127.0.0.2"}};
  auto conn = std::make_shared<Connector>();
  auto limits = conn->limits();
  limits.cacheFresh = 0s;
  conn->setLimits(limits);
  conn->setResolver(answering(lookups));
  const Upstream old{"http", "old.test", port};
  conn->setCurrent(old);
  auto r = runTask(io, conn->dial(old, Clock::now() + 5s, "192.0.2.1", 443));
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().error();
  auto runUntil = [&](const std::function<bool()>& pred, Clock::duration limit) {
    io.restart();
    for (auto end = Clock::now() + limit; !pred() && Clock::now() < end;) io.run_one_for(10ms);
    return pred();
  };
  ASSERT_TRUE(runUntil([&] { return lookups->calls == 2; }, 2s)) << "the filler did not start";
  settle(io, 100ms);
  conn->setCurrent(Upstream{"http", "127.0.0.1", port});
  settle(io, 500ms);
  EXPECT_EQ(lookups->calls, 2);
  EXPECT_EQ(conn->standbys(), 0u);
  (**r)->close();
  conn->shutdown();
  settle(io);
}

// ---- the standby probe --------------------------------------------------------------------------

// Without a network that fails in part, the probe cannot see a dead path; its other answers are
// checked here: a reply that began (or a hang-up) wins over any acknowledgement and ends the wait
// as it comes, left for the reader; an acknowledged request with no reply yet is alive once the
// wait is over, not before.
TEST(Probe, RepliedOrAlive) {
  asio::io_context io;
  enum class Peer { replies, hangsUp, silent };
  for (Peer p : {Peer::replies, Peer::hangsUp, Peer::silent}) {
    SCOPED_TRACE(p == Peer::replies ? "a reply byte came" : p == Peer::hangsUp ? "hung up" : "no reply yet");
    auto [conn, peer] = connPair(io);
    asio::write(conn->socket(), asio::buffer(std::string(200, 'q')));
    ASSERT_TRUE(waitFor([&] { return unackedBytes(conn->socket().native_handle()) == std::optional<size_t>(0); }, 2s));
    if (p == Peer::replies) asio::write(peer, asio::buffer("\x05", 1));
    if (p == Peer::hangsUp) peer.close();
    const auto t0 = Clock::now();
    auto v = runTask(io, probeStandby(*conn, 300ms));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, p == Peer::silent ? ProbeVerdict::Alive : ProbeVerdict::Replied);
    if (p == Peer::silent) {
      EXPECT_GE(Clock::now() - t0, 300ms);
      EXPECT_LT(Clock::now() - t0, 1s);
    } else {
      EXPECT_LT(Clock::now() - t0, 300ms);
    }
    if (p == Peer::replies) {
      char got = 0;
      EXPECT_FALSE(runTask(io, conn->readExactly(asio::buffer(&got, 1))).value_or(asio::error::eof));
      EXPECT_EQ(got, '\x05') << "the reply is left for its reader";
    }
  }
}

}  // namespace
}  // namespace vh
