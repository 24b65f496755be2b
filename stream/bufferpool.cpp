#include "stream/bufferpool.hpp"

#include <vector>

namespace vh {
namespace {

// Idle buffers kept for the next relays; beyond that they go back to the allocator.
constexpr size_t kMaxIdleBuffers = 64;

struct Pool {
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

}  // namespace

RelayBuffer::RelayBuffer() : data_(nullptr) {
  auto& p = pool();
  ++p.inUse;
  if (!p.idle.empty()) {
    data_ = p.idle.back();
    p.idle.pop_back();
    return;
  }
  ++p.created;
  data_ = new char[kRelayBufferSize];
}

RelayBuffer::~RelayBuffer() {
  auto& p = pool();
  --p.inUse;
  if (p.idle.size() < kMaxIdleBuffers) {
    p.idle.push_back(data_);
    return;
  }
  delete[] data_;
}

PoolStats bufferPoolStats() {
  auto& p = pool();
  return {p.created, p.idle.size(), p.inUse};
}

}  // namespace vh
