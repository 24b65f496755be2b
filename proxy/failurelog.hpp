#pragma once
// What the log says about failures a peer can repeat at will: failed connection attempts, one
// throttled line per code, and refused local logins, one throttled line for all of them. A
// flood thus writes at most one line per code a minute, the next one telling how many it stands
// for. The lines carry the connector's fixed messages only: never the upstream's host, a user
// name or a password.
#include <array>
#include <optional>
#include <string>

#include "common/log.hpp"
#include "upstream/upstream.hpp"

namespace vh {

class FailureLog {
 public:
  using Clock = ThrottledLine::Clock;

  // The line for one failed attempt at now, or nothing while its code's minute runs.
  std::optional<std::string> attempt(const UpstreamError& e, Clock::time_point now);
  // The line for one refused local login at now, or nothing while the minute runs.
  std::optional<std::string> refusedLogin(Clock::time_point now);

  // The same, written to the log.
  void logAttempt(const UpstreamError& e);
  void logRefusedLogin();

 private:
  // One per code; the count a line gives is of its code's failures, its message the latest.
  std::array<ThrottledLine, static_cast<size_t>(UpstreamCode::pipeline) + 1> attempts_;
  ThrottledLine logins_;
};

}  // namespace vh
