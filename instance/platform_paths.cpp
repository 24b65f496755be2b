/*
 * Works out file locations from a system and an environment lookup, without touching the disk. The
 * configuration folder has its own chain of fallbacks ending in a temporary folder, while the
 * manifest and autostart paths build on the home folder or, on Linux, xdgConfigHome. Results can
 * therefore be relative when no home is set.
 */
#include "instance/platform_paths.hpp"

#include "common/files.hpp"

namespace vh {
namespace {

constexpr const char* kAutostartName = "com.quorvane.vantry-helper";

// XDG base directory rule: a relative XDG_CONFIG_HOME is invalid and ignored. Without any home
// the result is relative, which callers take as "no home known".
std::string xdgConfigHome(const EnvLookup& env) {
  std::string x = env("XDG_CONFIG_HOME");
  if (!x.empty() && x.front() == '/') return cleanPath(x);
  return pathJoin({env("HOME"), ".config"});
}

}  // namespace

const EnvLookup& processEnv() {
  static const EnvLookup e = [](const char* name) { return env(name); };
  return e;
}

std::string configDirFor(OS os, const EnvLookup& env) {
  // The override wins on both systems and is returned as given, with no subfolders added.
  std::string d = env("QVVH_CONFIG_DIR");
  if (!d.empty()) return d;
  std::string home = env("HOME");
  if (os == OS::Linux) {
    std::string x = env("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME falls through to HOME: with "conf" and HOME=/home/u the folder is
    // /home/u/.config/Quorvane/VantryHelper.
    if (!x.empty() && x.front() == '/') return pathJoin({x, "Quorvane", "VantryHelper"});
    if (!home.empty()) return pathJoin({home, ".config", "Quorvane", "VantryHelper"});
  } else if (!home.empty()) {
    return pathJoin({home, "Library/Application Support", "Quorvane", "VantryHelper"});
  }
  // Reached only when no usable home or XDG folder is set, so the result is never empty.
  std::string tmp = env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return pathJoin({tmp, "Quorvane", "VantryHelper"});
}

ManifestLayout manifestLayoutFor(OS os, const EnvLookup& env) {
  if (os == OS::Linux)
    return {xdgConfigHome(env),
            {"google-chrome", "chromium"},
            {"google-chrome-beta", "google-chrome-unstable", "microsoft-edge", "BraveSoftware/Brave-Browser",
             "vivaldi"}};
  return {pathJoin({env("HOME"), "Library", "Application Support"}),
          {"Google/Chrome", "Microsoft Edge"},
          {"Google/Chrome Beta", "Google/Chrome Canary", "Chromium", "Microsoft Edge Beta",
           "BraveSoftware/Brave-Browser", "Vivaldi"}};
}

std::string autostartPathFor(OS os, const EnvLookup& env) {
  if (os == OS::Linux) return pathJoin({xdgConfigHome(env), "autostart", std::string(kAutostartName) + ".desktop"});
  return pathJoin({env("HOME"), "Library", "LaunchAgents", std::string(kAutostartName) + ".plist"});
}

}  // namespace vh
