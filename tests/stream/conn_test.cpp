// One connection: the read-ahead that readers parse in place, the one deadline (moved, cleared,
// passed), and the same over TLS.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <thread>

#include "stream/conn.hpp"
#include "support/loop.hpp"
#include "support/peers.hpp"
#include "tunnel.hpp"

namespace vh::test {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Pair {
  ConnPtr c;
  tcp::socket peer;
};

Task<Pair> plainPair() {
  auto [a, b] = co_await tcpPair();
  co_return Pair{Conn::plain(std::move(a)), std::move(b)};
}

TEST(ReadAhead, AReaderParsesInPlaceAndLeavesTheRestToTheStream) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    auto [c, peer] = co_await plainPair();
    EXPECT_TRUE(c->readAheadEmpty());
    EXPECT_EQ(c->readAheadHeldFor(0), 0u);
    co_await writeStr(peer, "HEAD\r\nbody-");
    co_await sleepFor(10ms);

    // A read of at most 4 bytes takes 4, however many wait.
    auto r = co_await c->readMore(4);
    EXPECT_FALSE(r.ec);
    EXPECT_EQ(r.n, 4u);
    EXPECT_EQ(c->readAhead(), "HEAD");
    r = co_await c->readMore(64);
    EXPECT_EQ(r.n, 7u);
    EXPECT_EQ(c->readAhead(), "HEAD\r\nbody-");
    EXPECT_GE(c->readAheadHeldFor(0), 11u);

    // The parser takes the head; the body's bytes stay for whoever reads next.
    c->consumeReadAhead(6);
    EXPECT_EQ(c->readAhead(), "body-");
    co_await writeStr(peer, "rest");
    std::string got(9, '\0');
    const auto ec = co_await c->readExactly(asio::buffer(got));
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, "body-rest");
    EXPECT_TRUE(c->readAheadEmpty());
    EXPECT_EQ(c->readAheadHeldFor(0), 0u) << "an empty read-ahead still holds its buffer";

    // The end of the stream appends nothing and says so.
    peer.shutdown(tcp::socket::shutdown_send);
    r = co_await c->readMore(64);
    EXPECT_EQ(r.ec, asio::error::eof);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(c->readAheadEmpty());
    EXPECT_EQ(c->readAheadHeldFor(0), 0u);
  }());
}

TEST(ReadAhead, ReadMoreGrowsTheBufferOnlyWhenItMust) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    auto [c, peer] = co_await plainPair();
    co_await writeStr(peer, std::string(3000, 'a'));
    co_await sleepFor(10ms);
    auto r = co_await c->readMore(1000);
    EXPECT_EQ(r.n, 1000u);
    const size_t cap = c->readAheadHeldFor(0);
    EXPECT_EQ(cap, 1000u);
    // Consumed in front: the next read of that size fits once the rest moves to the front.
    c->consumeReadAhead(600);
    EXPECT_EQ(c->readAheadHeldFor(600), cap);
    r = co_await c->readMore(600);
    EXPECT_EQ(r.n, 600u);
    EXPECT_EQ(c->readAheadHeldFor(0), cap);
    EXPECT_EQ(c->readAhead(), std::string(1000, 'a'));
    // No room: twice what it holds, or what the read needs, whichever is more.
    EXPECT_EQ(c->readAheadHeldFor(10), 2000u);
    EXPECT_EQ(c->readAheadHeldFor(5000), 6000u);
    r = co_await c->readMore(5000);
    EXPECT_EQ(r.n, 1400u);
    EXPECT_EQ(c->readAheadHeldFor(0), 6000u);
    EXPECT_EQ(c->readAhead(), std::string(2400, 'a'));
  }());
}

// The deadline's timer has fired and its wake-up waits behind another handler that moves or
// clears the deadline: that wake-up must find the deadline no longer its own.
TEST(Deadline, AWakeUpForAMovedOrClearedDeadlineDoesNothing) {
  struct Case {
    const char* name;
    void (*change)(Conn& c);
  } cases[] = {
      {"moved later", [](Conn& c) { c.setDeadline(10s); }},
      {"cleared", [](Conn& c) { c.clearDeadline(); }},
      {"cleared and set again", [](Conn& c) {
         c.clearDeadline();
         c.setDeadline(10s);
       }},
  };
  for (const auto& k : cases) {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket s(io);
    s.connect(acc.local_endpoint());
    auto peer = acc.accept();
    auto c = Conn::plain(std::move(s));
    const auto due = std::chrono::steady_clock::now() + 5ms;
    // Due just before the deadline: once both have passed, its handler runs first.
    asio::steady_timer mover(io, due - 1us);
    mover.async_wait([&](error_code) { k.change(*c); });
    c->setDeadlineAt(due);
    std::this_thread::sleep_for(20ms);
    io.run_for(50ms);
    EXPECT_FALSE(c->expired()) << k.name;
    auto w = [&]() -> Task<IoResult> { co_return co_await c->writeAll(asio::buffer(std::string_view("ok"))); };
    std::optional<IoResult> r;
    asio::co_spawn(io, w(), [&](std::exception_ptr, IoResult v) { r = v; });
    io.restart();
    io.run_for(50ms);
    ASSERT_TRUE(r) << k.name;
    EXPECT_FALSE(r->ec) << k.name;
  }
}

