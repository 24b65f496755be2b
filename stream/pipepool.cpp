#include "stream/pipepool.hpp"

#ifdef VH_SPLICE
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace vh {
namespace {

// A pipe smaller than this (the budget is spent) is not worth two splices per chunk: the rest of
// that direction goes through a pool buffer instead.
constexpr int kMinPipe = 64 * 1024;
constexpr size_t kMaxIdlePipes = 16;

void closePipe(SplicePipe& p) {
  if (p.rd >= 0) ::close(p.rd);
  if (p.wr >= 0) ::close(p.wr);
  p.rd = p.wr = -1;
}

struct Pool {
  std::vector<SplicePipe> idle;
  size_t created = 0;
  size_t inUse = 0;
  int asked = PipeOptions{}.size;  // the size the idle pipes were asked with
  std::chrono::steady_clock::time_point lastReturn;
  std::chrono::steady_clock::duration idleLimit = PipeOptions{}.idleLimit;  // of the last return
  // Held by the task that closes the idle pipes once none has come back for a while, and gone
  // with it: that task lives on the loop of the relay that started it, and ends with that loop.
  std::weak_ptr<void> trimmer;
  ~Pool() { closeIdle(); }
  void closeIdle() {
    for (auto& p : idle) closePipe(p);
    idle.clear();
  }
};

Pool& pool() {
  static Pool p;
  return p;
}

// running is the pool's trimmer while this task's frame holds it.
Task<void> trimIdlePipes([[maybe_unused]] std::shared_ptr<void> running) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (;;) {
    auto& pp = pool();
    if (pp.idle.empty()) co_return;
    const auto due = pp.lastReturn + pp.idleLimit;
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
  auto& pp = pool();
  if (!pp.trimmer.expired()) return;
  auto running = std::make_shared<char>();
  pp.trimmer = running;
  asio::co_spawn(ex, trimIdlePipes(std::move(running)), asio::detached);
}

}  // namespace

std::optional<SplicePipe> takePipe(const PipeOptions& o) {
  auto& pp = pool();
  if (o.size != pp.asked) {
    pp.closeIdle();
    pp.asked = o.size;
  }
  if (!pp.idle.empty()) {
    auto p = pp.idle.back();
    pp.idle.pop_back();
    ++pp.inUse;
    return p;
  }
  int fd[2];
  if (::pipe2(fd, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
  SplicePipe p{fd[0], fd[1], 0, o.size};
  ::fcntl(p.wr, F_SETPIPE_SZ, o.size);  // EPERM past the budget: the size check decides
  p.cap = ::fcntl(p.wr, F_GETPIPE_SZ);
  if (p.cap < kMinPipe) {
    closePipe(p);
    return std::nullopt;
  }
  ++pp.created;
  ++pp.inUse;
  return p;
}

PipeLease::~PipeLease() {
  auto& pp = pool();
  --pp.inUse;
  if (empty && p.asked == pp.asked && pp.idle.size() < kMaxIdlePipes) {
    pp.idle.push_back(p);
    pp.lastReturn = std::chrono::steady_clock::now();
    pp.idleLimit = idleLimit;
    armTrimmer(ex);
    return;
  }
  closePipe(p);
}

PoolStats pipePoolStats() {
  auto& pp = pool();
  return {pp.created, pp.idle.size(), pp.inUse};
}

void closeIdlePipes() { pool().closeIdle(); }

}  // namespace vh
#endif
