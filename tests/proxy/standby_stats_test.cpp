// Standby connections stay out of the statistics: a standby the upstream refuses, or one that
// expires unused, is no tunnel, no failure and no last error.
#include <map>
#include <memory>
#include <set>

#include "support/loop.hpp"
#include "proxy/proxy.hpp"
#include "support/proc.hpp"

namespace vh::test {
namespace {

const std::string kRefused("\x05\xff", 2), kNoLogin("\x05\x00", 2);
const std::string kOkReply("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);

// A SOCKS5 upstream without a login. Connections listed in refuse answer the greeting with
// "no acceptable method"; the others take one CONNECT and hold the tunnel open.
struct FakeSocks {
  explicit FakeSocks(asio::io_context& io, std::set<int> refuse)
      : ln(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), refuse(std::move(refuse)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  ~FakeSocks() {
    error_code ignored;
    ln.close(ignored);
  }
  int port() const { return ln.local_endpoint().port(); }

  tcp::acceptor ln;
  std::set<int> refuse;
  int accepted = 0;
  int requests = 0;

 private:
  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await ln.async_accept(tupleAwait);
      if (ec) co_return;
      asio::co_spawn(ln.get_executor(), serveOne(std::move(s), accepted++), asio::detached);
    }
  }
  Task<void> serveOne(tcp::socket s, int idx) {
    auto greeting = co_await readN(s, 3);  // 05 01 00
    if (greeting.size() != 3) co_return;
    const bool no = refuse.count(idx) > 0;
    // Straight-line, named strings: GCC 12 mis-resumes co_await inside branches and frees
    // temporaries in a co_await's arguments twice.
    std::string method = no ? kRefused : kNoLogin;
    co_await writeStr(s, method);
    std::string req;
    if (!no) req = co_await readN(s, 10);  // an IPv4 CONNECT
    if (req.size() == 10) ++requests;
    std::string answer = req.size() == 10 ? kOkReply : std::string();
    co_await writeStr(s, answer);
    co_await readToEnd(s, 10s);
  }
};

class StandbyStats : public ::testing::Test, public Loop {
 protected:
  void SetUp() override {
    auto p = Proxy::listen(ex(), 0);
    ASSERT_TRUE(p.has_value()) << p.error();
    px = *p;
  }
  void TearDown() override {
    if (px) px->close();
  }
  void settle(std::chrono::milliseconds d) {
    io.restart();
    io.run_for(d);
  }
  Task<void> tunnel() {
    auto r = co_await px->dial(std::chrono::steady_clock::now() + 5s, "192.0.2.1", 443);
    CO_ASSERT_TRUE(r.has_value());
    opened.push_back(*r);
  }

  std::shared_ptr<Proxy> px;
  std::vector<ConnPtr> opened;
  EnvVar noPipe{"QVVH_NO_PIPELINE", "1"};
  EnvVar standbysOn{"QVVH_NO_STANDBY", nullptr};
};

TEST_F(StandbyStats, RefusedAndExpiredStandbysAreNotCounted) {
  struct Case {
    const char* name;
    std::set<int> refuse;
    std::chrono::milliseconds life;
    uint64_t discarded;  // standbys closed unused
  };
  const Case cases[] = {
      {"the upstream refuses the standby", {1}, 8000ms, 0},
      {"the standby expires unused", {}, 200ms, 1},
  };
  std::vector<std::unique_ptr<FakeSocks>> ups;  // outlive every connection they serve
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& up = *ups.emplace_back(std::make_unique<FakeSocks>(io, c.refuse));
    px->connector().setStandbyLimits(StandbyLimits{c.life, 30s, 10s, 4});
    auto u = Upstream{"socks5", "127.0.0.1", up.port()};
    px->setUpstream(u);
    const auto& counts = px->connector().standbyCounts();
    const auto begunBefore = counts.begun, openedBefore = counts.opened;
    run(tunnel());
    settle(500ms);
    // The tunnel's connection, and the standbys: the refused one (and any stopped by its
    // refusal), or those that came and went.
    EXPECT_EQ(up.accepted, 1 + static_cast<int>(counts.begun - begunBefore));
    EXPECT_GE(counts.begun - begunBefore, c.refuse.size() + (counts.opened - openedBefore));
    EXPECT_GE(counts.discarded, c.discarded);
    auto s = px->stats();
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.lastErrAt, 0);
    EXPECT_EQ(s.lastErrCode, "");
    EXPECT_NE(s.lastOK, 0);
    EXPECT_EQ(up.requests, 1);
    px->setUpstream(std::nullopt);
    for (auto& o : opened) o->close();
    opened.clear();
    settle(50ms);
  }
}

}  // namespace
}  // namespace vh::test
