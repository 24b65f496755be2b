#include "proxy/relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <vector>

#include "proxy/proxy.hpp"

// splice(2) is Linux's alone; the portable build copies through the pool, as on macOS.
#if defined(__linux__) && !defined(VH_PORTABLE)
#define VH_SPLICE 1
#endif
#ifdef VH_SPLICE
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vh {

using asio::use_awaitable;
namespace {

// Idle buffers kept for the next relays; beyond that they go back to the allocator.
constexpr size_t kMaxIdleBuffers = 64;

RelayMode gMode = RelayMode::Auto;

struct Pool {
  std::vector<char*> idle;
  size_t created = 0;
  size_t inUse = 0;
  ~Pool() {
    for (char* b : idle) delete[] b;
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

// Whether a copy may still touch c: closing frees its descriptor number for reuse, and past its
// deadline the relay is being cut.
[[maybe_unused]] bool usable(const Conn& c) { return c.isOpen() && !c.expired(); }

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

#ifdef VH_SPLICE
// Pipes are held only while bytes move, so an idle tunnel holds just its two sockets, and come
// from a small shared pool. Every pipe counts against the user's pipe budget
// (fs.pipe-user-pages-soft): past it the kernel hands out 8 KiB pipes that cannot grow, to this
// process and to every other of the user's, so they stay modest.
constexpr int kSplicePipeSize = 256 * 1024;
// A pipe smaller than this (the budget is spent) is not worth two splices per chunk: the rest of
// that direction goes through a pool buffer instead.
constexpr int kSpliceMinPipe = 64 * 1024;
constexpr size_t kMaxIdlePipes = 16;
// Idle pipes outlive a burst only this long: past it they go back, with their share of the
// user's pipe budget, until bulk traffic comes again.
constexpr std::chrono::steady_clock::duration kPipeIdleLimit = std::chrono::seconds(45);
// Bytes moved without a wait before the loop's other work gets a turn: the splice loop runs
// until a socket is drained, which on a fast tunnel can be forever.
constexpr int64_t kYieldAfter = 256 * 1024;
constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

int gPipeSize = kSplicePipeSize;
std::chrono::steady_clock::duration gPipeIdleLimit = kPipeIdleLimit;

struct SplicePipe {
  int rd = -1, wr = -1;
  int cap = 0;
};

void closePipe(SplicePipe& p) {
  if (p.rd >= 0) ::close(p.rd);
  if (p.wr >= 0) ::close(p.wr);
  p.rd = p.wr = -1;
}

struct PipePool {
  std::vector<SplicePipe> idle;
  size_t created = 0;
  size_t inUse = 0;
  std::chrono::steady_clock::time_point lastReturn;
  // The task that closes the idle pipes once none has come back for a while. It lives on the
  // loop of the relay that armed it; gone with that loop, it disarms on its way out.
  bool trimmerArmed = false;
  uint64_t trimmerGen = 0;
  ~PipePool() { closeIdle(); }
  void closeIdle() {
    for (auto& p : idle) closePipe(p);
    idle.clear();
  }
};

PipePool& pipePool() {
  static PipePool p;
  return p;
}

Task<void> trimIdlePipes(uint64_t gen) {
  struct Disarm {
    uint64_t gen;
    ~Disarm() {
      auto& pp = pipePool();
      if (pp.trimmerGen == gen) pp.trimmerArmed = false;
    }
  } disarm{gen};
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    auto& pp = pipePool();
    if (pp.idle.empty()) co_return;
    const auto due = pp.lastReturn + gPipeIdleLimit;
    if (due <= std::chrono::steady_clock::now()) {
      pp.closeIdle();
      co_return;
    }
    t.expires_at(due);
    auto [ec] = co_await t.async_wait(asTuple);
    if (ec) co_return;
  }
}

void armTrimmer(const asio::any_io_executor& ex) {
  auto& pp = pipePool();
  if (pp.trimmerArmed) return;
  pp.trimmerArmed = true;
  asio::co_spawn(ex, trimIdlePipes(++pp.trimmerGen), asio::detached);
}

// An empty pipe of a useful size, or nothing when the kernel gives only small ones.
std::optional<SplicePipe> takePipe() {
  auto& pp = pipePool();
  if (!pp.idle.empty()) {
    auto p = pp.idle.back();
    pp.idle.pop_back();
    ++pp.inUse;
    return p;
  }
  int fd[2];
  if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  SplicePipe p{fd[0], fd[1], 0};
  ::fcntl(p.wr, F_SETPIPE_SZ, gPipeSize);  // EPERM past the budget: the size check decides
  p.cap = ::fcntl(p.wr, F_GETPIPE_SZ);
  if (p.cap < kSpliceMinPipe) {
    closePipe(p);
    return std::nullopt;
  }
  ++pp.created;
  ++pp.inUse;
  return p;
}

// Held for one burst; an empty pipe goes back to the pool, one with bytes left in it is closed.
struct PipeLease {
  SplicePipe p;
  asio::any_io_executor ex;  // where the pool's trimmer runs
  bool empty = true;
  ~PipeLease() {
    auto& pp = pipePool();
    --pp.inUse;
    if (empty && pp.idle.size() < kMaxIdlePipes) {
      pp.idle.push_back(p);
      pp.lastReturn = std::chrono::steady_clock::now();
      armTrimmer(ex);
      return;
    }
    closePipe(p);
  }
};

// splice itself would block on a blocking socket, SPLICE_F_NONBLOCK covers only the pipe.
bool makeNonBlocking(Conn& a, Conn& b) {
  error_code ec;
  a.socket().non_blocking(true, ec);
  if (!ec) b.socket().non_blocking(true, ec);
  return !ec;
}

// Moves the n bytes waiting in the pipe on to dst. False when dst failed with bytes left over.
Task<bool> emptyPipeInto(Conn& dst, SplicePipe& p, size_t n, int64_t& written) {
  while (n > 0) {
    if (!usable(dst)) co_return false;
    ssize_t m = ::splice(p.rd, nullptr, dst.socket().native_handle(), nullptr, n, kSpliceFlags);
    if (m > 0) {
      n -= static_cast<size_t>(m);
      written += m;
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
// (ended), or splicing is not possible here (fallback: only before any byte moved).
Task<Burst> spliceBurst(Conn& dst, Conn& src, PipeLease& lease, int64_t& written, int64_t& sinceYield) {
  const size_t room = static_cast<size_t>(lease.p.cap);
  for (;;) {
    if (!usable(src) || !usable(dst)) co_return Burst::ended;
    ssize_t n = ::splice(src.socket().native_handle(), nullptr, lease.p.wr, nullptr, room, kSpliceFlags);
    if (n == 0) co_return Burst::ended;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) co_return Burst::drained;  // the pipe goes back
      if (written == 0 && (errno == EINVAL || errno == ENOSYS)) co_return Burst::fallback;
      co_return Burst::ended;
    }
    lease.empty = false;
    const bool moved = co_await emptyPipeInto(dst, lease.p, static_cast<size_t>(n), written);
    if (!moved) co_return Burst::ended;
    lease.empty = true;
    sinceYield += n;
    if (sinceYield >= kYieldAfter) {
      co_await asio::post(src.executor(), use_awaitable);
      sinceYield = 0;
    }
  }
}

// Socket to pipe to socket, in the kernel. Sets fallback when the rest of the stream must go
// through a buffer instead (no splice here, or no pipe of a useful size); nothing is left in a
// pipe then. Returns the bytes written to dst.
Task<int64_t> copySplice(Conn& dst, Conn& src, bool& fallback) {
  if (!makeNonBlocking(src, dst)) {
    fallback = true;
    co_return 0;
  }
  int64_t written = 0, sinceYield = 0;
  for (;;) {
    if (!usable(src) || !usable(dst)) co_return written;
    char probe;
    ssize_t k = ::recv(src.socket().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reactor is edge-triggered: wait only once the socket has been drained.
      auto [wec] = co_await src.socket().async_wait(tcp::socket::wait_read, asTuple);
      if (wec) co_return written;
      sinceYield = 0;
      continue;
    }
    if (k <= 0) co_return written;  // end of stream, or the error ends this direction

    auto got = takePipe();
    if (!got) {
      fallback = true;
      co_return written;
    }
    PipeLease lease{*got, src.executor()};
    const Burst b = co_await spliceBurst(dst, src, lease, written, sinceYield);
    if (b == Burst::drained) continue;
    fallback = b == Burst::fallback;
    co_return written;
  }
}
#endif

// Copies src to dst until src ends or a read or write fails; the error is dropped.
// Returns the bytes written to dst.
Task<int64_t> copyOneWay(Conn& dst, Conn& src) {
#ifdef VH_SPLICE
  if (gMode == RelayMode::Auto && dst.isPlainTcp() && src.isPlainTcp() && dst.readAheadEmpty() &&
      src.readAheadEmpty()) {
    bool fallback = false;
    int64_t n = co_await copySplice(dst, src, fallback);
    if (!fallback) co_return n;
    int64_t rest = co_await copyPooled(dst, src);
    co_return n + rest;
  }
#endif
  co_return co_await copyPooled(dst, src);
}

// One direction of relayBoth. The first direction to end starts the drain: from then on every
// read and write on either connection, the other direction's and the half-closes, ends by the
// one deadline it sets.
Task<void> direction(Conn& dst, Conn& src, int64_t& counted, std::chrono::steady_clock::duration drainLimit,
                     bool& draining) {
  counted += co_await copyOneWay(dst, src);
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

void setRelayMode(RelayMode m) { gMode = m; }
RelayMode relayMode() { return gMode; }

RelayBuffer::RelayBuffer() : data_(nullptr) {
  auto& p = pool();
  ++p.inUse;
  if (!p.idle.empty()) {
    data_ = p.idle.back();
    p.idle.pop_back();
    return;
  }
  ++p.created;
  data_ = new char[kRelayBufferSize];
}

RelayBuffer::~RelayBuffer() {
  auto& p = pool();
  --p.inUse;
  if (p.idle.size() < kMaxIdleBuffers) {
    p.idle.push_back(data_);
    return;
  }
  delete[] data_;
}

RelayPoolStats relayPipeStats() {
#ifdef VH_SPLICE
  auto& pp = pipePool();
  return {pp.created, pp.idle.size(), pp.inUse};
#else
  return {};
#endif
}

void setSplicePipeSize(int bytes) {
#ifdef VH_SPLICE
  gPipeSize = bytes > 0 ? bytes : kSplicePipeSize;
  pipePool().closeIdle();
#else
  (void)bytes;
#endif
}

void setSplicePipeIdleLimit(std::chrono::steady_clock::duration d) {
#ifdef VH_SPLICE
  gPipeIdleLimit = d > std::chrono::steady_clock::duration::zero() ? d : kPipeIdleLimit;
#else
  (void)d;
#endif
}

RelayPoolStats relayPoolStats() {
  auto& p = pool();
  return {p.created, p.idle.size(), p.inUse};
}

Task<void> relayBoth(ConnPtr client, ConnPtr upstream, std::chrono::steady_clock::duration drainLimit,
                     RelayCounts& counts) {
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
  co_await (direction(*upstream, *client, counts.up, drainLimit, draining) &&
            direction(*client, *upstream, counts.down, drainLimit, draining));
}

Task<IoResult> CountWriter::write(asio::const_buffer b) {
  auto r = co_await w.writeAll(b);
  n += static_cast<int64_t>(r.n);
  co_return r;
}

Task<void> Proxy::pipe(ConnPtr client, ConnPtr upstream) {
  auto self = shared_from_this();
  co_await relayBoth(std::move(client), std::move(upstream), drainLimit, traffic_);
}

}  // namespace vh
