// Reaching the upstream proxy: address order, the retry by name, time-outs and their
// classification, and the connector's choice of handshake (pipelining and its fallback).
#include <gtest/gtest.h>

#include <array>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "fakedns.hpp"
#include "harness.hpp"
#include "support/proc.hpp"
#include "upstream/connector.hpp"
#include "upstream/upstream.hpp"

namespace vh {
namespace {

using namespace vh::test;

class Dial : public ::testing::Test {
 protected:
  void SetUp() override { conn_->setResolver(dns_.resolver()); }
  void shorten(Clock::duration dial, Clock::duration handshake, Clock::duration fresh = 300s) {
    conn_->setLimits(UpstreamLimits{dial, handshake, fresh});
  }
  static Deadline ctx(Clock::duration d = 25s) { return Clock::now() + d; }

  UpResult<ConnPtr> dialProxy(const Upstream& u, Deadline c = ctx()) {
    auto r = runTask(io_, conn_->dialProxy(u, c));
    return r ? std::move(*r) : std::unexpected(UpstreamError{UpstreamCode::timeout, "hung"});
  }
  UpResult<ConnPtr> dial(const Upstream& u, Deadline c = ctx()) {
    auto r = runTask(io_, conn_->dial(u, c, "192.0.2.1", 443));
    return r ? std::move(*r) : std::unexpected(UpstreamError{UpstreamCode::timeout, "hung"});
  }
  bool canPipeline(const Upstream& u) const { return conn_->canPipeline(u); }

  asio::io_context io_;
  FakeDns dns_;
  std::shared_ptr<Connector> conn_ = std::make_shared<Connector>();
};

const UpstreamError kUnreachable{UpstreamCode::unreachable, "cannot reach upstream proxy"};
const UpstreamError kTimeout{UpstreamCode::timeout, "upstream proxy did not answer"};

// A port on 127.0.0.1 where nothing listens.
uint16_t closedPort(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

Task<void> hold(tcp::socket s, int) { co_await readToEnd(s, 10s); }

TEST_F(Dial, LookupFailureClassification) {
  const uint16_t port = closedPort(io_);
  struct Case {
    const char* name;
    error_code ec;
    UpstreamError want;
  };
  const Case cases[] = {
      {"nx.test", asio::error::host_not_found, kUnreachable},
      {"slow.test", asio::error::timed_out, kTimeout},
      {"again.test", asio::error::host_not_found_try_again, kTimeout},
  };
  for (const auto& c : cases) {
    dns_.fail(c.name, c.ec);
    auto r = dialProxy(Upstream{"socks5", c.name, port});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_EQ(dns_.calls[c.name], 1) << c.name;  // a failed lookup is not followed by a try by name
  }
  // An empty answer without error does lead to the try by name, whose own lookup fails.
  dns_.answers["empty.test"] = std::vector<asio::ip::address>{};
  auto r = dialProxy(Upstream{"socks5", "empty.test", port});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnreachable);
  EXPECT_EQ(dns_.calls["empty.test"], 2);
}

TEST_F(Dial, LiteralIsNeverLookedUpNorRetriedByName) {
  const uint16_t port = closedPort(io_);
  auto r = dialProxy(Upstream{"http", "127.0.0.1", port});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kUnreachable);
  EXPECT_TRUE(dns_.calls.empty());
}

TEST_F(Dial, IPv4TriedBeforeIPv6) {
  // The same port on both loopbacks; which one was reached tells the order.
  std::optional<ScriptServer> v4, v6;
  for (int i = 0; i < 20 && !v6; ++i) {
    v4.emplace(io_, hold);
    try {
      v6.emplace(io_, hold, "::1", static_cast<uint16_t>(v4->port()));
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(v6);
  dns_.set("dual.test", {"::1", "127.0.0.1"});
  auto r = dialProxy(Upstream{"socks5", "dual.test", v4->port()});
  ASSERT_TRUE(r) << r.error().error();
  settle(io_);
  EXPECT_EQ(v4->accepted(), 1);
  EXPECT_EQ(v6->accepted(), 0);
  (*r)->close();

  // With the IPv4 address refusing, the IPv6 one is the next try.
  dns_.set("dual2.test", {"::1", "127.0.0.9"});
  ScriptServer only6(io_, hold, "::1", 0);
  auto r6 = dialProxy(Upstream{"socks5", "dual2.test", only6.port()});
  ASSERT_TRUE(r6) << r6.error().error();
  const auto ep = (*r6)->remoteEndpoint();
  ASSERT_TRUE(ep);
  EXPECT_TRUE(ep->address().is_v6());
}

TEST_F(Dial, RefusedCachedAddressesLeadToOneTryByName) {
  // Two servers on one port at different loopback addresses; the name moves from one to the other.
  std::optional<ScriptServer> a, b;
  for (int i = 0; i < 20 && !b; ++i) {
    a.emplace(io_, hold, "127.0.0.2");
    try {
      b.emplace(io_, hold, "127.0.0.4", static_cast<uint16_t>(a->port()));
    } catch (const std::exception&) {
    }
  }
  ASSERT_TRUE(b);
  const int port = a->port();
  Upstream u{"http", "moving.test", port};
  dns_.set("moving.test", {"127.0.0.2"});
  ASSERT_TRUE(dialProxy(u));
  EXPECT_EQ(dns_.calls["moving.test"], 1);

  a->stop();
  dns_.set("moving.test", {"127.0.0.4"});
  auto r = dialProxy(u);  // cached 127.0.0.2 refuses; the name is forgotten and looked up afresh
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_EQ(dns_.calls["moving.test"], 2);
  ASSERT_TRUE(dialProxy(u));  // nothing cached any more: one more lookup, which fills the cache
  ASSERT_TRUE(dialProxy(u));
  EXPECT_EQ(dns_.calls["moving.test"], 3);

  b->stop();
  auto down = dialProxy(u);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), kUnreachable);
  EXPECT_EQ(dns_.calls["moving.test"], 4);
}

TEST_F(Dial, AttemptAndContextTimeOuts) {
  // A listener whose one-place queue is full drops further SYNs: connecting hangs.
  tcp::acceptor full(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  tcp::socket filler(io_);
  filler.connect(full.local_endpoint());
  const int port = full.local_endpoint().port();

  shorten(300ms, 20s);
  auto t0 = Clock::now();
  auto r = dialProxy(Upstream{"socks5", "127.0.0.1", port});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kTimeout);
  EXPECT_LT(Clock::now() - t0, 3s);

  shorten(15s, 20s);
  auto byCtx = dialProxy(Upstream{"socks5", "127.0.0.1", port}, ctx(300ms));
  ASSERT_FALSE(byCtx);
  EXPECT_EQ(byCtx.error(), kTimeout);
  auto past = dialProxy(Upstream{"socks5", "127.0.0.1", closedPort(io_)}, ctx(-1s));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), kTimeout);
}

