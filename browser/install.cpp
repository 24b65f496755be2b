#include "browser/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "instance/client.hpp"
#include "instance/platform.hpp"
#include "instance/platform_paths.hpp"
#include "instance/state.hpp"
#include "autostart/autostart.hpp"
#include "browser/nativehost.hpp"
#include "common/files.hpp"
#include "common/version.hpp"

namespace vh {

std::string nmManifest(const std::string& programPath) { return nmManifest(programPath, extensionIDs()); }

std::string nmManifest(const std::string& programPath, const std::vector<std::string>& ids) {
  OrderedJson m;
  Json origins = Json::array();
  for (const auto& id : ids) origins.push_back(allowedOrigin(id));
  m["allowed_origins"] = origins;
  m["description"] = kAppName;
  m["name"] = kNativeHostName;
  m["path"] = programPath;
  m["type"] = "stdio";
  return jsonIndented(m) + "\n";
}

std::vector<std::string> browserDirs(const std::string& base, const std::vector<std::string>& always,
                                     const std::vector<std::string>& ifPresent) {
  std::vector<std::string> out;
  for (const auto& b : always) out.push_back(base + "/" + b + "/NativeMessagingHosts");
  for (const auto& b : ifPresent) {
    struct stat st {};
    if (::stat((base + "/" + b).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      out.push_back(base + "/" + b + "/NativeMessagingHosts");
  }
  return out;
}

std::vector<std::string> nmDirs() {
  auto l = manifestLayoutFor(hostOS(), processEnv());
  return browserDirs(l.base, l.always, l.ifPresent);
}

std::expected<void, std::string> writeHostManifests(const std::vector<std::string>& dirs) {
  std::string manifest = nmManifest(selfPath());
  std::string first;
  for (const auto& d : dirs) {
    if (auto r = mkdirAll(d, 0755); !r) {
      if (first.empty()) first = r.error();
      continue;
    }
    if (auto r = updateFile(d + "/" + kNativeHostName + ".json", manifest, 0644); !r && first.empty())
      first = r.error();
  }
  if (!first.empty()) return std::unexpected(first);
  return {};
}

void removeHostManifests(const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) ::unlink((d + "/" + kNativeHostName + ".json").c_str());
}

std::expected<void, std::string> registerNativeHost() { return writeHostManifests(nmDirs()); }
void unregisterNativeHost() { removeHostManifests(nmDirs()); }

std::expected<void, std::string> install(bool startOnLogin) {
  quitRunning();
  if (auto r = registerNativeHost(); !r) return r;
  if (auto r = setAutostart(startOnLogin); !r) return std::unexpected(r.error());
  return spawnHelper();
}

void uninstall() {
  quitRunning();
  unregisterNativeHost();
  (void)setAutostart(false);
  (void)removeState();
}

}  // namespace vh
