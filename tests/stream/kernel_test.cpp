// What the kernel tells of a socket: what a read would find, the bytes the peer has not
// acknowledged, and the connect's round trip.
#include <sys/socket.h>

#include "stream/kernel.hpp"
#include "support/loop.hpp"
#include "support/proc.hpp"

namespace vh::test {
namespace {

// A connected pair on loopback, made without a loop: first the connecting end, second the accepted one.
std::pair<tcp::socket, tcp::socket> syncPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io);
  a.connect(acc.local_endpoint());
  return {std::move(a), acc.accept()};
}

TEST(PeekSocket, TellsWhatAReadWouldFindAndTakesNothing) {
  struct Case {
    const char* name;
    void (*prepare)(tcp::socket& reader, tcp::socket& writer);
    SocketPeek want;
    SocketPeek again;  // a second peek: bytes stay, a socket's error is told once
  } cases[] = {
      {"nothing yet", [](tcp::socket&, tcp::socket&) {}, SocketPeek::empty, SocketPeek::empty},
      {"bytes", [](tcp::socket&, tcp::socket& w) { asio::write(w, asio::buffer(std::string_view("x"))); },
       SocketPeek::bytes, SocketPeek::bytes},
      {"end of stream", [](tcp::socket&, tcp::socket& w) { w.shutdown(tcp::socket::shutdown_send); },
       SocketPeek::end, SocketPeek::end},
      {"reset", [](tcp::socket&, tcp::socket& w) {
         // A close that lingers for nothing sends a reset.
         ::linger l{1, 0};
         ::setsockopt(w.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
         w.close();
       },
       SocketPeek::error, SocketPeek::end},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto [reader, writer] = syncPair(io);
    c.prepare(reader, writer);
    EXPECT_TRUE(waitFor([&] { return peekSocket(reader.native_handle()) == c.want; }, 2s)) << c.name;
    EXPECT_EQ(peekSocket(reader.native_handle()), c.again) << c.name;
  }
  EXPECT_EQ(peekSocket(-1), SocketPeek::error);
}

TEST(WaitSocketReadable, ReturnsOnceAReadWouldNotWait) {
  Loop loop;
  loop.run([&]() -> Task<void> {
    auto [a, b] = co_await tcpPair();
    bool woke = false;
    asio::co_spawn(loop.ex(), [&]() -> Task<void> {
      auto ec = co_await waitSocketReadable(b);
      EXPECT_FALSE(ec);
      woke = true;
    }, asio::detached);
    co_await sleepFor(30ms);
    EXPECT_FALSE(woke) << "returned with nothing to read";
    co_await writeStr(a, "z");
    for (int i = 0; i < 200 && !woke; ++i) co_await sleepFor(5ms);
    EXPECT_TRUE(woke);
    // Bytes already there: no wait at all; and they are still there.
    const auto ec = co_await waitSocketReadable(b);
    EXPECT_FALSE(ec);
    const std::string got = co_await readN(b, 1);
    EXPECT_EQ(got, "z");
  }());
}

TEST(UnackedBytes, ZeroOnceThePeersKernelAcknowledged) {
  asio::io_context io;
  auto [s, peer] = syncPair(io);
  auto before = unackedBytes(s.native_handle());
#if defined(__linux__) || defined(__APPLE__)
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 0u);
#endif
  const std::string request(3000, 'r');
  asio::write(s, asio::buffer(request));
  // The peer reads nothing; its kernel acknowledges all the same.
  EXPECT_TRUE(waitFor([&] { return unackedBytes(s.native_handle()) == std::optional<size_t>(0); }, 2s));
  EXPECT_FALSE(unackedBytes(-1));
}

// The round trip of a connect: the kernel's where it tells (a loopback one is short), else the time
// measured here, and none for a connect that took long enough to have had its SYN sent again.
TEST(ConnectRoundTrip, KernelsOrMeasuredAndNoneAfterTheInitialTimeout) {
  asio::io_context io;
  auto [s, peer] = syncPair(io);
  auto rtt = connectRoundTrip(s.native_handle(), 20ms);
  ASSERT_TRUE(rtt);
  EXPECT_LE(*rtt, 20ms);
  // Not a socket: what was measured, unless it spans a resent SYN.
  EXPECT_EQ(connectRoundTrip(-1, 30ms), std::optional(std::chrono::microseconds(30000)));
  EXPECT_EQ(connectRoundTrip(-1, 1500ms), std::nullopt);
}

}  // namespace
}  // namespace vh::test