TEST_F(Dial, SocketOptions) {
  ScriptServer srv(io_, hold);
  auto r = dialProxy(Upstream{"http", "127.0.0.1", srv.port()});
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_TRUE((*r)->isPlainTcp());
  int fd = (*r)->socket().native_handle();
  auto opt = [fd](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    ::getsockopt(fd, level, name, &v, &len);
    return v;
  };
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(opt(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(opt(IPPROTO_TCP, TCP_KEEPINTVL), 30);
}

// --- dial over fake SOCKS5 and HTTP proxies ---

// What a proxy connection saw.
struct Seen {
  std::vector<std::string> firstReads;
  int ended = 0;  // connections the client closed
};

// A SOCKS5 proxy without login. Pipelined bytes make it hang up when dropPipelined is set (as
// some proxies do; after its method reply with methodFirst); otherwise it answers, then echoes the
// tunnel.
ScriptServer::Script socksProxy(std::shared_ptr<Seen> seen, bool dropPipelined, bool methodFirst = false) {
  // Built outside the coroutine: GCC 12 cannot keep an initializer list inside one.
  static const std::string methodReply = bytes({5, 0}), okReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0});
  return [seen, dropPipelined, methodFirst](tcp::socket s, int) -> Task<void> {
    Rd rd{s, {}};
    if (!co_await rd.need(1)) co_return;
    seen->firstReads.push_back(rd.buf);
    if (dropPipelined && rd.buf.size() > 3) {
      if (methodFirst) co_await writeStr(s, methodReply);
      co_return;
    }
    if (!co_await rd.need(2) || !co_await rd.need(2 + static_cast<uint8_t>(rd.buf[1]))) co_return;
    rd.buf.erase(0, 2 + static_cast<uint8_t>(rd.buf[1]));
    co_await writeStr(s, methodReply);
    if (!co_await rd.need(5)) co_return;
    size_t len = rd.buf[3] == 1 ? 10 : rd.buf[3] == 4 ? 22 : 7 + static_cast<uint8_t>(rd.buf[4]);
    if (!co_await rd.need(len)) co_return;
    rd.buf.erase(0, len);
    co_await writeStr(s, okReply + rd.buf);
    std::array<char, 1024> tmp{};
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), tupleAwait);
      if (ec) break;
      co_await writeStr(s, std::string(tmp.data(), n));
    }
    ++seen->ended;
  };
}

