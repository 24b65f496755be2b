#pragma once
// autostart/: start on login: on macOS a per-user LaunchAgent property list that has launchd run the helper
// with "--background" at each graphical login; on Linux an XDG autostart desktop entry that the
// desktop session runs the same way. Only the file is written or removed; nothing is loaded or
// started from here, so a change takes effect at the next login.
#include <expected>
#include <string>
#include <string_view>

#include "instance/platform_paths.hpp"

namespace vh {

inline constexpr const char* kLaunchAgentLabel = "com.quorvane.vantry-helper";

// The running system's start-on-login file (see autostartPathFor).
std::string autostartPath();

// Anything at the path counts as on; the content is never read.
bool autostartEnabled();

// On: writes the entry for the running program. Off: removes it; already absent is fine.
std::expected<void, std::string> setAutostart(bool enabled);

// The start-on-login file's bytes for program on os, and on the running system.
std::string autostartEntryFor(OS os, std::string_view program);
std::string autostartEntry(std::string_view program);

// The property list's bytes for the given program path.
std::string launchAgentPlist(std::string_view program);

// One Exec argument of a desktop entry: always quoted, with the quoting rule's escapes and the
// string value's escapes applied on top (so a backslash in the path becomes four).
std::string desktopExecArg(std::string_view arg);

// The XDG autostart entry's bytes for the given program path.
std::string desktopEntry(std::string_view program);

}  // namespace vh
