#include "http/linger.hpp"

#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <exception>

#include "common/groupfault.hpp"

namespace vh {
namespace {

using Clock = std::chrono::steady_clock;

// What is drained is dropped unread: every drain on the loop's thread reads into this one sink,
// so that a connection being drained holds no buffer of its own.
thread_local char drainSink[kDrainPiece];

// The reading was cancelled (also what a drain that ended with an exception reads as), or the
// peer's stream ended or failed.
enum class Drained { stopped, ended };

Task<Drained> dropUntilStopped(HttpPeer& peer) {
  auto cs = co_await asio::this_coro::cancellation_state;
  // What was read ahead of the parser goes the same way, and so does the buffer it took.
  peer.dropReadAhead();
  while (cs.cancelled() == asio::cancellation_type::none) {
    auto r = co_await peer.conn->readSome(asio::buffer(drainSink));
    if (r.ec == asio::error::operation_aborted) co_return Drained::stopped;
    if (r.ec || r.n == 0) co_return Drained::ended;
  }
  co_return Drained::stopped;
}

// Once the answer is out, the reading that kept the peer's sending going stops; the peer's end
// stops nothing.
struct AnswerThenStop {
  asio::cancellation_type operator()(const std::exception_ptr&) const { return asio::cancellation_type::terminal; }
  asio::cancellation_type operator()(const std::exception_ptr& e, Drained) const {
    return e ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

}  // namespace

Task<void> lingerClose(Conn& c, Linger l) {
  co_await c.closeWrite();
  // One limit at a time, moved on only when it comes: a peer that keeps sending does not re-arm
  // it with every read.
  const auto until = Clock::now() + l.total;
  auto heard = Clock::now();
  c.setDeadlineAt(std::min(heard + l.quiet, until));
  for (;;) {
    auto r = co_await c.readSome(asio::buffer(drainSink));
    if (r.ec == asio::error::timed_out) {
      const auto quietEnd = std::min(heard + l.quiet, until);
      if (Clock::now() >= quietEnd) break;
      c.setDeadlineAt(quietEnd);
      continue;
    }
    if (r.ec || r.n == 0) break;
    heard = Clock::now();
  }
}

Task<void> answerUnread(HttpPeer& peer, Task<void> answer, Linger l) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, answerErr, drainErr, drained] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(answer), asio::deferred),
                                                       asio::co_spawn(ex, dropUntilStopped(peer), asio::deferred))
          .async_wait(AnswerThenStop{}, asio::deferred);
  rethrowFault(answerErr);
  rethrowFault(drainErr);
  Conn& c = *peer.conn;
  // A peer that ended, or did not take the answer in time, is waited for no more.
  if (drained == Drained::ended || c.expired() || !c.isOpen()) co_return;
  co_await lingerClose(c, l);
}

Task<bool> drainBody(HttpPeer& peer, BodyParser<true>& p, size_t limit) {
  size_t drained = 0;
  while (!p.is_done() && drained <= limit) {
    auto [ec, n] = co_await readBody(peer, p, drainSink, sizeof drainSink);
    if (ec) co_return false;
    drained += n;
  }
  co_return p.is_done();
}

Task<error_code> discardBytes(Conn& c, uint64_t n) {
  while (n > 0) {
    auto r = co_await c.readSome(asio::buffer(drainSink, static_cast<size_t>(std::min<uint64_t>(n, sizeof drainSink))));
    if (r.ec) co_return r.ec;
    if (r.n == 0) co_return asio::error::eof;
    n -= r.n;
  }
  co_return error_code{};
}

Task<error_code> discardChunked(Conn& c, ChunkScan scan) {
  for (;;) {
    c.consumeReadAhead(scan.feed(c.readAhead()));
    if (scan.done()) co_return error_code{};
    if (scan.fault()) co_return error_code(http::error::bad_chunk);
    auto r = co_await c.readMore(kDrainPiece);
    if (r.ec) co_return r.ec;
  }
}

}  // namespace vh
