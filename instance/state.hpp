#pragma once
// instance/: what ties the running helper to the other instances of the program and to the
// system: the configuration folder, the local access key, the client side that calls a running
// helper, and the calls and paths that differ between systems. Here: the state file through which
// others find the helper.
#include <cstdint>
#include <expected>
#include <string>

#include "common/files.hpp"
#include "instance/configfolder.hpp"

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

inline constexpr const char* kLogFile = "helper.log";

std::string statePath();
std::string localKeyPath();
std::string logPath();

std::string encodeState(const State& s);
// Members are taken by key; unknown ones are ignored, missing ones stay zero or empty.
std::expected<State, std::string> decodeState(const std::string& text);

// The status page of the helper that s describes, with its key.
std::string statusPageURL(const State& s);

// Both go through the checked configuration folder (configfolder.hpp). A state file is read only
// when it is the user's alone: not a link, not another account's, not writable by others.
Status writeState(const State& s);
std::expected<State, std::string> readState();
// Removes the state file, if any, from the checked folder.
Status removeState();

}  // namespace vh
