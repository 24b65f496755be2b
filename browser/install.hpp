#pragma once
// browser/: the helper's side of the browser extension. Registration with the browsers
// (native-messaging manifests) and the install/uninstall roles (here), and the native-messaging
// host the extension calls (nativehost.hpp). Start on login is in autostart/.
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

std::expected<void, std::string> install(bool startOnLogin);
void uninstall();

}  // namespace vh
