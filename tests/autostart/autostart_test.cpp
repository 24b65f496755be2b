// Start on login: the property list's bytes, where it goes, switching it on and off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "instance/platform.hpp"
#include "autostart/autostart.hpp"
#include "common/files.hpp"
#include "common/markup.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

// The replacement is a single pass over the input: "&lt;<" gives "&amp;lt;&lt;", so text that
// already looks like an entity is escaped again and the ampersands just produced are not. Quotes
// stay as they are because the result is placed in element text, not in an attribute.
TEST(LaunchAgent, XmlEscapesOnlyAmpersandAndAngles) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/Applications/Vantry.app", "/Applications/Vantry.app"},
      {"a&b", "a&amp;b"},
      {"<x>", "&lt;x&gt;"},
      {"&amp;", "&amp;amp;"},
      {"&lt;<", "&amp;lt;&lt;"},
      {"it's \"quoted\"", "it's \"quoted\""},
      {"caf\xc3\xa9 \xe2\x80\xa8", "caf\xc3\xa9 \xe2\x80\xa8"},
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEsc(c.in), c.out) << c.in;
}

// Compares the whole text, so key order, indentation and the closing newline are fixed too. The
// sample path holds an ampersand, angles and quotes to show that the program path goes through
// xmlEsc before it is put in.
TEST(LaunchAgent, PropertyListBytes) {
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict>\n"
      "  <key>Label</key><string>com.quorvane.vantry-helper</string>\n"
      "  <key>ProgramArguments</key><array><string>/Users/a&amp;b/&lt;x&gt; \"q\"/vantry-helper</string>"
      "<string>--background</string></array>\n"
      "  <key>RunAtLoad</key><true/>\n"
      "  <key>LimitLoadToSessionType</key><string>Aqua</string>\n"
      "  <key>ProcessType</key><string>Interactive</string>\n"
      "</dict></plist>\n";
  EXPECT_EQ(launchAgentPlist("/Users/a&b/<x> \"q\"/vantry-helper"), want);
}

