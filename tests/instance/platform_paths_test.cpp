// The file layouts of both systems, from the environment alone.
#include "instance/platform_paths.hpp"

#include <gtest/gtest.h>

#include <map>

#include "instance/state.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

// Builds a lookup over a fixed set of variables, so a case sees only what it lists and nothing of
// the real environment. A missing name reads as an empty string, which makes unset and empty the
// same to the code under test. The map is captured by copy because the lookup outlives the
// argument.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// Apart from the override, one trailing slash on a base is dropped before the rest is joined:
// "/home/u/" gives "/home/u/.config/...". Without a usable home or XDG folder the base is TMPDIR,
// then /tmp, and the .config or Library part is left out.
TEST(PlatformPaths, ConfigDir) {
  struct Case {
    OS os;
    std::map<std::string, std::string> env;
    std::string dir;
  } cases[] = {
      // The override wins on both systems, taken unchanged.
      {OS::Linux, {{"QVVH_CONFIG_DIR", "/x/y/"}, {"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/x/y/"},
      {OS::MacOS, {{"QVVH_CONFIG_DIR", "rel/dir"}, {"HOME", "/Users/u"}}, "rel/dir"},
      {OS::Linux, {{"QVVH_CONFIG_DIR", ""}, {"HOME", "/home/u"}}, "/home/u/.config/Quorvane/VantryHelper"},
      {OS::Linux, {{"HOME", "/home/u/"}}, "/home/u/.config/Quorvane/VantryHelper"},
      {OS::Linux, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg/cfg/"}}, "/xdg/cfg/Quorvane/VantryHelper"},
      {OS::Linux, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}}, "/home/u/.config/Quorvane/VantryHelper"},
      // A relative XDG_CONFIG_HOME is invalid and ignored.
      {OS::Linux, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "cfg"}}, "/home/u/.config/Quorvane/VantryHelper"},
      {OS::Linux, {{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/Quorvane/VantryHelper"},
      {OS::Linux, {{"TMPDIR", "/var/tmp/"}}, "/var/tmp/Quorvane/VantryHelper"},
      {OS::Linux, {{"XDG_CONFIG_HOME", "rel"}}, "/tmp/Quorvane/VantryHelper"},
      {OS::Linux, {}, "/tmp/Quorvane/VantryHelper"},
      // macOS keeps its folder and ignores the XDG variable.
      {OS::MacOS, {{"HOME", "/Users/u"}, {"XDG_CONFIG_HOME", "/xdg"}},
       "/Users/u/Library/Application Support/Quorvane/VantryHelper"},
      {OS::MacOS, {{"HOME", "/Users/u/"}}, "/Users/u/Library/Application Support/Quorvane/VantryHelper"},
      {OS::MacOS, {{"TMPDIR", "/var/folders/x/"}}, "/var/folders/x/Quorvane/VantryHelper"},
      {OS::MacOS, {{"HOME", ""}, {"TMPDIR", ""}}, "/tmp/Quorvane/VantryHelper"},
  };
  for (const auto& c : cases) {
    // Several cases expect the same folder, so a failure is only identified by its environment.
    SCOPED_TRACE(testing::PrintToString(c.env));
    EXPECT_EQ(configDirFor(c.os, envOf(c.env)), c.dir) << (c.os == OS::Linux ? "linux" : "macos");
  }
}

// The folder names are relative to base. Whole vectors are compared, so changing their order fails
// the test as surely as changing a name.
TEST(PlatformPaths, ManifestFolders) {
  auto lin = manifestLayoutFor(OS::Linux, envOf({{"HOME", "/home/u"}}));
  EXPECT_EQ(lin.base, "/home/u/.config");
  EXPECT_EQ(lin.always, (std::vector<std::string>{"google-chrome", "chromium"}));
  EXPECT_EQ(lin.ifPresent, (std::vector<std::string>{"google-chrome-beta", "google-chrome-unstable", "microsoft-edge",
                                                       "BraveSoftware/Brave-Browser", "vivaldi"}));
  // The browsers keep their profiles under XDG_CONFIG_HOME when it is set, and so do we.
  EXPECT_EQ(manifestLayoutFor(OS::Linux, envOf({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg/"}})).base, "/xdg");
  // A relative value counts as unset here too, so the base falls back to HOME.
  EXPECT_EQ(manifestLayoutFor(OS::Linux, envOf({{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "x"}})).base,
            "/home/u/.config");
  // With nothing set the base is a relative path, where configDirFor would give one under /tmp.
  // Code using the layout cannot count on an absolute base.
  EXPECT_EQ(manifestLayoutFor(OS::Linux, envOf({})).base, ".config");

  auto mac = manifestLayoutFor(OS::MacOS, envOf({{"HOME", "/Users/u"}, {"XDG_CONFIG_HOME", "/xdg"}}));
  EXPECT_EQ(mac.base, "/Users/u/Library/Application Support");
  // The split differs by system: Chromium is in the first list on Linux but in the second here,
  // while Edge is the other way round.
  EXPECT_EQ(mac.always, (std::vector<std::string>{"Google/Chrome", "Microsoft Edge"}));
  EXPECT_EQ(mac.ifPresent, (std::vector<std::string>{"Google/Chrome Beta", "Google/Chrome Canary", "Chromium",
                                                     "Microsoft Edge Beta", "BraveSoftware/Brave-Browser", "Vivaldi"}));
  // No home: relative to the working directory, as the macOS layout always had it.
  EXPECT_EQ(manifestLayoutFor(OS::MacOS, envOf({})).base, "Library/Application Support");
}

// On Linux the file follows the same base rule as the manifest folders, including the relative
// fallback when nothing is set. On macOS it goes to LaunchAgents under the home folder, and
// XDG_CONFIG_HOME has no effect.
TEST(PlatformPaths, StartOnLoginFile) {
  struct Case {
    OS os;
    std::map<std::string, std::string> env;
    std::string path;
  } cases[] = {
      {OS::Linux, {{"HOME", "/home/u"}}, "/home/u/.config/autostart/com.quorvane.vantry-helper.desktop"},
      {OS::Linux, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/autostart/com.quorvane.vantry-helper.desktop"},
      {OS::Linux, {{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "rel"}},
       "/home/u/.config/autostart/com.quorvane.vantry-helper.desktop"},
      {OS::Linux, {}, ".config/autostart/com.quorvane.vantry-helper.desktop"},
      {OS::MacOS, {{"HOME", "/Users/u/"}, {"XDG_CONFIG_HOME", "/xdg"}},
       "/Users/u/Library/LaunchAgents/com.quorvane.vantry-helper.plist"},
      {OS::MacOS, {}, "Library/LaunchAgents/com.quorvane.vantry-helper.plist"},
  };
  for (const auto& c : cases) EXPECT_EQ(autostartPathFor(c.os, envOf(c.env)), c.path) << c.path;
}

// Ties the functions that take a system and a lookup to the one that reads the real environment.
// The two other variables are removed for the test, since a value from the machine running it
// would change the folder.
TEST(PlatformPaths, RunningProgramUsesItsOwnSystem) {
  test::EnvVar home("HOME", "/home/someone");
  test::EnvVar xdg("XDG_CONFIG_HOME", nullptr);
  test::EnvVar cfg("QVVH_CONFIG_DIR", nullptr);
  // Holds on either system, because both sides use the host's layout.
  EXPECT_EQ(configDir(), configDirFor(hostOS(), envOf({{"HOME", "/home/someone"}})));
#ifndef __APPLE__
  // A build for anything but Apple must report Linux. The literal path below also catches a
  // mistake that would change both sides of the comparison above alike.
  EXPECT_EQ(hostOS(), OS::Linux);
  EXPECT_EQ(configDir(), "/home/someone/.config/Quorvane/VantryHelper");
#endif
}

}  // namespace
}  // namespace vh
