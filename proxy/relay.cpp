#include "proxy/relay.hpp"

#include <mutex>
#include <optional>
#include <vector>

#include "common/log.hpp"
#include "proxy/proxy.hpp"

#ifdef __linux__
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vh {

using asio::use_awaitable;
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(use_awaitable);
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

Task<int64_t> copyPooled(Conn& dst, Conn& src) {
  RelayBuffer buf;
  auto b = buf.buffer();
  int64_t written = 0;
  for (;;) {
    auto r = co_await src.readSome(b);
    if (r.n > 0) {
      auto w = co_await dst.writeAll(asio::buffer(b.data(), r.n));
      written += static_cast<int64_t>(w.n);
      if (w.ec) break;
    }
    if (r.ec || r.n == 0) break;
  }
  co_return written;
}

#ifdef __linux__
// The pipe between the two sockets: 1 MiB lets one splice move as much as a busy socket holds.
constexpr int kSplicePipeSize = 1 << 20;

struct PipeFds {
  int fd[2] = {-1, -1};
  ~PipeFds() {
    if (fd[0] >= 0) ::close(fd[0]);
    if (fd[1] >= 0) ::close(fd[1]);
  }
};

// Socket to pipe to socket, in the kernel. Nothing when splice cannot be used here at all (the
// caller then copies through a buffer); otherwise the bytes written to dst.
Task<std::optional<int64_t>> copySplice(Conn& dst, Conn& src) {
  PipeFds p;
  if (::pipe2(p.fd, O_NONBLOCK | O_CLOEXEC) != 0) co_return std::nullopt;
  ::fcntl(p.fd[1], F_SETPIPE_SZ, kSplicePipeSize);
  int cap = ::fcntl(p.fd[1], F_GETPIPE_SZ);
  size_t room = cap > 0 ? static_cast<size_t>(cap) : 65536;

  // splice itself would block on a blocking socket, SPLICE_F_NONBLOCK covers only the pipe.
  error_code ec;
  src.socket().non_blocking(true, ec);
  if (!ec) dst.socket().non_blocking(true, ec);
  if (ec) co_return std::nullopt;

  int64_t written = 0;
  size_t inPipe = 0;
  bool srcDone = false;
  bool first = true;
  const unsigned flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  while (!srcDone) {
    // Closing the Conn frees its descriptor number for reuse: never splice on a closed one.
    if (!src.isOpen()) break;
    ssize_t n = ::splice(src.socket().native_handle(), nullptr, p.fd[1], nullptr, room, flags);
    if (n > 0) {
      inPipe = static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      // The reactor is edge-triggered: wait only once the socket has been drained.
      auto [wec] = co_await src.socket().async_wait(tcp::socket::wait_read, tuple_awaitable);
      if (wec) break;
      continue;
    } else if (first && (errno == EINVAL || errno == ENOSYS)) {
      co_return std::nullopt;
    } else {
      break;
    }
    first = false;
    while (inPipe > 0) {
      if (!dst.isOpen()) co_return written;
      ssize_t m = ::splice(p.fd[0], nullptr, dst.socket().native_handle(), nullptr, inPipe, flags);
      if (m > 0) {
        inPipe -= static_cast<size_t>(m);
        written += m;
      } else if (m < 0 && errno == EINTR) {
        continue;
      } else if (m < 0 && errno == EAGAIN) {
        auto [wec] = co_await dst.socket().async_wait(tcp::socket::wait_write, tuple_awaitable);
        if (wec) co_return written;
      } else {
        co_return written;
      }
    }
  }
  co_return written;
}
#endif

// What the pipe and its two copy tasks share: how many directions have ended, and a timer used
// as the wake-up for the waiting pipe.
struct PipeEnd {
  explicit PipeEnd(asio::any_io_executor ex) : wake(ex) { wake.expires_at(asio::steady_timer::time_point::max()); }
  asio::steady_timer wake;
  int ended = 0;
};

Task<void> direction(std::shared_ptr<Proxy> keep, std::shared_ptr<PipeEnd> st, ConnPtr dst, ConnPtr src,
                     std::atomic<int64_t>& counter) {
  (void)keep;
  // Posted on every way out, so the pipe never waits for a direction that has gone.
  struct Post {
    PipeEnd& st;
    ~Post() {
      ++st.ended;
      st.wake.cancel();
    }
  } post{*st};
  int64_t n = co_await relay(dst, src);
  counter += n;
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

RelayPoolStats relayPoolStats() {
  auto& p = pool();
  std::lock_guard lk(p.mu);
  return {p.created, p.idle.size(), p.inUse};
}

Task<int64_t> relay(ConnPtr dst, ConnPtr src) {
#ifdef __linux__
  if (gMode == RelayMode::Auto && dst->isPlainTcp() && src->isPlainTcp() && dst->readAheadEmpty() &&
      src->readAheadEmpty()) {
    if (auto n = co_await copySplice(*dst, *src)) co_return *n;
  }
#endif
  co_return co_await copyPooled(*dst, *src);
}

Task<IoResult> countWriter::Write(asio::const_buffer b) {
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

  while (st->ended < 1) co_await st->wake.async_wait(tuple_awaitable);
  // A connection closed from outside (an upstream change) ends the relay now, not after the drain.
  if (client->isOpen() && upstream->isOpen()) {
    st->wake.expires_after(drainLimit);
    while (st->ended < 2) {
      auto [ec] = co_await st->wake.async_wait(tuple_awaitable);
      if (!ec) break;
    }
  }
  client->close();
  upstream->close();
  // Both copies fail at once on the closed connections; waiting for them means the counters are
  // final and the buffers back in the pool when the caller goes on.
  st->wake.expires_at(asio::steady_timer::time_point::max());
  while (st->ended < 2) co_await st->wake.async_wait(tuple_awaitable);
}

}  // namespace vh
