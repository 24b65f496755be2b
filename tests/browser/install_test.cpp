#include "browser/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  ASSERT_TRUE(writeFile(dir / "blocker", "", 0644));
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
    EXPECT_EQ(m["path"].get<std::string>().front(), '/');
  }
  removeHostManifests(dirs);
  removeHostManifests(dirs);  // nothing left: still fine
  struct stat st {};
  EXPECT_NE(stat((dirs[0] + "/com.quorvane.vantry_helper.json").c_str(), &st), 0);
  EXPECT_EQ(stat(dirs[0].c_str(), &st), 0);  // directories stay
}

}  // namespace
}  // namespace vh
