#pragma once
// Start on login: a per-user LaunchAgent property list that has launchd run the helper with
// "--background" at each graphical login. Only the file is written or removed; the job is never
// loaded or started from here, so a change takes effect at the next login.
#include <expected>
#include <string>
#include <string_view>

namespace vh {

inline constexpr const char* kLaunchAgentLabel = "com.quorvane.vantry-helper";

// $HOME/Library/LaunchAgents/com.quorvane.vantry-helper.plist
std::string launchAgentPath();

// Anything at the path counts as on; the content is never read.
bool autostartEnabled();

// On: writes the property list for the running program. Off: removes it; already absent is fine.
std::expected<void, std::string> setAutostart(bool enabled);

// "&", "<" and ">" only: the property list carries nothing in attributes.
std::string xmlEsc(std::string_view s);

// The property list's bytes for the given program path.
std::string launchAgentPlist(std::string_view program);

}  // namespace vh
