#include "stream/relay.hpp"

#include <exception>
#include <memory>

#include "stream/bufferpool.hpp"
#include "stream/splice.hpp"

namespace vh {
namespace {

// The first read of a burst: most of what a tunnel carries between waits (requests, small
// answers, records of an interactive session) fits, and a burst of tunnels waking at once holds
// this much each while its write is under way, not a pool buffer.
constexpr size_t kFirstRead = 4096;

// A relay's state, shared by its two ways and the coroutine that waits for them (relayBoth, in
// whose frame it lives; that frame outlives every handler and burst of both ways).
struct Relay {
  Conn& client;
  Conn& tunnel;
  std::chrono::steady_clock::duration drainLimit;
  const RelayOptions& options;
  bool draining = false;
  int running = 2;  // ways not over yet
  std::exception_ptr fault;
  // What relayBoth waits on for the ways' end, made once it has to: a timer set to the end of time
  // that the last way cancels. The one waiter an idle tunnel keeps, so the cheapest there is (an
  // Event's wait would add a frame and a timer of its own to every idle tunnel).
  std::unique_ptr<asio::steady_timer> over;
};

// One way of a relay: copies src to dst until src ends or a read or write fails (the error is
// dropped), adding the bytes written to counted as they go. Between bursts it waits on its socket
// with a plain handler, holding no coroutine: an idle tunnel keeps its two waits and the relay's
// frame. Each burst runs as a task of its own. Splices where both ends are plain TCP and the
// platform can, through the buffers otherwise.
struct Way {
  Relay& r;
  Conn& dst;
  Conn& src;
  int64_t& counted;
  bool splice = false;
  bool spliced = false;  // a burst has spliced
  bool bulk = false;     // bursts begin with a pool buffer, the way carrying more than a first read
};

// What a burst of copying came to.
enum class Copied { drained, ended };

// What src holds now, through a buffer held for this burst only: an idle tunnel keeps none, and
// the pool's buffers (their pages touched by earlier bulk transfers) serve the tunnels that are
// busy. A read that filled its buffer probably left more behind, so reading goes on. A way that
// carries more than a first read per burst starts its bursts with a pool buffer, until one brings
// no more than a first read would have.
Task<Copied> copySome(Way& w) {
  if (!w.bulk) {
    auto first = std::make_unique_for_overwrite<char[]>(kFirstRead);
    auto r = co_await w.src.readSome(asio::buffer(first.get(), kFirstRead));
    if (r.n > 0) {
      auto wr = co_await w.dst.writeCounted(asio::buffer(first.get(), r.n), w.counted);
      if (wr.ec) co_return Copied::ended;
    }
    if (r.ec || r.n == 0) co_return Copied::ended;
    if (r.n < kFirstRead) co_return Copied::drained;
    w.bulk = true;
  }
  RelayBuffer buf;
  auto b = buf.buffer();
  for (size_t total = 0;;) {
    auto r = co_await w.src.readSome(b);
    if (r.n > 0) {
      auto wr = co_await w.dst.writeCounted(asio::buffer(b.data(), r.n), w.counted);
      if (wr.ec) co_return Copied::ended;
    }
    if (r.ec || r.n == 0) co_return Copied::ended;
    total += r.n;
    if (r.n < b.size()) {
      if (total <= kFirstRead) w.bulk = false;
      co_return Copied::drained;
    }
  }
}

void wayOver(Relay& r) {
  if (--r.running == 0 && r.over) r.over->cancel();
}

// The end of a way. The first way to end starts the drain: from then on every read and write on
// either connection, the other way's and the half-closes, ends by the one deadline it sets.
Task<void> finish(Way& w) {
  if (!w.src.isOpen() || !w.dst.isOpen()) {
    // Closed from outside (an upstream change): the relay ends now, not after the drain.
    w.src.close();
    w.dst.close();
    co_return;
  }
  if (!w.r.draining) {
    w.r.draining = true;
    // Set before the half-close: a TLS close_notify can wait on a peer that stopped reading.
    w.src.setDeadline(w.r.drainLimit);
    w.dst.setDeadline(w.r.drainLimit);
  }
  if (!w.dst.expired()) co_await w.dst.closeWrite();
}

// One burst: what src holds now on to dst; then the way's end when it is over. False once over.
Task<bool> burst(Way& w) {
  bool more = true;
#ifdef VH_SPLICE
  if (w.splice) {
    const Spliced s = co_await spliceSome(w.dst, w.src, w.r.options.pipes, w.counted, !w.spliced);
    if (s == Spliced::fallback) w.splice = false;
    w.spliced = true;
    more = s != Spliced::ended;
  } else {
    const Copied c = co_await copySome(w);
    more = c == Copied::drained;
  }
#else
  const Copied c = co_await copySome(w);
  more = c == Copied::drained;
#endif
  if (more) co_return true;
  co_await finish(w);
  co_return false;
}

void arm(Way& w);

void runBurst(Way& w) {
  asio::co_spawn(w.src.executor(), burst(w), [&w](std::exception_ptr e, bool more) {
    if (e) {
      // A fault in a copy: both ends go, and relayBoth passes it on.
      if (!w.r.fault) w.r.fault = e;
      w.r.client.close();
      w.r.tunnel.close();
      wayOver(w.r);
      return;
    }
    if (more)
      arm(w);
    else
      wayOver(w.r);
  });
}

// Waits for src without a coroutine, then runs a burst. A read that would find something now
// (bytes, the end, an error, a closed or expired connection) needs no wait.
void arm(Way& w) {
  if (!w.src.mustWaitToRead()) {
    runBurst(w);
    return;
  }
  // A failed wait is met by the burst's read.
  w.src.socket().async_wait(tcp::socket::wait_read, [&w](error_code) { runBurst(w); });
}

}  // namespace

Task<void> relayBoth(ConnPtr client, ConnPtr tunnel, std::chrono::steady_clock::duration drainLimit,
                     RelayOptions options, RelayCounts& counts) {
  // Also when a copy fails with an exception: both ends go with this relay.
  CloseUnlessKept closeClient(client), closeTunnel(tunnel);
  Relay r{*client, *tunnel, drainLimit, options};
#ifdef VH_SPLICE
  const bool splice = options.mode == RelayMode::Auto && client->isPlainTcp() && tunnel->isPlainTcp() &&
                      client->readAheadEmpty() && tunnel->readAheadEmpty();
#else
  const bool splice = false;
#endif
  Way up{r, *tunnel, *client, counts.up, splice}, down{r, *client, *tunnel, counts.down, splice};
  arm(up);
  arm(down);
  // Both ways' handlers refer to this frame: their end is waited for whatever happens meanwhile.
  // Stopped from outside, the relay closes both ends, which ends both ways at once.
  const bool threw = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  if (r.running > 0)
    r.over = std::make_unique<asio::steady_timer>(client->executor(), asio::steady_timer::time_point::max());
  while (r.running > 0) {
    co_await r.over->async_wait(asTuple);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      client->close();
      tunnel->close();
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  co_await asio::this_coro::throw_if_cancelled(threw);
  if (r.fault) std::rethrow_exception(r.fault);
}

}  // namespace vh
