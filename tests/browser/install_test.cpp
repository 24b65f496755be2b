#include "browser/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "browser/nativehost.hpp"
#include "common/files.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

TEST(Manifest, ExactBytes) {
  EXPECT_EQ(nmManifest("/Applications/Vantry & Co/<helper>"),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/\"\n"
            "  ],\n"
            "  \"description\": \"Quorvane Vantry Helper\",\n"
            "  \"name\": \"com.quorvane.vantry_helper\",\n"
            "  \"path\": \"/Applications/Vantry \\u0026 Co/\\u003chelper\\u003e\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
}

// The list is written in the order given, without sorting: the product's ID stays in front
// although the one made of a's would sort before it.
TEST(Manifest, ExtraIDsFollowTheProductsInOrder) {
  EXPECT_EQ(nmManifest("/p", {kExtensionID, std::string(32, 'a')}),
            "{\n"
            "  \"allowed_origins\": [\n"
            "    \"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/\",\n"
            "    \"chrome-extension://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/\"\n"
            "  ],\n"
            "  \"description\": \"Quorvane Vantry Helper\",\n"
            "  \"name\": \"com.quorvane.vantry_helper\",\n"
            "  \"path\": \"/p\",\n"
            "  \"type\": \"stdio\"\n"
            "}\n");
  test::EnvVar extra("QVVH_EXTRA_EXTENSION_IDS", std::string(32, 'a').c_str());
  // With one argument the ID list is built from the environment at the time of the call, so the
  // same call gives another result once the variable is gone.
  EXPECT_EQ(nmManifest("/p"), nmManifest("/p", {kExtensionID, std::string(32, 'a')}));
  test::EnvVar none("QVVH_EXTRA_EXTENSION_IDS", nullptr);
  EXPECT_EQ(nmManifest("/p"), nmManifest("/p", {kExtensionID}));
}

TEST(Manifest, LinuxFoldersUnderTheUsersConfig) {
  test::TempDir dir;
  test::EnvVar home("HOME", dir.path().c_str());
  test::EnvVar xdg("XDG_CONFIG_HOME", nullptr);
  ASSERT_TRUE(mkdirAll(dir / ".config/vivaldi", 0755));
  ASSERT_TRUE(writeFile(dir / ".config/microsoft-edge", "a file", 0644));
  // The first two folders are listed although nothing was created for them. The third is there
  // because its parent exists as a folder, and the name taken by a plain file is left out.
  EXPECT_EQ(nmDirs(), (std::vector<std::string>{dir / ".config/google-chrome/NativeMessagingHosts",
                                                dir / ".config/chromium/NativeMessagingHosts",
                                                dir / ".config/vivaldi/NativeMessagingHosts"}));
}

// The first list is taken unconditionally and the second only where the folder exists under the
// base. Of the four optional names one is missing and one is a file, which leaves two. The result
// keeps the order of both lists, the unconditional one first.
TEST(Manifest, DirectoriesAlwaysAndWhenPresentAsDirectory) {
  test::TempDir dir;
  std::string base = dir.path();
  ASSERT_TRUE(mkdirAll(base + "/Vivaldi", 0755));
  ASSERT_TRUE(mkdirAll(base + "/Google/Chrome Beta", 0755));
  ASSERT_TRUE(mkdirAll(base + "/BraveSoftware", 0755));
  ASSERT_TRUE(writeFile(base + "/BraveSoftware/Brave-Browser", "a file, not a browser", 0644));
  auto dirs = browserDirs(base, {"Google/Chrome", "Microsoft Edge"},
                          {"Google/Chrome Beta", "Chromium", "BraveSoftware/Brave-Browser", "Vivaldi"});
  std::vector<std::string> want = {base + "/Google/Chrome/NativeMessagingHosts",
                                   base + "/Microsoft Edge/NativeMessagingHosts",
                                   base + "/Google/Chrome Beta/NativeMessagingHosts",
                                   base + "/Vivaldi/NativeMessagingHosts"};
  EXPECT_EQ(dirs, want);
}

TEST(Manifest, WriteGoesOnPastAFailingDirectoryAndReportsTheFirstError) {
  test::TempDir dir;
  // A plain file as parent makes creating the folder fail for every user, root included, which
  // permission bits would not.
  ASSERT_TRUE(writeFile(dir / "blocker", "", 0644));
  // The failing folder sits in the middle, so the files in "a" and "c" show that the work before
  // it is kept and the work after it is still done.
  std::vector<std::string> dirs = {dir / "a/NativeMessagingHosts", dir / "blocker/NativeMessagingHosts",
                                   dir / "c/NativeMessagingHosts"};
  auto r = writeHostManifests(dirs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("blocker"), std::string::npos) << r.error();
  for (const auto& d : {dirs[0], dirs[2]}) {
    std::string file = d + "/com.quorvane.vantry_helper.json";
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    Json m = Json::parse(test::slurp(file));
    EXPECT_EQ(m["allowed_origins"], Json::array({"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/"}));
    // The manifest has to hold an absolute path, as the browser does not look the program up
    // relative to a folder of ours.
    EXPECT_EQ(m["path"].get<std::string>().front(), '/');
  }
  removeHostManifests(dirs);
  removeHostManifests(dirs);  // nothing left: still fine
  struct stat st {};
  EXPECT_NE(stat((dirs[0] + "/com.quorvane.vantry_helper.json").c_str(), &st), 0);
  EXPECT_EQ(stat(dirs[0].c_str(), &st), 0);  // directories stay
}

// Uses lstat, so a symbolic link put in place of a file would be seen as the link itself. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value; after a
// failure the caller gets a zeroed struct.
struct stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(Manifest, RewriteLeavesEqualFilesAloneAndReplacesOthersWhole) {
  test::TempDir dir;
  std::vector<std::string> dirs = {dir / "a/NativeMessagingHosts", dir / "b/NativeMessagingHosts"};
  ASSERT_TRUE(writeHostManifests(dirs));
  std::string fa = dirs[0] + "/com.quorvane.vantry_helper.json", fb = dirs[1] + "/com.quorvane.vantry_helper.json";
  struct stat a0 = statOf(fa), b0 = statOf(fb);

  // b holds an older manifest, also reachable under a second name: the new one must not be
  // written into that file, only put in its place.
  ASSERT_TRUE(::unlink(fb.c_str()) == 0);
  ASSERT_TRUE(writeFile(fb, "old", 0644));
  // Both names now share one inode. Writing into fb would change the text under "old-link" too,
  // while a new file moved into place leaves "old" readable there.
  ASSERT_EQ(::link(fb.c_str(), (dir / "old-link").c_str()), 0);
  ASSERT_TRUE(writeHostManifests(dirs));
  struct stat a1 = statOf(fa), b1 = statOf(fb);
  // Same inode and same time to the nanosecond: the file was neither replaced nor written again.
  EXPECT_EQ(a1.st_ino, a0.st_ino);
  EXPECT_EQ(a1.st_mtim.tv_sec, a0.st_mtim.tv_sec);
  EXPECT_EQ(a1.st_mtim.tv_nsec, a0.st_mtim.tv_nsec);
  EXPECT_EQ(test::slurp(fb), test::slurp(fa));
  EXPECT_EQ(test::slurp(dir / "old-link"), "old");
  EXPECT_EQ(b1.st_mode & 07777, 0644u);
  (void)b0;

  // Same bytes under a wrong mode are put right.
  ASSERT_EQ(::chmod(fa.c_str(), 0600), 0);
  ASSERT_TRUE(writeHostManifests(dirs));
  EXPECT_EQ(statOf(fa).st_mode & 07777, 0644u);
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Folders that exist but take no manifest: the error names the manifest's path, and nothing new
// is left in the folder.
TEST(Manifest, FolderThatCannotTakeAFileIsReportedAndLeavesNothing) {
  test::TempDir tmp;
  struct Case {
    std::string name;
    std::string dir;
  };
  std::vector<Case> cases;
  // A folder already in the manifest's place: no file replaces it, on any system, even as root.
  ASSERT_TRUE(mkdirAll(tmp / "taken/com.quorvane.vantry_helper.json", 0755));
  cases.push_back({"a folder in the manifest's place", tmp / "taken"});
  // Root writes into any folder whatever its mode.
  if (::geteuid() != 0) {
    ASSERT_TRUE(mkdirAll(tmp / "read-only", 0555));
    cases.push_back({"a read-only folder", tmp / "read-only"});
  }
#ifdef __linux__
  // Exists but takes no new files, not even from root.
  cases.push_back({"/proc/self/fdinfo", "/proc/self/fdinfo"});
#endif
  for (const auto& c : cases) {
    const bool ours = c.dir.starts_with(tmp.path());
    const auto before = ours ? entriesOf(c.dir) : std::vector<std::string>{};
    auto r = writeHostManifests({c.dir});
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.dir + "/com.quorvane.vantry_helper.json"), std::string::npos)
        << c.name << ": " << r.error();
    if (ours) {
      EXPECT_EQ(entriesOf(c.dir), before) << c.name;
    }
  }
}

}  // namespace
}  // namespace vh
