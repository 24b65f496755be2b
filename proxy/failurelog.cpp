#include "proxy/failurelog.hpp"

namespace vh {

namespace {
constexpr const char* kLoginRefused = "proxy: local login refused";
}  // namespace

std::optional<std::string> FailureLog::attempt(const UpstreamError& e, Clock::time_point now) {
  const auto i = static_cast<size_t>(e.code);
  if (i >= attempts_.size()) return std::nullopt;
  return attempts_[i].note("proxy: connection failed (" + std::string(codeText(e.code)) + "): " + e.msg, now);
}

std::optional<std::string> FailureLog::refusedLogin(Clock::time_point now) { return logins_.note(kLoginRefused, now); }

void FailureLog::logAttempt(const UpstreamError& e) {
  if (auto line = attempt(e, Clock::now())) logLine(*line);
}

void FailureLog::logRefusedLogin() {
  if (auto line = refusedLogin(Clock::now())) logLine(*line);
}

}  // namespace vh
