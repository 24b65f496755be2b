#pragma once
// The process-wide pool of the kernel pipes that splicing goes through. A pipe is leased for one
// burst and comes back empty, so an idle tunnel holds just its two sockets. Every pipe counts against the user's pipe budget
// (fs.pipe-user-pages-soft), past which the kernel hands out 8 KiB pipes that cannot grow, to
// this process and to every other of the user's: so the pool keeps few, and gives the idle ones
// back after a quiet spell. Its functions exist only where the splice copy does (VH_SPLICE); the
// options are a plain value on every platform.
// splice is Linux's alone: VH_SPLICE, defined here and nowhere else, says whether this build has
// it, and with it the pipes.
#if defined(__linux__) && !defined(VH_PORTABLE)
#define VH_SPLICE 1
#endif

#include <chrono>
#include <optional>

#include "common/asio.hpp"
#include "stream/bufferpool.hpp"

namespace vh {

struct PipeOptions {
  // Asked of the kernel for each new pipe: modest, for the budget's sake (a test stands in for a
  // spent budget with a small size).
  int size = 256 * 1024;
  // How long idle pipes outlive the last one that came back: past it they go back, with their
  // share of the budget, until bulk traffic comes again.
  std::chrono::steady_clock::duration idleLimit = std::chrono::seconds(45);
};

struct SplicePipe {
  int rd = -1, wr = -1;
  int cap = 0;    // what the kernel gave
  int asked = 0;  // what was asked for
};

// An empty pipe asked with o.size, or nothing when the kernel gives only small ones. Idle pipes
// asked with another size are dropped first.
std::optional<SplicePipe> takePipe(const PipeOptions& o);

// Held for one burst; an empty pipe goes back to the pool, one with bytes left in it is closed.
struct PipeLease {
  SplicePipe p;
  std::chrono::steady_clock::duration idleLimit;
  asio::any_io_executor ex;  // where the pool's trimmer runs
  bool empty = true;
  ~PipeLease();
};

PoolStats pipePoolStats();
// Closes every idle pipe now.
void closeIdlePipes();

}  // namespace vh
