#include "proxy/relay.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "proxy/proxy.hpp"

#ifdef __linux__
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

std::atomic<RelayMode> gMode{RelayMode::Auto};

struct Pool {
  std::mutex mu;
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

#ifdef __linux__
// Pipes are held only while bytes move, so an idle tunnel holds just its two sockets, and come
// from a small shared pool. Every pipe counts against the user's pipe budget
// (fs.pipe-user-pages-soft): past it the kernel hands out 8 KiB pipes that cannot grow, to this
// process and to every other of the user's, so they stay modest.
constexpr int kSplicePipeSize = 256 * 1024;
// A pipe smaller than this (the budget is spent) is not worth two splices per chunk: the rest of
// that direction goes through a pool buffer instead.
constexpr int kSpliceMinPipe = 64 * 1024;
constexpr size_t kMaxIdlePipes = 16;
// Bytes moved without a wait before the loop's other work gets a turn: the splice loop runs
// until a socket is drained, which on a fast tunnel can be forever.
constexpr int64_t kYieldAfter = 256 * 1024;

std::atomic<int> gPipeSize{kSplicePipeSize};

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
  std::mutex mu;
  std::vector<SplicePipe> idle;
  size_t created = 0;
  size_t inUse = 0;
  ~PipePool() {
    for (auto& p : idle) closePipe(p);
  }
};

PipePool& pipePool() {
  static PipePool p;
  return p;
}

// An empty pipe of a useful size, or nothing when the kernel gives only small ones.
std::optional<SplicePipe> takePipe() {
  auto& pp = pipePool();
  {
    std::lock_guard lk(pp.mu);
    if (!pp.idle.empty()) {
      auto p = pp.idle.back();
      pp.idle.pop_back();
      ++pp.inUse;
      return p;
    }
  }
  int fd[2];
  if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  SplicePipe p{fd[0], fd[1], 0};
  ::fcntl(p.wr, F_SETPIPE_SZ, gPipeSize.load());  // EPERM past the budget: the size check decides
  p.cap = ::fcntl(p.wr, F_GETPIPE_SZ);
  if (p.cap < kSpliceMinPipe) {
    closePipe(p);
    return std::nullopt;
  }
  std::lock_guard lk(pp.mu);
  ++pp.created;
  ++pp.inUse;
  return p;
}

// Held for one burst; an empty pipe goes back to the pool, one with bytes left in it is closed.
struct PipeLease {
  SplicePipe p;
  bool empty = true;
  ~PipeLease() {
    auto& pp = pipePool();
    std::unique_lock lk(pp.mu);
    --pp.inUse;
    if (empty && pp.idle.size() < kMaxIdlePipes) {
      pp.idle.push_back(p);
      return;
    }
    lk.unlock();
    closePipe(p);
  }
};

// Socket to pipe to socket, in the kernel. Sets fallback when the rest of the stream must go
// through a buffer instead (no splice here, or no pipe of a useful size); nothing is left in a
// pipe then. Returns the bytes written to dst.
Task<int64_t> copySplice(Conn& dst, Conn& src, bool& fallback) {
  // splice itself would block on a blocking socket, SPLICE_F_NONBLOCK covers only the pipe.
  error_code ec;
  src.socket().non_blocking(true, ec);
  if (!ec) dst.socket().non_blocking(true, ec);
  if (ec) {
    fallback = true;
    co_return 0;
  }
  auto ex = src.executor();
  const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  int64_t written = 0, sinceYield = 0;
  for (;;) {
    // Closing the Conn frees its descriptor number for reuse: never touch a closed one.
    if (!src.isOpen() || !dst.isOpen()) co_return written;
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
    PipeLease lease{*got};
    const size_t room = static_cast<size_t>(lease.p.cap);
    for (;;) {
      if (!src.isOpen() || !dst.isOpen()) co_return written;
      ssize_t n = ::splice(src.socket().native_handle(), nullptr, lease.p.wr, nullptr, room, flags);
      if (n == 0) co_return written;
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;  // drained: the pipe goes back
        if (written == 0 && (errno == EINVAL || errno == ENOSYS)) fallback = true;
        co_return written;
      }
      size_t inPipe = static_cast<size_t>(n);
      lease.empty = false;
      while (inPipe > 0) {
        if (!dst.isOpen()) co_return written;
        ssize_t m = ::splice(lease.p.rd, nullptr, dst.socket().native_handle(), nullptr, inPipe, flags);
        if (m > 0) {
          inPipe -= static_cast<size_t>(m);
          written += m;
        } else if (m < 0 && errno == EINTR) {
          continue;
        } else if (m < 0 && errno == EAGAIN) {
          auto [wec] = co_await dst.socket().async_wait(tcp::socket::wait_write, asTuple);
          if (wec) co_return written;
        } else {
          co_return written;
        }
      }
      lease.empty = true;
      sinceYield += n;
      if (sinceYield >= kYieldAfter) {
        co_await asio::post(ex, use_awaitable);
        sinceYield = 0;
      }
    }
  }
}
#endif

