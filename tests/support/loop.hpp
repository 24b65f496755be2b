#pragma once
// One event loop per test and the coroutine helpers every folder's tests share: running a
// coroutine to its end within a limit, posting to the loop from the test's thread, timers, and
// connected loopback sockets with their reads and writes.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/asio.hpp"

namespace vh::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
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
    auto end = Clock::now() + limit;
    while (!done && Clock::now() < end) {
      if (io.stopped()) io.restart();
      io.run_one_for(50ms);
    }
    if (!done) ADD_FAILURE() << "test coroutine did not finish within " << limit.count() << " ms";
    if (err) std::rethrow_exception(err);
  }
};

// Runs t on io until it finishes; fails the test (and returns nullopt) when it takes longer than limit.
template <class T>
std::optional<T> runTask(asio::io_context& io, Task<T> t, Clock::duration limit = 20s) {
  auto out = std::make_shared<std::optional<T>>();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(io, std::move(t), [out, done](std::exception_ptr e, T v) {
    *done = true;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        ADD_FAILURE() << "task threw: " << ex.what();
      }
      return;
    }
    out->emplace(std::move(v));
  });
  io.restart();
  auto end = Clock::now() + limit;
  while (!*done && Clock::now() < end) io.run_one_for(50ms);
  if (!*done) ADD_FAILURE() << "task did not finish in time";
  return std::move(*out);
}

// Lets io run for d (scripts finishing their part after the client returned).
inline void settle(asio::io_context& io, Clock::duration d = 50ms) {
  io.restart();
  io.run_for(d);
}

// Runs f on io's thread and hands back its result: a test on a thread of its own reads and changes
// what lives on the loop only this way (the helper takes no locks).
template <class F>
auto callOn(asio::io_context& io, F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto result = task.get_future();
  asio::post(io, [&task] { task(); });
  return result.get();
}

inline Task<void> sleepFor(Clock::duration d) {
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

// Everything until the peer ends its side (or an error), and whether it did: false when the
// limit came first.
inline Task<std::pair<std::string, bool>> readUntilEnd(tcp::socket& s, Clock::duration limit = 10s) {
  using namespace asio::experimental::awaitable_operators;
  std::string out;
  asio::steady_timer t(s.get_executor(), limit);
  char buf[65536];
  for (;;) {
    auto r = co_await (s.async_read_some(asio::buffer(buf), tupleAwait) || t.async_wait(tupleAwait));
    if (r.index() == 1) co_return std::make_pair(std::move(out), false);
    auto [ec, n] = std::get<0>(r);
    out.append(buf, n);
    if (ec) co_return std::make_pair(std::move(out), true);
  }
}

// Everything until the peer ends its side (or an error / the limit).
inline Task<std::string> readToEnd(tcp::socket& s, Clock::duration limit = 10s) {
  auto [out, ended] = co_await readUntilEnd(s, limit);
  co_return std::move(out);
}

// Exactly n bytes, or fewer when the peer ends first.
inline Task<std::string> readN(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), tupleAwait);
  out.resize(got);
  co_return out;
}

// All of data (held here, so the caller's may go), or as much as the peer took.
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
