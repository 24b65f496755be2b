#pragma once
// The process-wide pool of copy buffers for the relay's buffered path: a buffer is taken while
// bytes move and comes back after, so idle tunnels hold none and the busy ones reuse buffers
// whose pages are already touched. Used from the loop's thread only, like everything here.
#include <boost/asio/buffer.hpp>
#include <cstddef>

namespace vh {

inline constexpr size_t kRelayBufferSize = 131072;

// What a pool holds right now; the pipe pool reports in the same terms.
struct PoolStats {
  size_t created = 0;  // ever made
  size_t idle = 0;     // waiting in the pool
  size_t inUse = 0;    // held by copies now
};

// One buffer of the pool, held for as long as this object lives.
class RelayBuffer {
 public:
  RelayBuffer();
  ~RelayBuffer();
  RelayBuffer(const RelayBuffer&) = delete;
  RelayBuffer& operator=(const RelayBuffer&) = delete;
  boost::asio::mutable_buffer buffer() { return boost::asio::buffer(data_, kRelayBufferSize); }

 private:
  char* data_;
};

PoolStats bufferPoolStats();

}  // namespace vh
