#include "stream/splice.hpp"

#ifdef VH_SPLICE
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "stream/kernel.hpp"

namespace vh {
namespace {

using asio::use_awaitable;

// Bytes moved without a wait before the loop's other work gets a turn: the splice loop runs
// until a socket is drained, which on a fast tunnel can be forever.
constexpr int64_t kYieldAfter = 256 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Whether a copy may still touch c: closing frees its descriptor number for reuse, and past its
// deadline the relay is being cut.
bool usable(const Conn& c) { return c.isOpen() && !c.expired(); }

// splice itself would block on a blocking socket, SPLICE_F_NONBLOCK covers only the pipe.
bool makeNonBlocking(Conn& a, Conn& b) {
  error_code ec;
  a.socket().non_blocking(true, ec);
  if (!ec) b.socket().non_blocking(true, ec);
  return !ec;
}

// Moves the n bytes waiting in the pipe on to dst, counting them as they go. False when dst failed
// with bytes left over.
Task<bool> emptyPipeInto(Conn& dst, SplicePipe& p, size_t n, int64_t& counted) {
  while (n > 0) {
    if (!usable(dst)) co_return false;
    ssize_t m = ::splice(p.rd, nullptr, dst.socket().native_handle(), nullptr, n, kSpliceFlags);
    if (m > 0) {
      n -= static_cast<size_t>(m);
      counted += m;
    } else if (m < 0 && errno == EINTR) {
      continue;
    } else if (m < 0 && errno == EAGAIN) {
      auto [wec] = co_await dst.socket().async_wait(tcp::socket::wait_write, asTuple);
      if (wec) co_return false;
    } else {
      co_return false;
    }
  }
  co_return true;
}

enum class Burst { drained, ended, fallback };

// Socket to pipe to socket, until src has nothing more for now (drained), this direction is over
// (ended), or splicing is not possible here (fallback: only in the direction's first burst, before
// any byte moved).
Task<Burst> spliceBurst(Conn& dst, Conn& src, PipeLease& lease, int64_t& counted, bool first) {
  const size_t room = static_cast<size_t>(lease.p.cap);
  int64_t sinceYield = 0;
  bool moved = false;
  for (;;) {
    if (!usable(src) || !usable(dst)) co_return Burst::ended;
    ssize_t n = ::splice(src.socket().native_handle(), nullptr, lease.p.wr, nullptr, room, kSpliceFlags);
    if (n == 0) co_return Burst::ended;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) co_return Burst::drained;  // the pipe goes back
      if (first && !moved && (errno == EINVAL || errno == ENOSYS)) co_return Burst::fallback;
      co_return Burst::ended;
    }
    moved = true;
    lease.empty = false;
    const bool emptied = co_await emptyPipeInto(dst, lease.p, static_cast<size_t>(n), counted);
    if (!emptied) co_return Burst::ended;
    lease.empty = true;
    sinceYield += n;
    if (sinceYield >= kYieldAfter) {
      co_await asio::post(src.executor(), use_awaitable);
      sinceYield = 0;
    }
  }
}

}  // namespace

Task<Spliced> spliceSome(Conn& dst, Conn& src, const PipeOptions& pipes, int64_t& counted, bool first) {
  if (!usable(src) || !usable(dst)) co_return Spliced::ended;
  const auto peek = peekSocket(src.socket().native_handle());
  if (peek == SocketPeek::empty) co_return Spliced::drained;
  if (peek != SocketPeek::bytes) co_return Spliced::ended;  // end of stream, or the error ends this direction
  // Once set, the sockets stay non-blocking: the first burst sets them.
  if (first && !makeNonBlocking(src, dst)) co_return Spliced::fallback;
  auto got = takePipe(pipes);
  if (!got) co_return Spliced::fallback;
  PipeLease lease{*got, pipes.idleLimit, src.executor()};
  const Burst b = co_await spliceBurst(dst, src, lease, counted, first);
  if (b == Burst::drained) co_return Spliced::drained;
  co_return b == Burst::fallback ? Spliced::fallback : Spliced::ended;
}

}  // namespace vh
#endif
