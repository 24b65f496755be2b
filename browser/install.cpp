#include "browser/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <variant>

#include "instance/client.hpp"
#include "instance/configfolder.hpp"
#include "instance/helperlock.hpp"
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
  // Keys keep the order they are added in, so equal input gives equal bytes and updateFile() can
  // leave an unchanged manifest alone.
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
    // These browsers count only if their own folder exists under base; stat follows links, so a
    // linked folder counts too.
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
  // A failing folder does not stop the others. The first error is kept for the end, and empty can
  // mean success because sysErr() never returns an empty text.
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
  auto child = spawnHelper();
  if (!child) return std::unexpected(child.error());
  // Only a helper that answers is installed: a caller that goes on at once (an uninstall, say)
  // then finds it through its state file. One that never answers is not left starting.
  if (auto st = awaitHelper(*child, true); !st)
    return std::unexpected("helper did not start: " + st.error() + " (its log: " + logPath() + ")");
  return {};
}

namespace {

// The state file goes only while no helper can serve: under the helper lock, taken here for the
// moment, and when no older helper (which takes no lock) answers. A helper that starts meanwhile
// waits for the lock and then writes a state file of its own.
std::expected<void, std::string> removeStateOfStoppedHelper() {
  std::string still;
  for (int round = 0; round < 3; ++round) {
    {
      auto dir = openConfigFolder(false);
      if (!dir) return {};  // no folder, no state file (a refused folder is the caller's to report)
      auto lock = tryHelperLock(*dir);
      if (!lock) return std::unexpected(lock.error());
      std::optional<int64_t> runs;
      if (auto* holder = std::get_if<LockHolder>(&*lock)) runs = holder->pid;
      else if (auto st = aliveState()) runs = st->state().pid;
      if (!runs) {
        (void)removeState();
        removeOpenStatusFile();
        return {};
      }
      still = *runs > 0 ? "a helper (process " + std::to_string(*runs) + ") did not stop" : "a helper did not stop";
    }
    // Only once the lock is let go: closing any descriptor of its file would end it, and
    // quitRunning opens the file to learn who holds it.
    quitRunning();
  }
  return std::unexpected(still + "; the state file is kept");
}

}  // namespace

std::expected<void, std::string> uninstall() {
  quitRunning();
  unregisterNativeHost();
  (void)setAutostart(false);
  return removeStateOfStoppedHelper();
}

}  // namespace vh
