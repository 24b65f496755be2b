/*
 * Turns start on login on or off by writing or deleting one property list under the home
 * directory. The file's presence is the whole state: autostartEnabled() looks for it, and
 * setAutostart() creates it from launchAgentPlist() or removes it. Both check for an empty HOME
 * before touching the disk.
 */
#include "browser/launchagent.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/platform.hpp"
#include "common/files.hpp"

namespace vh {
namespace {

std::string home() { return env("HOME"); }

std::string agentsDir() { return pathJoin({home(), "Library", "LaunchAgents"}); }

}  // namespace

std::string launchAgentPath() { return pathJoin({agentsDir(), std::string(kLaunchAgentLabel) + ".plist"}); }

bool autostartEnabled() {
  // Without a home the path would be relative to wherever we were started: never ours.
  if (home().empty()) return false;
  struct stat st {};
  return ::stat(launchAgentPath().c_str(), &st) == 0;
}

std::string xmlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Each input character is handled once, so the ampersands added here are not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string launchAgentPlist(std::string_view program) {
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\"><dict>\n";
  p += "  <key>Label</key><string>";
  p += kLaunchAgentLabel;
  p += "</string>\n";
  // Path and flag are separate array entries, so a path with spaces stays one argument.
  p += "  <key>ProgramArguments</key><array><string>";
  p += xmlEsc(program);
  p += "</string><string>--background</string></array>\n";
  p += "  <key>RunAtLoad</key><true/>\n";
  p += "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n";
  p += "  <key>ProcessType</key><string>Interactive</string>\n";
  p += "</dict></plist>\n";
  return p;
}

std::expected<void, std::string> setAutostart(bool enabled) {
  const std::string path = launchAgentPath();
  if (!enabled) {
    // Without a home there is no file of ours to remove, so off has already been reached.
    if (home().empty()) return {};
    if (::unlink(path.c_str()) == 0) return {};
    int e = errno;
    // An empty folder at the path also counts as on, so it is removed too. For a file that unlink
    // refuses with EACCES, rmdir gives ENOTDIR and EACCES is reported; for a folder with content,
    // rmdir's ENOTEMPTY is reported instead.
    if (::rmdir(path.c_str()) == 0) return {};
    int e1 = errno;
    // rmdir of a non-directory says ENOTDIR on every system, so that tells which error is real.
    if (e1 != ENOTDIR) e = e1;
    if (e == ENOENT) return {};
    return std::unexpected(sysErr("remove", path, e));
  }
  if (home().empty()) return std::unexpected(std::string("no home directory"));
  (void)mkdirAll(agentsDir(), 0755);  // a real problem shows up in the write below
  return writeFile(path, launchAgentPlist(selfPath()), 0644);
}

}  // namespace vh
