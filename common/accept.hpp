#pragma once
// The one accept loop of the helper's ports. Each accepted connection is handed on at once; an
// accept that fails for any reason but the port's closing (out of descriptors, a connection reset
// before it was taken) is tried again after a pause that doubles from 5 ms up to 1 s, and says so
// in the log at most once a minute.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "common/asio.hpp"
#include "common/log.hpp"

namespace vh {

inline constexpr std::chrono::milliseconds kAcceptPauseFirst{5};
inline constexpr std::chrono::milliseconds kAcceptPauseMost{1000};

// Accepts on ln until it is closed, handing each connection to take(tcp::socket). A failed accept
// writes prefix, the error and the pause through line.
template <class Take>
Task<void> acceptLoop(tcp::acceptor& ln, ThrottledLine& line, std::string prefix, Take take) {
  auto pause = kAcceptPauseFirst;
  for (;;) {
    auto [ec, s] = co_await ln.async_accept(asTuple);
    // A connection accepted as the port closed is not served.
    if (!ln.is_open() || ec == asio::error::operation_aborted) co_return;
    if (!ec) {
      pause = kAcceptPauseFirst;
      take(std::move(s));
      continue;
    }
    line.log(prefix + ec.message() + "; retrying in " + std::to_string(pause.count()) + "ms");
    asio::steady_timer t(ln.get_executor(), pause);
    co_await t.async_wait(asTuple);
    pause = std::min(pause * 2, kAcceptPauseMost);
  }
}

}  // namespace vh
