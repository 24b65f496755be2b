#pragma once
// The configuration directory and the state file through which other instances find the helper.
#include <cstdint>
#include <expected>
#include <string>

#include "common/files.hpp"

namespace vh {

struct State {
  std::string version;
  int64_t pid = 0;
  int64_t proxyPort = 0;
  int64_t controlPort = 0;
  std::string token;
  std::string uiKey;
  int64_t startedAt = 0;
};

std::string configDir();
std::string statePath();
std::string localKeyPath();

std::string encodeState(const State& s);
// Members are taken by key; unknown ones are ignored, missing ones stay zero or empty.
std::expected<State, std::string> decodeState(const std::string& text);

// The status page of the helper that s describes, with its key.
std::string statusPageURL(const State& s);

Status writeState(const State& s);
std::expected<State, std::string> readState();

}  // namespace vh
