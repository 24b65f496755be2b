#pragma once
// Moving bytes between a client connection and its upstream connection: the one-direction copy,
// the counting writer of the HTTP front end, and the shared pool of copy buffers.
#include <atomic>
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

// Copies src to dst until src ends or a read or write fails; the error is dropped.
// Returns the bytes written to dst.
Task<int64_t> relay(ConnPtr dst, ConnPtr src);

// Writes through to w and adds what w reports as written to n, also when the write failed
// part-way. Owns neither.
struct CountWriter {
  Conn& w;
  std::atomic<int64_t>& n;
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

}  // namespace vh
