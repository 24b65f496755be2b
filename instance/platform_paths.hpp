#pragma once
// Where each supported system keeps the program's files: the configuration folder, the browsers'
// native-messaging manifest folders and the start-on-login entry. Pure functions of the system
// and the environment, so every layout can be checked on any machine; the running program asks
// for hostOS()'s.
#include <functional>
#include <string>
#include <vector>

namespace vh {

enum class OS { MacOS, Linux };

constexpr OS hostOS() {
#ifdef __APPLE__
  return OS::MacOS;
#else
  return OS::Linux;
#endif
}

// One environment variable's value, "" when unset.
using EnvLookup = std::function<std::string(const char*)>;
// This process's environment.
const EnvLookup& processEnv();

std::string configDirFor(OS os, const EnvLookup& env);

// Manifest folders are base/<browser>/NativeMessagingHosts: always for the first list, and for
// the second only when base/<browser> is a folder (checked at use, not here).
struct ManifestLayout {
  std::string base;
  std::vector<std::string> always;
  std::vector<std::string> ifPresent;
};
ManifestLayout manifestLayoutFor(OS os, const EnvLookup& env);

// The start-on-login file: macOS's LaunchAgent property list, or an XDG autostart entry.
std::string autostartPathFor(OS os, const EnvLookup& env);

}  // namespace vh
