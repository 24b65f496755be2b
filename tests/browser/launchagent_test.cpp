// Start on login: the property list's bytes, where it goes, switching it on and off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "app/platform.hpp"
#include "browser/launchagent.hpp"
#include "common/files.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

// Ampersands and angles are replaced in one pass, without regard to entities already present:
// "&amp;" becomes "&amp;amp;", so a reader gets back exactly the text that went in. Quotes and
// bytes above ASCII need no change in element text.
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

// Fixes every byte, including the order of the keys. The program path is escaped on its way in,
// and "--background" follows as an argument of its own, so spaces in the path need no quoting.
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

// HOME pointed at a fresh folder for the test's length.
class LaunchAgentHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stored as a copy before setenv may invalidate the pointer. If HOME is unset, saved_ stays
    // empty and TearDown unsets it again.
    if (const char* h = std::getenv("HOME")) saved_ = h;
    ::setenv("HOME", home.path().c_str(), 1);
    // The folder modes checked below are subject to the mask, so it is fixed at 022 and the old
    // value kept.
    oldMask_ = ::umask(022);
  }
  // HOME and the mask belong to the whole process, so they are put back even when a test stops at
  // a failed ASSERT.
  void TearDown() override {
    ::umask(oldMask_);
    if (saved_) ::setenv("HOME", saved_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // A path that cannot be examined gives 0, which never equals the modes expected here.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  test::TempDir home;

 private:
  std::optional<std::string> saved_;
  mode_t oldMask_ = 0;
};

// HOME is read at each call, and a slash at its end does not lead to a double slash.
TEST_F(LaunchAgentHome, PathIsUnderTheHomeFromTheEnvironment) {
  EXPECT_EQ(launchAgentPath(), home.path() + "/Library/LaunchAgents/com.quorvane.vantry-helper.plist");
  ::setenv("HOME", (home.path() + "/").c_str(), 1);
  EXPECT_EQ(launchAgentPath(), home.path() + "/Library/LaunchAgents/com.quorvane.vantry-helper.plist");
}

// Each step builds on the files left by the one before, from nothing at all, through on and on
// again, back to off.
TEST_F(LaunchAgentHome, OnOffAndBackAgain) {
  const std::string path = launchAgentPath();
  EXPECT_FALSE(autostartEnabled());
  // Off when already off is no error.
  EXPECT_TRUE(setAutostart(false).has_value());

  ASSERT_TRUE(setAutostart(true).has_value());
  EXPECT_TRUE(autostartEnabled());
  EXPECT_EQ(test::slurp(path), launchAgentPlist(selfPath()));
  EXPECT_EQ(modeOf(path), 0644u);
  // Neither folder exists in the fresh home, so switching on has to create both levels, and with
  // 0755.
  EXPECT_EQ(modeOf(home / "Library"), 0755u);
  EXPECT_EQ(modeOf(home / "Library/LaunchAgents"), 0755u);

  // On when already on rewrites the file with the current program.
  ASSERT_TRUE(writeFile(path, "stale", 0600).has_value());
  ASSERT_TRUE(setAutostart(true).has_value());
  EXPECT_EQ(test::slurp(path), launchAgentPlist(selfPath()));

  ASSERT_TRUE(setAutostart(false).has_value());
  EXPECT_FALSE(autostartEnabled());
  // Asks the file system directly, so the result does not rest on autostartEnabled alone.
  EXPECT_EQ(::access(path.c_str(), F_OK), -1);
  EXPECT_TRUE(setAutostart(false).has_value());
}

// Only existence counts for being on, so a folder under the property list's name is enough. It
// then serves to make removal fail, which an ordinary file would not do.
TEST_F(LaunchAgentHome, AnythingAtThePathCountsAsOn) {
  const std::string path = launchAgentPath();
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
  // After the failed removal the state must still read as on, since the folder is still there.
  EXPECT_TRUE(autostartEnabled());
  // Nor can the property list be written over it.
  EXPECT_FALSE(setAutostart(true).has_value());
}

TEST_F(LaunchAgentHome, UnwritableFolderIsAnError) {
  // A file named "Library" keeps the folders below it from being created, whatever rights the user
  // has.
  ASSERT_TRUE(writeFile(home / "Library", "a file, not a folder", 0644).has_value());
  auto r = setAutostart(true);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_FALSE(autostartEnabled());
}

TEST_F(LaunchAgentHome, NoHomeMeansNoPropertyList) {
  ::unsetenv("HOME");
  // The path turns relative without HOME. Switching on is refused instead of writing below
  // whatever folder is current, and switching off finds nothing to do.
  EXPECT_EQ(launchAgentPath(), "Library/LaunchAgents/com.quorvane.vantry-helper.plist");
  EXPECT_FALSE(autostartEnabled());
  EXPECT_FALSE(setAutostart(true).has_value());
  EXPECT_TRUE(setAutostart(false).has_value());
}

}  // namespace
}  // namespace vh
