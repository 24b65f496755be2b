#include "proxy/relay.hpp"

#include <exception>
#include <memory>

#include "proxy/bufferpool.hpp"
#include "proxy/splice.hpp"

namespace vh {
namespace {

// The first read of a burst: most of what a tunnel carries between waits (requests, small
// answers, records of an interactive session) fits, and a burst of tunnels waking at once holds
// this much each while its write is under way, not a pool buffer.
constexpr size_t kFirstRead = 4096;

// What src holds now, through a buffer held for this burst only: an idle tunnel keeps none, and
// the pool's buffers (their pages touched by earlier bulk transfers) serve the tunnels that are
// busy. A read that filled its buffer probably left more behind, so reading goes on.
// False when this direction is over.
Task<bool> copySome(Conn& dst, Conn& src, int64_t& written) {
  {
    auto first = std::make_unique_for_overwrite<char[]>(kFirstRead);
    auto r = co_await src.readSome(asio::buffer(first.get(), kFirstRead));
    if (r.n > 0) {
      auto w = co_await dst.writeAll(asio::buffer(first.get(), r.n));
      written += static_cast<int64_t>(w.n);
      if (w.ec) co_return false;
    }
    if (r.ec || r.n == 0) co_return false;
    if (r.n < kFirstRead) co_return true;
  }
  RelayBuffer buf;
  auto b = buf.buffer();
  for (;;) {
    auto r = co_await src.readSome(b);
    if (r.n > 0) {
      auto w = co_await dst.writeAll(asio::buffer(b.data(), r.n));
      written += static_cast<int64_t>(w.n);
      if (w.ec) co_return false;
    }
    if (r.ec || r.n == 0) co_return false;
    if (r.n < b.size()) co_return true;
  }
}

// Copies src to dst until src ends or a read or write fails (the error is dropped), adding the
// bytes written to counted; between bursts it waits holding nothing but its frame. Splices where
// both ends are plain TCP and the platform can, through the buffers otherwise. The first
// direction to end starts the drain: from then on every read and write on either connection, the
// other direction's and the half-closes, ends by the one deadline it sets.
Task<void> direction(Conn& dst, Conn& src, int64_t& counted, std::chrono::steady_clock::duration drainLimit,
                     const RelayOptions& o, bool& draining) {
  int64_t n = 0;
#ifdef VH_SPLICE
  bool splice = o.mode == RelayMode::Auto && dst.isPlainTcp() && src.isPlainTcp() && dst.readAheadEmpty() &&
                src.readAheadEmpty();
#endif
  for (bool more = true; more;) {
#ifdef VH_SPLICE
    if (splice) {
      // spliceSome looks first: drained, it is waited for here, on the socket itself.
      const Spliced s = co_await spliceSome(dst, src, o.pipes, n);
      if (s == Spliced::drained) {
        auto [wec] = co_await src.socket().async_wait(tcp::socket::wait_read, asTuple);
        if (wec) break;
      }
      if (s == Spliced::fallback) splice = false;
      more = s != Spliced::ended;
      continue;
    }
#else
    (void)o;
#endif
    auto wec = co_await src.waitReadable();
    if (wec) break;
    more = co_await copySome(dst, src, n);
  }
  counted += n;
  if (!src.isOpen() || !dst.isOpen()) {
    // Closed from outside (an upstream change): the relay ends now, not after the drain.
    src.close();
    dst.close();
    co_return;
  }
  if (!draining) {
    draining = true;
    // Set before the half-close: a TLS close_notify can wait on a peer that stopped reading.
    src.setDeadline(drainLimit);
    dst.setDeadline(drainLimit);
  }
  if (!dst.expired()) co_await dst.closeWrite();
}

}  // namespace

Task<void> relayBoth(ConnPtr client, ConnPtr upstream, std::chrono::steady_clock::duration drainLimit,
                     RelayOptions options, RelayCounts& counts) {
  // Also when a copy fails with an exception: both ends go with this relay.
  struct Closer {
    Conn& a;
    Conn& b;
    ~Closer() {
      a.close();
      b.close();
    }
  } closer{*client, *upstream};
  bool draining = false;
  // The way up runs as a task of its own beside this one, which waits for it before returning:
  // everything it refers to lives here. Lighter than a parallel group, which would hold two tasks,
  // its own state and cancellation slots for the whole life of the tunnel.
  struct Beside {
    asio::steady_timer wake;
    bool done = false;
    std::exception_ptr fault;
  } up{asio::steady_timer(client->executor(), asio::steady_timer::time_point::max())};
  asio::co_spawn(client->executor(), direction(*upstream, *client, counts.up, drainLimit, options, draining),
                 [&up](std::exception_ptr e) {
                   up.done = true;
                   up.fault = e;
                   up.wake.cancel();
                 });
  std::exception_ptr fault;
  try {
    co_await direction(*client, *upstream, counts.down, drainLimit, options, draining);
  } catch (...) {
    fault = std::current_exception();
  }
  // A fault, or this relay stopped from outside: the way up ends with it. Its end is waited for
  // whatever happens meanwhile, as it refers to this frame.
  const bool stopped = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  if (fault || stopped) {
    client->close();
    upstream->close();
  }
  if (stopped) co_await asio::this_coro::reset_cancellation_state();
  const bool threw = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!up.done) co_await up.wake.async_wait(asTuple);
  co_await asio::this_coro::throw_if_cancelled(threw);
  if (fault) std::rethrow_exception(fault);
  if (up.fault) std::rethrow_exception(up.fault);
}

Task<IoResult> CountWriter::write(asio::const_buffer b) {
  auto r = co_await w.writeAll(b);
  n += static_cast<int64_t>(r.n);
  co_return r;
}

}  // namespace vh
