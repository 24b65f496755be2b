#pragma once
// browser/: the helper's side of the browser extension: its registration with the browsers
// (native-messaging manifests), the install and uninstall roles, and the native-messaging host the
// extension calls. Here: installing and uninstalling.
#include <expected>
#include <string>
#include <vector>

namespace vh {

inline constexpr const char* kNativeHostName = "com.quorvane.vantry_helper";

// The manifest for programPath, allowing the origins of extensionIDs() (or of ids).
std::string nmManifest(const std::string& programPath);
std::string nmManifest(const std::string& programPath, const std::vector<std::string>& ids);
std::vector<std::string> browserDirs(const std::string& base, const std::vector<std::string>& always,
                                     const std::vector<std::string>& ifPresent);
std::vector<std::string> nmDirs();
std::expected<void, std::string> writeHostManifests(const std::vector<std::string>& dirs);
void removeHostManifests(const std::vector<std::string>& dirs);
std::expected<void, std::string> registerNativeHost();
void unregisterNativeHost();

// Registers the program, sets start on login, and starts a helper in place of any that runs;
// returns once the new helper answers, or why it does not.
std::expected<void, std::string> install(bool startOnLogin);
// Stops every helper of the user and removes the registrations, then the state file once no
// helper runs. The registrations go whatever happens; the error says which helper still runs.
std::expected<void, std::string> uninstall();

}  // namespace vh