TEST(Deadline, PassingCutsWhatWaitsAndWhatComesUntilItIsSetAgain) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    auto [c, peer] = co_await plainPair();
    c->setDeadline(300ms);
    // Moved: the first time passes without effect.
    c->setDeadline(100ms);
    const auto t0 = std::chrono::steady_clock::now();
    char b[8];
    auto r = co_await c->readSome(asio::buffer(b));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.ec, asio::error::timed_out);
    EXPECT_GE(took, 90ms);
    EXPECT_LT(took, 250ms);
    EXPECT_TRUE(c->expired());
    auto w = co_await c->writeAll(asio::buffer(std::string_view("x")));
    EXPECT_EQ(w.ec, asio::error::timed_out);
    // Set again, the connection works as before: nothing was lost on the stream.
    c->setDeadline(5s);
    EXPECT_FALSE(c->expired());
    co_await writeStr(peer, "after");
    std::string got(5, '\0');
    const auto ec = co_await c->readExactly(asio::buffer(got));
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, "after");
    c->clearDeadline();
    // Cleared: a wait goes on past where the deadline was.
    auto raced = co_await (c->readSome(asio::buffer(b)) || sleepFor(200ms));
    EXPECT_EQ(raced.index(), 1u);
  }());
}

// A connection to an in-process TLS server that echoes what it reads.
struct TlsEcho {
  TestCA ca;
  std::optional<CertFiles> cert = ca.issue({"localhost"}, {});
  asio::ssl::context sctx{asio::ssl::context::tls_server};
  bool ready() {
    if (!cert) return false;
    sctx.use_certificate_chain_file(cert->cert);
    sctx.use_private_key_file(cert->key, asio::ssl::context::pem);
    return true;
  }
  static Task<void> echo(std::shared_ptr<asio::ssl::stream<tcp::socket>> s) {
    char buf[4096];
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), tupleAwait);
      if (ec) co_return;
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(buf, n), tupleAwait);
      if (wec) co_return;
    }
  }
  Task<ConnPtr> connect() {
    auto [a, b] = co_await tcpPair();
    auto server = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(b), sctx);
    auto c = co_await tlsClientOver(std::move(a), *server);
    if (!c) co_return nullptr;
    asio::co_spawn(c->executor(), echo(server), asio::detached);
    co_return c;
  }
};

TEST(TlsConn, ADeadlineStopsTheSessionAndSettingItAgainResumesIt) {
  TlsEcho e;
  ASSERT_TRUE(e.ready()) << e.ca.error();
  Loop loop;
  loop.run([&]() -> Task<void> {
    auto c = co_await e.connect();
    CO_ASSERT_TRUE(c != nullptr);
    EXPECT_FALSE(c->isPlainTcp());
    c->setDeadline(100ms);
    char b[16];
    auto r = co_await c->readSome(asio::buffer(b));
    EXPECT_EQ(r.ec, asio::error::timed_out);
    EXPECT_TRUE(c->expired());
    c->clearDeadline();
    // A counted write adds exactly what it wrote, and the echo comes back whole.
    const std::string msg = pattern(300 << 10, 9);
    int64_t counted = 0;
    auto [w, back] = co_await (c->writeCounted(asio::buffer(msg), counted) && [&]() -> Task<std::string> {
      std::string got(msg.size(), '\0');
      auto ec = co_await c->readExactly(asio::buffer(got));
      co_return ec ? std::string() : got;
    }());
    EXPECT_FALSE(w.ec);
    EXPECT_EQ(w.n, msg.size());
    EXPECT_EQ(counted, static_cast<int64_t>(msg.size()));
    EXPECT_TRUE(back == msg) << "the echo differs";
  }());
}

}  // namespace
}  // namespace vh::test
