#pragma once
// The kernel's copy from socket to socket for a relay whose two ends are plain TCP: splice(2)
// into a pipe leased from the pipe pool and on out of it, no byte passing through this process.
// splice is Linux's alone: VH_SPLICE, defined here and nowhere else, says whether this build has
// it; the portable build (as on macOS) leaves it out and the relay copies through the buffer pool.
#if defined(__linux__) && !defined(VH_PORTABLE)
#define VH_SPLICE 1
#endif

#include <cstdint>

#include "proxy/pipepool.hpp"
#include "upstream/conn.hpp"

namespace vh {

#ifdef VH_SPLICE
// Copies src to dst until src ends or a read or write fails. Sets fallback when the rest of the
// stream must go through a buffer instead (no splice here, or no pipe of a useful size); nothing
// is left in a pipe then. Returns the bytes written to dst.
Task<int64_t> copySplice(Conn& dst, Conn& src, const PipeOptions& pipes, bool& fallback);
#endif

}  // namespace vh
