#include "autostart/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "instance/platform.hpp"
#include "common/files.hpp"
#include "common/markup.hpp"
#include "common/version.hpp"

namespace vh {
namespace {

// Without a home the path comes out relative to wherever we were started: never ours.
bool homeKnown(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

std::string autostartPath() { return autostartPathFor(hostOS(), processEnv()); }

bool autostartEnabled() {
  const std::string path = autostartPath();
  if (!homeKnown(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string launchAgentPlist(std::string_view program) {
  std::string p;
  p += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  p += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  p += "<plist version=\"1.0\"><dict>\n";
  p += "  <key>Label</key><string>";
  p += kLaunchAgentLabel;
  p += "</string>\n";
  p += "  <key>ProgramArguments</key><array><string>";
  p += xmlEsc(program);  // the path stands in element content only
  p += "</string><string>--background</string></array>\n";
  p += "  <key>RunAtLoad</key><true/>\n";
  p += "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n";
  p += "  <key>ProcessType</key><string>Interactive</string>\n";
  p += "</dict></plist>\n";
  return p;
}

std::string desktopExecArg(std::string_view arg) {
  // First the Exec quoting ("...", with " ` $ \ escaped by a backslash, and %% for a field-code
  // percent), then the string escapes of the value, which readers undo first.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string desktopEntry(std::string_view program) {
  std::string d;
  d += "[Desktop Entry]\n";
  d += "Type=Application\n";
  d += std::string("Name=") + kAppName + "\n";
  d += "Exec=" + desktopExecArg(program) + " --background\n";
  d += "X-GNOME-Autostart-enabled=true\n";
  d += "NoDisplay=true\n";
  return d;
}

std::string autostartEntryFor(OS os, std::string_view program) {
  return os == OS::Linux ? desktopEntry(program) : launchAgentPlist(program);
}

std::string autostartEntry(std::string_view program) { return autostartEntryFor(hostOS(), program); }

std::expected<void, std::string> setAutostart(bool enabled) {
  const std::string path = autostartPath();
  if (!enabled) {
    if (!homeKnown(path)) return {};
    if (::unlink(path.c_str()) == 0) return {};
    int e = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    int e1 = errno;
    // rmdir of a non-directory says ENOTDIR on every system, so that tells which error is real.
    if (e1 != ENOTDIR) e = e1;
    if (e == ENOENT) return {};
    return std::unexpected(sysErr("remove", path, e));
  }
  if (!homeKnown(path)) return std::unexpected(std::string("no home directory"));
  (void)mkdirAll(parentOf(path), 0755);  // a real problem shows up in the write below
  if (auto r = updateFile(path, autostartEntry(selfPath()), 0644); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace vh