// Two layers of escaping, and their order shows in the results. Quoting puts a backslash before a
// quote, dollar, backtick or backslash, then string escaping doubles each backslash: one backslash
// in the path becomes two, then four. A newline is turned into backslash-n in the second layer, so
// its backslash stays single. A percent sign is doubled because a single one starts a field code
// in Exec.
TEST(DesktopEntry, ExecArgumentIsQuotedThenStringEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/usr/bin/vantry-helper", R"("/usr/bin/vantry-helper")"},
      {"/home/a b/vantry helper", R"("/home/a b/vantry helper")"},
      {"/x/\"q\"", R"("/x/\\"q\\"")"},
      {"/x/$HOME", R"("/x/\\$HOME")"},
      {"/x/a\\b", R"("/x/a\\\\b")"},
      {"/x/`id`", R"("/x/\\`id\\`")"},
      {"/x/100%u", R"("/x/100%%u")"},
      {"/x/it's <&>|;*?#()~", R"("/x/it's <&>|;*?#()~")"},
      {"/x/a\nb\tc\rd", R"("/x/a\nb\tc\rd")"},
      {"/x/caf\xc3\xa9", "\"/x/caf\xc3\xa9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktopExecArg(c.in), c.out) << c.in;
}

TEST(DesktopEntry, Bytes) {
  EXPECT_EQ(desktopEntry("/home/u/my apps/vantry-helper"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quorvane Vantry Helper\n"
            "Exec=\"/home/u/my apps/vantry-helper\" --background\n"
            "X-GNOME-Autostart-enabled=true\n"
            "NoDisplay=true\n");
  // The system is passed in as an argument, so both formats can be checked on whichever platform
  // runs the tests.
  EXPECT_EQ(autostartEntryFor(OS::Linux, "/p"), desktopEntry("/p"));
  EXPECT_EQ(autostartEntryFor(OS::MacOS, "/p"), launchAgentPlist("/p"));
}

// HOME pointed at a fresh folder for the test's length, with no XDG_CONFIG_HOME.
class LaunchAgentHome : public ::testing::Test {
 protected:
  // Pins the two process-wide settings the results depend on. With a mask of 022, a folder asked
  // for with 0755 gets exactly 0755, whoever runs the tests.
  void SetUp() override {
    // Copied before setenv, because the pointer from getenv need not outlive a change to the
    // environment. An empty optional records that HOME was not set at all, which differs from set
    // but empty.
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", home.path().c_str(), 1);
    oldMask_ = ::umask(022);
  }
  // Runs after a failed ASSERT as well, so a test may leave early, or change HOME and the mask
  // freely, without upsetting the tests that follow.
  void TearDown() override {
    ::umask(oldMask_);
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // Gives 0 when nothing can be found at the path, which lets a test use 0 for "not there". The
  // mask 07777 drops the file type and keeps the permission and special bits.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  test::TempDir home;
  // As a member it is built before SetUp and destroyed after TearDown, so it covers the whole
  // test.
  test::EnvVar noXdg{"XDG_CONFIG_HOME", nullptr};

 private:
  std::optional<std::string> saved_;
  mode_t oldMask_ = 0;
};

TEST_F(LaunchAgentHome, PathFollowsTheEnvironment) {
  EXPECT_EQ(autostartPath(), home.path() + "/.config/autostart/com.quorvane.vantry-helper.desktop");
  ::setenv("HOME", (home.path() + "/").c_str(), 1);
  // A slash at the end of HOME must not turn into a double slash in the path.
  EXPECT_EQ(autostartPath(), home.path() + "/.config/autostart/com.quorvane.vantry-helper.desktop");
  // XDG_CONFIG_HOME takes the place of the whole "HOME/.config" part, not of HOME alone.
  test::EnvVar xdg("XDG_CONFIG_HOME", (home / "xdg").c_str());
  EXPECT_EQ(autostartPath(), home.path() + "/xdg/autostart/com.quorvane.vantry-helper.desktop");
}

// One long walk through the states, where each step starts from what the one before left on disk.
// Moving a step changes what the later ones prove.
TEST_F(LaunchAgentHome, OnOffAndBackAgain) {
  const std::string path = autostartPath();
  EXPECT_FALSE(autostartEnabled());
  // Off when already off is no error.
  EXPECT_TRUE(setAutostart(false).has_value());

  ::umask(077);  // the entry's mode does not depend on the user's mask
  ASSERT_TRUE(setAutostart(true).has_value());
  ::umask(022);
  EXPECT_TRUE(autostartEnabled());
  EXPECT_EQ(test::slurp(path), autostartEntry(selfPath()));
  // Under the mask 077 a file merely created with 0644 would end up as 0600.
  EXPECT_EQ(modeOf(path), 0644u);
  ASSERT_TRUE(setAutostart(false).has_value());
  // Removes the folders made under the 077 mask, so that the next switch-on creates them under 022
  // and their modes can be compared. The inner one goes first, and rmdir succeeds only on an empty
  // folder, so this also shows that switching off left nothing behind.
  ASSERT_TRUE(::rmdir((home / ".config/autostart").c_str()) == 0 && ::rmdir((home / ".config").c_str()) == 0);
  ASSERT_TRUE(setAutostart(true).has_value());
  EXPECT_EQ(modeOf(home / ".config"), 0755u);
  EXPECT_EQ(modeOf(home / ".config/autostart"), 0755u);

  // On when already on with other content puts in the current program; no temporary is left.
  ASSERT_TRUE(writeFile(path, "stale", 0600).has_value());
  ASSERT_TRUE(setAutostart(true).has_value());
  EXPECT_EQ(test::slurp(path), autostartEntry(selfPath()));
  EXPECT_EQ(modeOf(path), 0644u);
  // Looks for the entry's path followed by ".tmp" and the process number; 0 from modeOf means no
  // such file.
  EXPECT_EQ(modeOf(path + ".tmp" + std::to_string(::getpid())), 0u);

  // On when already on as wanted changes nothing.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(setAutostart(true).has_value());
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The inode would change if the file were replaced, the modification time if it were written in
  // place, so both are compared.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  ASSERT_TRUE(setAutostart(false).has_value());
  EXPECT_FALSE(autostartEnabled());
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  EXPECT_TRUE(setAutostart(false).has_value());
}

// Being on is decided by whether something exists at the path, not by its type or content. A
// folder under the entry's name is the simplest way to show it, and it also makes removing and
// writing fail on demand.
TEST_F(LaunchAgentHome, AnythingAtThePathCountsAsOn) {
  const std::string path = autostartPath();
  ASSERT_TRUE(mkdirAll(path, 0755).has_value());
  EXPECT_TRUE(autostartEnabled());
  // An empty folder there goes the way a file would.
  EXPECT_TRUE(setAutostart(false).has_value());
  EXPECT_FALSE(autostartEnabled());

  // A folder with something in it cannot be removed: that error comes back.
  ASSERT_TRUE(mkdirAll(path + "/inside", 0755).has_value());
  auto r = setAutostart(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(path), std::string::npos) << r.error();
  EXPECT_TRUE(autostartEnabled());
  // Nor can the entry be written over it.
  EXPECT_FALSE(setAutostart(true).has_value());
  // The failed attempt must not have cleared the folder to make room.
  EXPECT_TRUE(::access((path + "/inside").c_str(), F_OK) == 0);
}

TEST_F(LaunchAgentHome, FolderThatCannotBeMadeIsAnErrorAndLeavesNothing) {
  // A file where the autostart folder, or the one above it, should be.
  for (const char* blocker : {".config/autostart", ".config"}) {
    SCOPED_TRACE(blocker);
    // Each round needs its own home, since the blocking file of the first would be in the way of
    // the second.
    test::TempDir h;
    ::setenv("HOME", h.path().c_str(), 1);
    ASSERT_TRUE(mkdirAll(h.path() + "/.config", 0755).has_value());
    // The file can take the name ".config" only once the folder is gone. For ".config/autostart"
    // the parent has to stay.
    if (std::string(blocker) == ".config") ::rmdir((h / ".config").c_str());
    ASSERT_TRUE(writeFile(h / blocker, "a file, not a folder", 0644).has_value());
    auto r = setAutostart(true);
    ASSERT_FALSE(r.has_value());
    // The message must name the path that is in the way, not just the entry that could not be
    // written.
    EXPECT_NE(r.error().find(h / blocker), std::string::npos) << r.error();
    EXPECT_FALSE(autostartEnabled());
    EXPECT_EQ(test::slurp(h / blocker), "a file, not a folder");
  }
}

TEST_F(LaunchAgentHome, NoHomeMeansNoEntry) {
  ::unsetenv("HOME");
  // Without HOME the path is relative and would depend on the current folder. Switching on is
  // therefore refused, while switching off succeeds because there is nothing to remove.
  EXPECT_EQ(autostartPath(), ".config/autostart/com.quorvane.vantry-helper.desktop");
  EXPECT_FALSE(autostartEnabled());
  EXPECT_FALSE(setAutostart(true).has_value());
  EXPECT_TRUE(setAutostart(false).has_value());
  // An absolute XDG_CONFIG_HOME is a known place even without HOME.
  test::EnvVar xdg("XDG_CONFIG_HOME", (home / "xdg").c_str());
  ASSERT_TRUE(setAutostart(true).has_value());
  EXPECT_TRUE(autostartEnabled());
  EXPECT_EQ(test::slurp(home / "xdg/autostart/com.quorvane.vantry-helper.desktop"), autostartEntry(selfPath()));
}

}  // namespace
}  // namespace vh