// Hung up on after its method reply: the pipelined bytes were dropped, and the step-by-step
// connection starts at once instead of at the race's bound.
TEST_F(Dial, DroppedAfterTheMethodReplyGoesStepByStepAtOnce) {
  EnvVar np("QVVH_NO_PIPELINE", nullptr);
  auto seen = std::make_shared<Seen>();
  ScriptServer srv(io_, socksProxy(seen, true, true));
  Upstream u{"socks5", "127.0.0.1", srv.port()};
  const auto t0 = Clock::now();
  auto r = dial(u);
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_LT(Clock::now() - t0, 500ms) << "the race's bound without a login is 1 s";
  EXPECT_EQ(srv.accepted(), 2);
  EXPECT_FALSE(canPipeline(u));
}

TEST_F(Dial, PipelineFallbackThenStepByStep) {
  EnvVar np("QVVH_NO_PIPELINE", nullptr);
  auto seen = std::make_shared<Seen>();
  ScriptServer srv(io_, socksProxy(seen, true));
  Upstream u{"socks5", "127.0.0.1", srv.port()};
  ASSERT_TRUE(canPipeline(u));

  auto r = dial(u);
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_EQ(srv.accepted(), 2);
  ASSERT_EQ(seen->firstReads.size(), 2u);
  EXPECT_EQ(seen->firstReads[0].size(), 13u);
  EXPECT_EQ(hex(seen->firstReads[1]), "05 01 00");
  EXPECT_FALSE(canPipeline(u));
  EXPECT_FALSE(canPipeline(Upstream{"socks5", "127.0.0.1", srv.port(), "other", "login"}));

  auto again = dial(u);  // straight to step by step
  ASSERT_TRUE(again) << again.error().error();
  EXPECT_EQ(srv.accepted(), 3);
  EXPECT_EQ(hex(seen->firstReads[2]), "05 01 00");

  auto echo = runTask(io_, [](ConnPtr c) -> Task<std::string> {
    co_await c->writeAll(asio::buffer(std::string_view("ping")));
    std::array<char, 4> buf{};
    auto ec = co_await c->readExactly(asio::buffer(buf));
    co_return ec ? ec.message() : std::string(buf.data(), 4);
  }(*again));
  EXPECT_EQ(echo, "ping");
  (*r)->close();
  (*again)->close();
}

// A SOCKS5 proxy with a login that either drops whatever follows the greeting in the same read
// (and then waits for a login that never comes, as microsocks does) or takes it. It answers each
// login after loginDelay and each request with replyCode, then echoes the tunnel.
struct LoginProxy {
  bool dropPipelined = false;
  Clock::duration loginDelay{};
  int replyCode = 0;
};

ScriptServer::Script loginProxy(std::shared_ptr<Seen> seen, LoginProxy how) {
  static const std::string methodReply = bytes({5, 2}), loginOk = bytes({1, 0});
  static const std::string okReply = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 0});
  return [seen, how](tcp::socket s, int) -> Task<void> {
    Rd rd{s, {}};
    bool ok = co_await rd.need(2);
    if (ok) ok = co_await rd.need(2 + static_cast<uint8_t>(rd.buf[1]));
    if (!ok) co_return;
    seen->firstReads.push_back(rd.buf);
    size_t greeting = 2 + static_cast<uint8_t>(rd.buf[1]);
    rd.buf.erase(0, how.dropPipelined ? rd.buf.size() : greeting);
    co_await writeStr(s, methodReply);
    ok = co_await rd.need(2);
    if (ok) ok = co_await rd.need(3 + static_cast<uint8_t>(rd.buf[1]));
    size_t ulen = ok ? static_cast<uint8_t>(rd.buf[1]) : 0;
    if (ok) ok = co_await rd.need(3 + ulen + static_cast<uint8_t>(rd.buf[2 + ulen]));
    if (!ok) {
      ++seen->ended;
      co_return;
    }
    rd.buf.erase(0, 3 + ulen + static_cast<uint8_t>(rd.buf[2 + ulen]));
    asio::steady_timer t(s.get_executor(), how.loginDelay);
    co_await t.async_wait(tupleAwait);
    co_await writeStr(s, loginOk);
    ok = co_await rd.need(10);  // an IPv4 request
    if (!ok) {
      ++seen->ended;
      co_return;
    }
    rd.buf.erase(0, 10);
    std::string reply = okReply;
    reply[1] = static_cast<char>(how.replyCode);
    co_await writeStr(s, reply + rd.buf);
    std::array<char, 1024> tmp{};
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), tupleAwait);
      if (ec) break;
      co_await writeStr(s, std::string(tmp.data(), n));
    }
    ++seen->ended;
  };
}

