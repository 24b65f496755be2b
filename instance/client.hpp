#pragma once
// How other instances reach the helper: the alive check, control API calls, quitting,
// background start. Every call starts from the state file anew.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "instance/state.hpp"
#include "common/jsontext.hpp"

namespace vh {

struct ClientLimits {
  std::chrono::milliseconds alive{1500};
  std::chrono::milliseconds call{5000};
  size_t answerLimit = 1048576;
  int quitChecks = 30;
  std::chrono::milliseconds quitPause{100};
  std::chrono::milliseconds startWait{8000};
  std::chrono::milliseconds startPause{150};
};
// Process-wide; tests shorten them.
ClientLimits& clientLimits();

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// One HTTP/1.1 exchange with 127.0.0.1:port, the whole of it bounded by timeout. Without
// readBody only the status line and headers are read.
std::expected<HttpAnswer, std::string> httpExchange(int64_t port, const std::string& method,
                                                    const std::string& path, const std::string& token,
                                                    const std::optional<std::string>& jsonBody,
                                                    std::chrono::milliseconds timeout, bool readBody,
                                                    size_t bodyLimit);

std::optional<State> aliveState();
std::expected<Json, std::string> controlCall(const State& st, const std::string& method, const std::string& path,
                                             const std::optional<Json>& body);
bool quitRunning();
std::expected<void, std::string> spawnHelper();
std::expected<State, std::string> ensureHelper();

}  // namespace vh
