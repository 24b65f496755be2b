#include "proxy/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxy/bufferpool.hpp"
#include "proxy/splice.hpp"

namespace vh {
namespace {

// A buffer is held only while bytes move: an idle tunnel keeps none, so the pool's buffers (their
// pages touched by earlier bulk transfers) serve the tunnels that are busy. A read that filled
// the buffer probably left more behind, so the buffer stays for the next one.
Task<int64_t> copyPooled(Conn& dst, Conn& src) {
  int64_t written = 0;
  for (;;) {
    auto wec = co_await src.waitReadable();
    if (wec) co_return written;
    RelayBuffer buf;
    auto b = buf.buffer();
    for (bool full = true; full;) {
      auto r = co_await src.readSome(b);
      if (r.n > 0) {
        auto w = co_await dst.writeAll(asio::buffer(b.data(), r.n));
        written += static_cast<int64_t>(w.n);
        if (w.ec) co_return written;
      }
      if (r.ec || r.n == 0) co_return written;
      full = r.n == b.size();
    }
  }
}

// Copies src to dst until src ends or a read or write fails; the error is dropped.
// Returns the bytes written to dst.
Task<int64_t> copyOneWay(Conn& dst, Conn& src, const RelayOptions& o) {
#ifdef VH_SPLICE
  if (o.mode == RelayMode::Auto && dst.isPlainTcp() && src.isPlainTcp() && dst.readAheadEmpty() &&
      src.readAheadEmpty()) {
    bool fallback = false;
    int64_t n = co_await copySplice(dst, src, o.pipes, fallback);
    if (!fallback) co_return n;
    int64_t rest = co_await copyPooled(dst, src);
    co_return n + rest;
  }
#else
  (void)o;
#endif
  co_return co_await copyPooled(dst, src);
}

// One direction of relayBoth. The first direction to end starts the drain: from then on every
// read and write on either connection, the other direction's and the half-closes, ends by the
// one deadline it sets.
Task<void> direction(Conn& dst, Conn& src, int64_t& counted, std::chrono::steady_clock::duration drainLimit,
                     const RelayOptions& o, bool& draining) {
  counted += co_await copyOneWay(dst, src, o);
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
  using namespace asio::experimental::awaitable_operators;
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
  co_await (direction(*upstream, *client, counts.up, drainLimit, options, draining) &&
            direction(*client, *upstream, counts.down, drainLimit, options, draining));
}

Task<IoResult> CountWriter::write(asio::const_buffer b) {
  auto r = co_await w.writeAll(b);
  n += static_cast<int64_t>(r.n);
  co_return r;
}

}  // namespace vh
