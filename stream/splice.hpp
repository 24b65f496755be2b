#pragma once
// The kernel's copy from socket to socket for a relay whose two ends are plain TCP: splice(2)
// into a kernel pipe leased from the pipe pool and on out of it, no byte passing through this
// process. splice is Linux's alone: VH_SPLICE (from the pipe pool's header) says whether this
// build has it; the portable build (as on macOS) leaves it out and the relay copies through the
// buffer pool.
#include <cstdint>

#include "stream/pipepool.hpp"
#include "stream/conn.hpp"

namespace vh {

#ifdef VH_SPLICE
// What one call of spliceSome came to.
enum class Spliced {
  drained,   // src has nothing more for now: wait for it, holding nothing
  ended,     // src ended, or a read or write failed: this direction is over
  fallback,  // splice cannot be done here (no splice, or no pipe of a useful size): the rest of
             // the stream goes through a buffer; nothing is left in a pipe then
};

// Moves what src holds now on to dst through a pipe leased for this burst alone, adding the bytes
// written to dst to counted as each splice call writes them. src is read once it is readable; the
// caller waits for that. first: the direction's first burst, which makes the sockets
// non-blocking and may still find that splice cannot be done here.
Task<Spliced> spliceSome(Conn& dst, Conn& src, const PipeOptions& pipes, int64_t& counted, bool first);
#endif

}  // namespace vh
