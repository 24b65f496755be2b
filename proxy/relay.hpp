#pragma once
// Moving bytes between a client connection and its upstream connection: the two-way relay, the
// counting writer of the HTTP front end, and the pools of copy buffers and splice pipes (used
// only from the loop's thread, like everything else here).
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "upstream/conn.hpp"

namespace vh {

inline constexpr size_t kRelayBufferSize = 131072;

// Auto splices between two plain TCP sockets where the platform can; Pooled always copies
// through the buffer pool (kept for measuring one against the other).
enum class RelayMode { Auto, Pooled };
void setRelayMode(RelayMode m);
RelayMode relayMode();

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
                     RelayCounts& counts);

// Writes through to w and adds what w reports as written to n, also when the write failed
// part-way. Owns neither.
struct CountWriter {
  Conn& w;
  int64_t& n;
  Task<IoResult> write(asio::const_buffer b);
};

// One buffer of the process-wide pool, held for as long as this object lives.
class RelayBuffer {
 public:
  RelayBuffer();
  ~RelayBuffer();
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  asio::mutable_buffer buffer() { return asio::buffer(data_, kRelayBufferSize); }

 private:
  char* data_;
};

struct RelayPoolStats {
  size_t created = 0;  // buffers ever allocated
  size_t idle = 0;     // buffers waiting in the pool
  size_t inUse = 0;    // buffers held by copies now
};
RelayPoolStats relayPoolStats();

// The shared pool of splice pipes, in the same terms (pipes instead of buffers).
RelayPoolStats relayPipeStats();
// The size asked for new splice pipes; 0 brings the default back. Idle pipes are dropped, so
// the next relay makes fresh ones (a test stands in for a spent pipe budget with a small size).
void setSplicePipeSize(int bytes);
// How long idle pipes are kept after the last one came back; zero brings the default back. A
// shorter limit takes effect when the next pipe comes back.
void setSplicePipeIdleLimit(std::chrono::steady_clock::duration d);

}  // namespace vh
