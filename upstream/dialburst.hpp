#pragma once
// The dials in flight, and the end of a burst of them. Many dials at once (a page's wave, a
// browser restoring its tabs) hold their coroutine frames, handshakes and buffers all at the same
// time; freed, that memory stays with the allocator, between the chunks the tunnels keep. Once the
// dials in flight drop to none after a burst, the allocator is told to give it back.
#include <cstddef>
#include <functional>
#include <utility>

namespace vh {

class DialBurst {
 public:
  // Dials at once that make a burst worth giving memory back after.
  static constexpr size_t kBurst = 8;

  // release is called at the end of each burst (releaseFreeMemory in the helper).
  explicit DialBurst(std::function<void()> release) : release_(std::move(release)) {}
  DialBurst(const DialBurst&) = delete;
  DialBurst& operator=(const DialBurst&) = delete;

  // Held by a dial for as long as it runs; the DialBurst outlives it.
  class Scope {
   public:
    explicit Scope(DialBurst& b) : b_(&b) { b.begin(); }
    Scope(Scope&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    Scope& operator=(Scope&&) = delete;
    ~Scope() {
      if (b_) b_->end();
    }

   private:
    DialBurst* b_;
  };
  Scope enter() { return Scope(*this); }

  size_t inFlight() const { return inFlight_; }
  // The most in flight at once since none were.
  size_t peak() const { return peak_; }
  size_t releases() const { return releases_; }

 private:
  void begin() {
    ++inFlight_;
    if (inFlight_ > peak_) peak_ = inFlight_;
  }
  void end() {
    if (--inFlight_ > 0) return;
    const bool burst = peak_ >= kBurst;
    peak_ = 0;
    if (!burst) return;
    ++releases_;
    if (release_) release_();
  }

  std::function<void()> release_;
  size_t inFlight_ = 0;
  size_t peak_ = 0;
  size_t releases_ = 0;
};

}  // namespace vh
