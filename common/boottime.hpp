#pragma once
// A clock that keeps counting while the machine sleeps: the age of a held connection must include
// the time asleep, which steady_clock (and so every asio timer) leaves out.
#include <time.h>

#include <chrono>

namespace vh {

struct BootClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<BootClock>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    timespec ts{};
#ifdef CLOCK_BOOTTIME
    clock_gettime(CLOCK_BOOTTIME, &ts);
#else
    // macOS: CLOCK_MONOTONIC counts sleep there (CLOCK_UPTIME_RAW is the one that stops).
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

}  // namespace vh
