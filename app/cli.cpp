#include "app/cli.hpp"

#include <algorithm>
#include <cstdio>

#include "instance/client.hpp"
#include "instance/configfolder.hpp"
#include "app/helper.hpp"
#include "instance/platform.hpp"
#include "browser/install.hpp"
#include "browser/nativehost.hpp"
#include "common/version.hpp"

namespace vh {
namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";

bool has(const std::vector<std::string>& args, std::string_view opt) {
  return std::find(args.begin(), args.end(), opt) != args.end();
}

void printLine(FILE* f, const std::string& line) {
  std::fputs(line.c_str(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

// A configuration folder another account controls is never read, whose state file could name that
// account's server: the commands that would read it say why on standard error and end with 1.
bool folderRefused() {
  auto r = checkConfigFolder();
  if (!r) printLine(stderr, r.error());
  return !r;
}

}  // namespace

void usage() {
  std::string v = kVersion;
  const char* lines[] = {
      nullptr,
      "",
      "  (no arguments)     start the helper (or open its status page if it already runs)",
      "  --background       start the helper without opening the status page",
      "  --install          register with Chrome/Edge (native messaging), enable start on login, start it",
      "  --install --no-autostart",
      "  --uninstall        stop the helper and remove its registration and start-on-login entry",
      "  --status           print whether the helper runs (no secrets)",
      "  --open             open the status page",
      "  --quit             stop a running helper",
      "  --version",
  };
  printLine(stdout, std::string(kAppName) + " v" + v);
  // Starts at 1 because slot 0 is null, and a std::string must not be built from a null pointer;
  // the title line above stands in its place.
  for (size_t i = 1; i < std::size(lines); ++i) printLine(stdout, lines[i]);
}

namespace {

int installCommand(bool autostart) {
  if (auto r = checkConfigFolder(); !r) {
    printLine(stderr, "install failed: " + r.error());
    return 1;
  }
  if (auto r = install(autostart); !r) {
    printLine(stderr, "install failed: " + r.error());
    return 1;
  }
  printLine(stdout, std::string("installed: ") + kAppName + " v" + kVersion);
  return 0;
}

int statusCommand() {
  if (folderRefused()) return 1;
  if (auto alive = aliveState()) {
    const State& st = *alive;
    printLine(stdout, "running: v" + st.version + ", local proxy 127.0.0.1:" + std::to_string(st.proxyPort) +
                          " (HTTP + SOCKS5, extension-only access key)");
    return 0;
  }
  printLine(stdout, "not running");
  return 3;
}

}  // namespace

int runMain(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.size() >= kOriginPrefix.size() && a.compare(0, kOriginPrefix.size(), kOriginPrefix) == 0)
      return runNativeHost(args);

  if (has(args, "--version") || has(args, "-v")) {
    printLine(stdout, std::string(kAppName) + " v" + kVersion);
    return 0;
  }
  if (has(args, "--help") || has(args, "-h")) {
    usage();
    return 0;
  }
  if (has(args, "--install")) return installCommand(!has(args, "--no-autostart"));
  if (has(args, "--uninstall")) {
    // The registrations go whatever the folder is; a refused folder is left alone and reported,
    // and so is a helper that would not stop.
    auto r = uninstall();
    printLine(stdout, std::string("uninstalled: ") + kAppName);
    if (!r) printLine(stderr, "uninstall: " + r.error());
    return folderRefused() || !r ? 1 : 0;
  }
  if (has(args, "--status")) return statusCommand();
  if (has(args, "--open")) {
    if (folderRefused()) return 1;
    if (auto st = aliveState()) {
      // Over SSH or on a desktop without an opener, the user learns where the page's file is.
      if (auto r = openStatusPage(*st, kOpenerWait); !r) {
        printLine(stderr, r.error());
        return 1;
      }
      return 0;
    }
    return runHelper(true);
  }
  if (has(args, "--quit")) {
    if (folderRefused()) return 1;
    quitRunning();
    return 0;
  }
  if (has(args, "--background")) return runHelper(false);
  return runHelper(true);
}

}  // namespace vh
