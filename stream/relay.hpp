#pragma once
// Moving bytes between a browser's connection and the tunnel to its site: the two-way relay, and
// the counting writer for exchanges relayed piece by piece. Each direction splices where both
// ends are plain TCP and the platform can, and copies through pooled buffers otherwise; between
// bursts it waits on its socket holding no buffer, kernel pipe or task of its own, so that an idle
// tunnel is small. What moves is counted as it moves. Used from the loop's thread only, like
// everything else here.
#include <chrono>
#include <cstdint>

#include "stream/conn.hpp"
#include "stream/pipepool.hpp"

namespace vh {

// Auto splices between two plain TCP sockets where the platform can; Pooled always copies
// through the buffer pool (kept for measuring one against the other).
enum class RelayMode { Auto, Pooled };

// How relays copy: the path, and the kernel pipes they lease (unused where there is no splice).
struct RelayOptions {
  RelayMode mode = RelayMode::Auto;
  PipeOptions pipes;
};

// Bytes written towards the site (up) and towards the browser (down).
struct RelayCounts {
  int64_t up = 0;
  int64_t down = 0;
};

// Copies both ways until both directions end, each half-closing its destination when its source
// ends; once the first has ended, the rest may take drainLimit. What each direction writes is
// added to counts as it is written (each socket write, each splice call), so the counters move
// while the tunnel is open and every byte is counted once; counts outlives the relay. Closes both
// connections.
Task<void> relayBoth(ConnPtr client, ConnPtr tunnel, std::chrono::steady_clock::duration drainLimit,
                     RelayOptions options, RelayCounts& counts);

// Writes through to w and adds what w reports as written to n as it goes, also when the write
// failed part-way. Owns neither.
struct CountWriter {
  Conn& w;
  int64_t& n;
  Task<IoResult> write(asio::const_buffer b) { return w.writeCounted(b, n); }
};

}  // namespace vh
