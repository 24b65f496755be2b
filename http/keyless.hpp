#pragma once
// What connections that have not logged in yet may make the proxy hold. Anyone on the machine
// can open them, so each gets a small allowance, and all of them together no more than a fixed
// budget, whatever their number; past either one the connection is refused.
#include <cstddef>
#include <cstdint>

#include "http/limits.hpp"

namespace vh {

// All keyless connections together: enough for many browsers' first requests at once.
inline constexpr size_t kKeylessBudget = 16u << 20;
// What one keyless connection may hold in all, for its head as read and as parsed, in heads of
// the limit's size.
inline constexpr size_t kKeylessHeldPerHead = 6;

class KeylessShare;

// One per proxy; its two limits are settings (tests shrink them).
class KeylessBudget {
 public:
  size_t total = kKeylessBudget;
  uint32_t headLimit = kKeylessHeadLimit;

  // Bytes held by all shares now.
  size_t used() const { return used_; }

 private:
  friend class KeylessShare;
  size_t used_ = 0;
};

// One connection's part of a budget, given back when it ends. The budget outlives it.
class KeylessShare {
 public:
  explicit KeylessShare(KeylessBudget& b) : b_(&b), headLimit_(b.headLimit) {}
  ~KeylessShare() { b_->used_ -= held_; }
  KeylessShare(const KeylessShare&) = delete;
  KeylessShare& operator=(const KeylessShare&) = delete;

  uint32_t headLimit() const { return headLimit_; }
  size_t held() const { return held_; }
  // Holds n bytes in all, in place of what it held so far. False, with nothing more held, when n
  // passes this connection's allowance or what the budget has left.
  bool hold(size_t n) {
    if (n > size_t{headLimit_} * kKeylessHeldPerHead) return false;
    // Giving back always succeeds, also when the budget was made smaller meanwhile.
    if (n > held_ && b_->used_ - held_ + n > b_->total) return false;
    b_->used_ = b_->used_ - held_ + n;
    held_ = n;
    return true;
  }

 private:
  KeylessBudget* b_;
  uint32_t headLimit_;
  size_t held_ = 0;
};

}  // namespace vh
