#pragma once
// One event loop per test, coroutine helpers and connected loopback socket pairs.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "stream/relay.hpp"
#include "stream/conn.hpp"

namespace vh {
// Readable test names for the copy paths.
inline void PrintTo(RelayMode m, std::ostream* os) { *os << (m == RelayMode::Auto ? "splice" : "pooled"); }
}  // namespace vh

namespace vh::test {

using namespace std::chrono_literals;
using asio::use_awaitable;
inline constexpr auto tupleAwait = asio::as_tuple(use_awaitable);

// gtest's ASSERT_* returns, which a coroutine cannot; this ends the coroutine instead.
#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "failed: " #cond;        \
      co_return;                                \
    }                                           \
  } while (0)

class Loop {
 public:
  asio::io_context io;
  asio::any_io_executor ex() { return io.get_executor(); }

  // Runs t to its end; a test that is not over within limit fails instead of hanging.
  void run(Task<void> t, std::chrono::milliseconds limit = 20s) {
    bool done = false;
    std::exception_ptr err;
    asio::co_spawn(io, std::move(t), [&](std::exception_ptr e) {
      done = true;
      err = e;
    });
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < end) {
      if (io.stopped()) io.restart();
      io.run_one_for(50ms);
    }
    if (!done) ADD_FAILURE() << "test coroutine did not finish within " << limit.count() << " ms";
    if (err) std::rethrow_exception(err);
  }
};

// Runs f on io's thread and hands back its result: a test on a thread of its own reads and changes
// what lives on the loop only this way (the helper takes no locks).
template <class F>
auto callOn(asio::io_context& io, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

inline Task<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(tupleAwait);
}

// A connected pair on loopback: first the connecting end, second the accepted end.
inline Task<std::pair<tcp::socket, tcp::socket>> tcpPair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor ln(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(ex);
  co_await a.async_connect(ln.local_endpoint(), use_awaitable);
  tcp::socket b = co_await ln.async_accept(use_awaitable);
  co_return std::make_pair(std::move(a), std::move(b));
}

inline Task<tcp::socket> connectTo(int port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                           use_awaitable);
  co_return s;
}

// Everything until the peer ends its side (or an error / the limit).
inline Task<std::string> readToEnd(tcp::socket& s, std::chrono::milliseconds limit = 10s) {
  using namespace asio::experimental::awaitable_operators;
  std::string out;
  asio::steady_timer t(s.get_executor(), limit);
  char buf[65536];
  for (;;) {
    auto r = co_await (s.async_read_some(asio::buffer(buf), tupleAwait) || t.async_wait(tupleAwait));
    if (r.index() == 1) break;
    auto [ec, n] = std::get<0>(r);
    out.append(buf, n);
    if (ec) break;
  }
  co_return out;
}

// Exactly n bytes, or fewer when the peer ends first.
inline Task<std::string> readN(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), tupleAwait);
  out.resize(got);
  co_return out;
}

inline Task<void> writeStr(tcp::socket& s, std::string data) {
  co_await asio::async_write(s, asio::buffer(data), tupleAwait);
}

// True when the peer has ended its side: a read gives end of stream or a reset, not data.
inline Task<bool> seesEnd(tcp::socket& s, std::chrono::milliseconds limit = 5s) {
  using namespace asio::experimental::awaitable_operators;
  char c;
  asio::steady_timer t(s.get_executor(), limit);
  auto r = co_await (s.async_read_some(asio::buffer(&c, 1), tupleAwait) || t.async_wait(tupleAwait));
  if (r.index() == 1) co_return false;
  auto [ec, n] = std::get<0>(r);
  co_return ec && n == 0;
}

// Deterministic bytes that differ at every offset within a long run, so a lost, doubled or
// reordered chunk shows.
inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

}  // namespace vh::test