// What the pipe and its two copy tasks share: how many directions have stopped copying, how
// many are completely over (half-close done too), and a timer used as the wake-up for the pipe.
struct PipeEnd {
  explicit PipeEnd(asio::any_io_executor ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
  void bump(int& n) {
    ++n;
    wake.cancel();
  }
  asio::steady_timer wake;
  int ended = 0;
  int finished = 0;
};

Task<void> direction(std::shared_ptr<Proxy> keep, std::shared_ptr<PipeEnd> st, ConnPtr dst, ConnPtr src,
                     std::atomic<int64_t>& counter) {
  (void)keep;
  // Posted on every way out, so the pipe never waits for a direction that has gone.
  struct Post {
    PipeEnd& st;
    bool ended = false;
    ~Post() {
      if (!ended) st.bump(st.ended);
      st.bump(st.finished);
    }
  } post{*st};
  int64_t n = co_await relay(dst, src);
  counter += n;
  // The drain time starts now: a TLS close_notify can wait on a peer that stopped reading.
  post.ended = true;
  st->bump(st->ended);
  co_await dst->closeWrite();
}

}  // namespace

void setRelayMode(RelayMode m) { gMode = m; }
RelayMode relayMode() { return gMode; }

RelayBuffer::RelayBuffer() : data_(nullptr) {
  auto& p = pool();
  {
    std::lock_guard lk(p.mu);
    ++p.inUse;
    if (!p.idle.empty()) {
      data_ = p.idle.back();
      p.idle.pop_back();
      return;
    }
    ++p.created;
  }
  data_ = new char[kRelayBufferSize];
}

RelayBuffer::~RelayBuffer() {
  auto& p = pool();
  {
    std::lock_guard lk(p.mu);
    --p.inUse;
    if (p.idle.size() < kMaxIdleBuffers) {
      p.idle.push_back(data_);
      return;
    }
  }
  delete[] data_;
}

RelayPoolStats relayPipeStats() {
#ifdef __linux__
  auto& pp = pipePool();
  std::lock_guard lk(pp.mu);
  return {pp.created, pp.idle.size(), pp.inUse};
#else
  return {};
#endif
}

void setSplicePipeSize(int bytes) {
#ifdef __linux__
  gPipeSize = bytes > 0 ? bytes : kSplicePipeSize;
  auto& pp = pipePool();
  std::lock_guard lk(pp.mu);
  for (auto& p : pp.idle) closePipe(p);
  pp.idle.clear();
#else
  (void)bytes;
#endif
}

RelayPoolStats relayPoolStats() {
  auto& p = pool();
  std::lock_guard lk(p.mu);
  return {p.created, p.idle.size(), p.inUse};
}

Task<int64_t> relay(ConnPtr dst, ConnPtr src) {
#ifdef __linux__
  if (gMode == RelayMode::Auto && dst->isPlainTcp() && src->isPlainTcp() && dst->readAheadEmpty() &&
      src->readAheadEmpty()) {
    bool fallback = false;
    int64_t n = co_await copySplice(*dst, *src, fallback);
    if (!fallback) co_return n;
    co_return n + co_await copyPooled(*dst, *src);
  }
#endif
  co_return co_await copyPooled(*dst, *src);
}

Task<IoResult> CountWriter::write(asio::const_buffer b) {
  auto r = co_await w.writeAll(b);
  n += static_cast<int64_t>(r.n);
  co_return r;
}

Task<void> Proxy::pipe(ConnPtr client, ConnPtr upstream) {
  auto ex = client->executor();
  auto st = std::make_shared<PipeEnd>(ex);
  auto onFault = [](std::exception_ptr e) {
    if (e) logLine("proxy: recovered from internal error");
  };
  asio::co_spawn(ex, direction(shared_from_this(), st, upstream, client, bytesUp_), onFault);
  asio::co_spawn(ex, direction(shared_from_this(), st, client, upstream, bytesDown_), onFault);

  while (st->ended < 1) co_await st->wake.async_wait(asTuple);
  // A connection closed from outside (an upstream change) ends the relay now, not after the drain.
  if (client->isOpen() && upstream->isOpen()) {
    st->wake.expires_after(drainLimit);
    while (st->finished < 2) {
      auto [ec] = co_await st->wake.async_wait(asTuple);
      if (!ec) break;
    }
  }
  client->close();
  upstream->close();
  // Both copies fail at once on the closed connections; waiting for them means the counters are
  // final and the buffers back in the pool when the caller goes on.
  st->wake.expires_at(asio::steady_timer::time_point::max());
  while (st->finished < 2) co_await st->wake.async_wait(asTuple);
}

}  // namespace vh
