#pragma once
// Moving bytes between a client connection and its upstream connection: the two-way relay and
// the counting writer of the HTTP front end. Each direction splices where both ends are plain
// TCP and the platform can (proxy/splice.hpp), and copies through the buffer pool otherwise
// (proxy/bufferpool.hpp); between bursts it waits on its socket holding no buffer, pipe or task
// of its own, so that an idle tunnel is small. Used from the loop's thread only, like everything
// else here.
#include <chrono>
#include <cstdint>

#include "stream/pipepool.hpp"
#include "stream/conn.hpp"

namespace vh {

// Auto splices between two plain TCP sockets where the platform can; Pooled always copies
// through the buffer pool (kept for measuring one against the other).
enum class RelayMode { Auto, Pooled };

// How relays copy: the path, and the splice pipes they lease (unused where there is no splice).
struct RelayOptions {
  RelayMode mode = RelayMode::Auto;
  PipeOptions pipes;
};

// Bytes written towards the upstream (up) and towards the client (down).
struct RelayCounts {
  int64_t up = 0;
  int64_t down = 0;
};

// Copies both ways until both directions end, each half-closing its destination when its source
// ends; once the first has ended, the rest may take drainLimit. Each direction's bytes are added
// to counts as that direction ends, so a tunnel that stays half open shows what it has carried.
// Closes both connections.
Task<void> relayBoth(ConnPtr client, ConnPtr upstream, std::chrono::steady_clock::duration drainLimit,
                     RelayOptions options, RelayCounts& counts);

// Writes through to w and adds what w reports as written to n, also when the write failed
// part-way. Owns neither.
struct CountWriter {
  Conn& w;
  int64_t& n;
  Task<IoResult> write(asio::const_buffer b);
};

}  // namespace vh