// The login reply of a proxy that dropped the pipelined bytes never comes: a step-by-step
// handshake on a second connection must finish the dial long before the handshake deadline.
// A proxy that only checks logins slowly keeps pipelining. Every connection that lost is closed.
TEST_F(Dial, PipelinedLoginRacesStepByStep) {
  EnvVar np("QVVH_NO_PIPELINE", nullptr);
  shorten(15s, 10s);
  struct Case {
    const char* name;
    LoginProxy how;
    std::optional<UpstreamError> want;
    bool keepsPipelining;
  };
  const Case cases[] = {
      {"drops pipelined bytes", {true, 0ms, 0}, std::nullopt, false},
      {"drops them, target refuses", {true, 0ms, 5}, UpstreamError{UpstreamCode::target, "upstream: connection refused by target"}, false},
      {"slow login check", {false, 700ms, 0}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    ScriptServer srv(io_, loginProxy(seen, c.how));
    Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
    ASSERT_TRUE(canPipeline(u));
    // Shorter than the handshake deadline: waiting that out before a fallback cannot succeed.
    auto r = dial(u, ctx(5s));
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want);
    } else {
      ASSERT_TRUE(r) << r.error().error();
      auto echo = runTask(io_, [](ConnPtr conn) -> Task<std::string> {
        co_await conn->writeAll(asio::buffer(std::string_view("ping")));
        std::array<char, 4> buf{};
        auto ec = co_await conn->readExactly(asio::buffer(buf));
        co_return ec ? ec.message() : std::string(buf.data(), 4);
      }(*r));
      EXPECT_EQ(echo, "ping");
    }
    EXPECT_EQ(canPipeline(u), c.keepsPipelining);
    EXPECT_EQ(srv.accepted(), 2);
    ASSERT_EQ(seen->firstReads.size(), 2u);
    EXPECT_GT(seen->firstReads[0].size(), 3u);  // greeting, login and request in one write
    EXPECT_EQ(hex(seen->firstReads[1]), "05 02 02 00");
    settle(io_, 1s);  // the slow proxy notices only after its login delay
    EXPECT_EQ(seen->ended, r ? 1 : 2);  // the losing connection was closed
    if (r) (*r)->close();
    settle(io_, 100ms);
    EXPECT_EQ(seen->ended, 2);
  }
}

// The replies behind a prompt method reply decide before any second connection is made.
TEST_F(Dial, PromptPipelinedRepliesNeedNoSecondConnection) {
  EnvVar np("QVVH_NO_PIPELINE", nullptr);
  auto seen = std::make_shared<Seen>();
  ScriptServer srv(io_, loginProxy(seen, {false, 0ms, 0}));
  Upstream u{"socks5", "127.0.0.1", srv.port(), "alice", "s3cret"};
  auto r = dial(u);
  ASSERT_TRUE(r) << r.error().error();
  settle(io_, 1500ms);  // past every race bound
  EXPECT_EQ(srv.accepted(), 1);
  EXPECT_TRUE(canPipeline(u));
  (*r)->close();
}

TEST_F(Dial, NoPipelineVariable) {
  const std::pair<const char*, size_t> cases[] = {{"1", 3}, {"yes", 13}, {"true", 13}, {nullptr, 13}};
  for (auto [value, firstLen] : cases) {
    EnvVar np("QVVH_NO_PIPELINE", value);
    auto seen = std::make_shared<Seen>();
    ScriptServer srv(io_, socksProxy(seen, false));
    auto r = dial(Upstream{"socks5", "127.0.0.1", srv.port()});
    ASSERT_TRUE(r) << r.error().error();
    ASSERT_EQ(seen->firstReads.size(), 1u);
    EXPECT_EQ(seen->firstReads[0].size(), firstLen) << (value ? value : "(unset)");
    (*r)->close();
  }
}

