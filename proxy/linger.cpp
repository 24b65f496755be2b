#include "proxy/linger.hpp"

#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <chrono>

#include "proxy/groupfault.hpp"

namespace vh {
namespace {

// Until the browser ends, or falls quiet this long, or this long in all.
constexpr auto kLingerQuiet = std::chrono::seconds(5);
constexpr auto kLingerTime = std::chrono::seconds(30);
constexpr size_t kDrainPiece = 16 * 1024;
// What is drained is dropped unread: every drain on the loop's thread reads into this one sink,
// so that a connection being drained holds no buffer of its own.
thread_local char drainSink[kDrainPiece];

// The reading was cancelled (also what a drain that ended with an exception reads as), or the
// browser's stream ended or failed.
enum class Drained { stopped, ended };

Task<Drained> discardFromBrowser(HttpPeer& browser) {
  auto cs = co_await asio::this_coro::cancellation_state;
  // What was read ahead of the parser goes the same way, and so does the buffer it took.
  browser.buf = boost::beast::flat_buffer();
  browser.unchecked = 0;
  while (cs.cancelled() == asio::cancellation_type::none) {
    auto r = co_await browser.conn->readSome(asio::buffer(drainSink));
    if (r.ec == asio::error::operation_aborted) co_return Drained::stopped;
    if (r.ec || r.n == 0) co_return Drained::ended;
  }
  co_return Drained::stopped;
}

// Once the answer is out, the reading that kept the browser's sending going stops; the browser's
// end stops nothing.
struct AnswerThenStop {
  asio::cancellation_type operator()(const std::exception_ptr&) const { return asio::cancellation_type::terminal; }
  asio::cancellation_type operator()(const std::exception_ptr& e, Drained) const {
    return e ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
};

}  // namespace

Task<void> answerUnread(HttpPeer& browser, Task<void> answer) {
  auto ex = co_await asio::this_coro::executor;
  // A browser that sends its whole upload before it reads would otherwise never read an answer
  // larger than what the sockets between us hold.
  auto [order, answerErr, drainErr, drained] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(answer), asio::deferred),
                                                       asio::co_spawn(ex, discardFromBrowser(browser), asio::deferred))
          .async_wait(AnswerThenStop{}, asio::deferred);
  rethrowFault(answerErr);
  rethrowFault(drainErr);
  Conn& c = *browser.conn;
  // A browser that ended, or did not take the answer in time, is waited for no more.
  if (drained == Drained::ended || c.expired() || !c.isOpen()) co_return;
  co_await c.closeWrite();
  // One limit at a time, moved on only when it comes: a browser that keeps sending does not re-arm
  // it with every read.
  const auto until = std::chrono::steady_clock::now() + kLingerTime;
  auto heard = std::chrono::steady_clock::now();
  c.setDeadlineAt(std::min(heard + kLingerQuiet, until));
  for (;;) {
    auto r = co_await c.readSome(asio::buffer(drainSink));
    if (r.ec == asio::error::timed_out) {
      const auto quietEnd = std::min(heard + kLingerQuiet, until);
      if (std::chrono::steady_clock::now() >= quietEnd) break;
      c.setDeadlineAt(quietEnd);
      continue;
    }
    if (r.ec || r.n == 0) break;
    heard = std::chrono::steady_clock::now();
  }
}

}  // namespace vh