struct FailCase {
  const char* name;
  std::string reply;  // sent after the first read
  UpstreamError want;
};

TEST_F(Dial, PipelinedAuthAndTargetAreNotRetried) {
  const FailCase cases[] = {
      {"FF", bytes({5, 0xff}), {UpstreamCode::auth, "upstream SOCKS5 proxy requires a username and password"}},
      {"refused", bytes({5, 0, 5, 5, 0}), {UpstreamCode::target, "upstream: connection refused by target"}},
  };
  for (const auto& c : cases) {
    auto ended = std::make_shared<int>(0);
    std::string reply = c.reply;
    ScriptServer srv(io_, [ended, reply](tcp::socket s, int) -> Task<void> {
      std::array<char, 64> buf{};
      co_await s.async_read_some(asio::buffer(buf), tupleAwait);
      co_await writeStr(s, reply);
      co_await readToEnd(s, 5s);
      ++*ended;
    });
    Upstream u{"socks5", "127.0.0.1", srv.port()};
    auto r = dial(u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << c.name;
    EXPECT_TRUE(canPipeline(u)) << c.name;
    settle(io_, 100ms);
    EXPECT_EQ(srv.accepted(), 1) << c.name;
    EXPECT_EQ(*ended, 1) << c.name;  // the failed connection was closed
  }
}

TEST_F(Dial, SilentProxyEndsEachAttemptByTheHandshakeDeadline) {
  shorten(15s, 200ms);
  EnvVar np("QVVH_NO_PIPELINE", nullptr);
  struct Case {
    const char* type;
    int connections;
    UpstreamError want;
  };
  const Case cases[] = {
      {"socks5", 2, {UpstreamCode::protocol, "upstream is not a SOCKS5 proxy (no greeting reply)"}},
      {"http", 1, {UpstreamCode::protocol, "upstream is not an HTTP proxy (bad CONNECT reply)"}},
  };
  for (const auto& c : cases) {
    ScriptServer srv(io_, hold);
    Upstream u{c.type, "127.0.0.1", srv.port()};
    auto t0 = Clock::now();
    auto r = dial(u);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << c.type;
    EXPECT_EQ(srv.accepted(), c.connections) << c.type;
    EXPECT_LT(Clock::now() - t0, 3s);
  }
}

TEST_F(Dial, HttpTunnelKeepsEarlyBytes) {
  ScriptServer srv(io_, [](tcp::socket s, int) -> Task<void> {
    co_await readUntil(s, "\r\n\r\n");
    co_await writeStr(s, "HTTP/1.1 200 Connection established\r\n\r\nhello");
    co_await readToEnd(s, 5s);
  });
  shorten(15s, 50ms);
  auto r = dial(Upstream{"http", "127.0.0.1", srv.port()});
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_EQ((*r)->readAhead(), "hello");
  EXPECT_FALSE((*r)->expired());
  auto later = runTask(io_, [](ConnPtr c) -> Task<std::string> {
    asio::steady_timer t(c->executor(), 150ms);  // past the handshake deadline
    co_await t.async_wait(tupleAwait);
    std::array<char, 5> buf{};
    auto ec = co_await c->readExactly(asio::buffer(buf));
    co_return ec ? ec.message() : std::string(buf.data(), 5);
  }(*r));
  EXPECT_EQ(later, "hello");
}

}  // namespace
}  // namespace vh

namespace vh {
namespace {

using namespace vh::test;

TEST_F(Dial, TlsServerNameOnlyForNames) {
  auto hello = std::make_shared<std::string>();
  ScriptServer srv(io_, [hello](tcp::socket s, int) -> Task<void> {
    std::array<char, 4096> buf{};
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tupleAwait);
    hello->assign(buf.data(), n);
  });
  dns_.set("localhost", {"127.0.0.1"});
  const std::pair<const char*, bool> cases[] = {{"localhost", true}, {"127.0.0.1", false}};
  for (auto [host, sni] : cases) {
    hello->clear();
    auto r = dialProxy(Upstream{"https", host, srv.port()});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (UpstreamError{UpstreamCode::protocol, "TLS handshake with upstream proxy failed"}));
    ASSERT_FALSE(hello->empty());
    EXPECT_EQ(hello->find(host) != std::string::npos, sni) << host;
  }
}

}  // namespace
}  // namespace vh
