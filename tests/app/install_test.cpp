// "--install" and "--uninstall" as a user runs them, against a temporary home.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "instance/client.hpp"
#include "instance/state.hpp"
#include "autostart/autostart.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

const std::string kProductOrigin = "chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/";

class Install : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QVVH_CONFIG_DIR", (dir / "cfg").c_str(), 1); }
  void TearDown() override {
    if (auto st = aliveState()) ::kill(static_cast<pid_t>((*st)->pid), SIGTERM);
    unsetenv("QVVH_CONFIG_DIR");
  }
  test::RunResult run(std::vector<std::string> args, test::EnvChanges extra = {}) {
    args.insert(args.begin(), VH_BINARY);
    test::EnvChanges env = {{"HOME", home()}, {"QVVH_CONFIG_DIR", dir / "cfg"}, {"XDG_CONFIG_HOME", std::nullopt},
                            {"QVVH_EXTRA_EXTENSION_IDS", std::nullopt}};
    for (auto& [k, v] : extra) env[k] = v;
    return test::run(args, env, "", 30s);
  }
  std::string home() const { return dir / "home"; }
  std::string config() const { return home() + "/.config"; }
  std::string manifest(const std::string& browser) const {
    return config() + "/" + browser + "/NativeMessagingHosts/com.quorvane.vantry_helper.json";
  }
  std::string entry() const { return config() + "/autostart/com.quorvane.vantry-helper.desktop"; }
  static bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  std::optional<State> waitAlive() {
    std::optional<State> st;
    test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms);
    return st;
  }
  test::TempDir dir;
};

TEST_F(Install, InstallReinstallUninstall) {
  ASSERT_TRUE(mkdirAll(config() + "/BraveSoftware/Brave-Browser", 0755));
  auto r = run({"--install"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: Quorvane Vantry Helper v1.0.1\n");
  EXPECT_EQ(r.err, "");

  char real[PATH_MAX];
  ASSERT_TRUE(realpath(VH_BINARY, real));
  const char* registered[] = {"google-chrome", "chromium", "BraveSoftware/Brave-Browser"};
  for (const char* b : registered) {
    ASSERT_TRUE(exists(manifest(b))) << b;
    Json m = Json::parse(test::slurp(manifest(b)));
    EXPECT_EQ(m["path"], real);
    EXPECT_EQ(m["allowed_origins"], Json::array({kProductOrigin}));
    EXPECT_EQ(m["name"], "com.quorvane.vantry_helper");
    EXPECT_EQ(m["type"], "stdio");
    EXPECT_EQ(statOf(manifest(b)).st_mode & 07777, 0644u);
  }
  for (const char* b : {"vivaldi", "microsoft-edge", "google-chrome-beta", "google-chrome-unstable"})
    EXPECT_FALSE(exists(manifest(b))) << b;
  EXPECT_FALSE(exists(home() + "/Library"));
  EXPECT_EQ(test::slurp(entry()), desktopEntry(real));
  EXPECT_EQ(statOf(entry()).st_mode & 07777, 0644u);
  auto first = waitAlive();
  ASSERT_TRUE(first);

  // The same install again: the helper restarts, the files that need no change are left alone.
  std::vector<struct stat> before;
  for (const char* b : registered) before.push_back(statOf(manifest(b)));
  before.push_back(statOf(entry()));
  r = run({"--install"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<struct stat> after;
  for (const char* b : registered) after.push_back(statOf(manifest(b)));
  after.push_back(statOf(entry()));
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].st_ino, before[i].st_ino) << i;
    EXPECT_EQ(after[i].st_mtim.tv_sec, before[i].st_mtim.tv_sec) << i;
    EXPECT_EQ(after[i].st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << i;
  }
  auto second = waitAlive();
  ASSERT_TRUE(second);
  EXPECT_NE(second->pid, first->pid);

  // A manifest that differs (an older program path) is replaced, not rewritten in place.
  ASSERT_TRUE(writeFile(manifest("chromium"), "{}", 0644));
  r = run({"--install", "--no-autostart"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Json::parse(test::slurp(manifest("chromium")))["path"], real);
  EXPECT_NE(statOf(manifest("chromium")).st_ino, after[1].st_ino);
  EXPECT_EQ(statOf(manifest("google-chrome")).st_ino, after[0].st_ino);
  EXPECT_FALSE(exists(entry()));
  EXPECT_TRUE(waitAlive());

  r = run({"--uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "uninstalled: Quorvane Vantry Helper\n");
  for (const char* b : registered) {
    EXPECT_FALSE(exists(manifest(b))) << b;
    EXPECT_TRUE(exists(config() + "/" + b + "/NativeMessagingHosts"));
  }
  EXPECT_FALSE(exists(entry()));
  EXPECT_FALSE(exists(dir / "cfg/state.json"));
  EXPECT_FALSE(aliveState());
  EXPECT_TRUE(exists(dir / "cfg/local-access-key"));  // the rest of the folder stays

  r = run({"--uninstall"});  // nothing installed: still fine
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "uninstalled: Quorvane Vantry Helper\n");
}

TEST_F(Install, ExtraExtensionIDsReachTheManifestsAndBadOnesAreRefused) {
  const std::string dev1(32, 'a'), dev2 = "abcdefghijklmnopabcdefghijklmnop";
  auto r = run({"--install", "--no-autostart"},
               {{"QVVH_EXTRA_EXTENSION_IDS", dev1 + ", not-an-id ," + dev2 + ",ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: Quorvane Vantry Helper v1.0.1\n");
  EXPECT_EQ(r.err,
            "QVVH_EXTRA_EXTENSION_IDS: ignored \"not-an-id\": an extension ID is 32 letters from a to p\n"
            "QVVH_EXTRA_EXTENSION_IDS: ignored \"ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP\": an extension ID is 32 letters "
            "from a to p\n");
  for (const char* b : {"google-chrome", "chromium"}) {
    Json m = Json::parse(test::slurp(manifest(b)));
    EXPECT_EQ(m["allowed_origins"], Json::array({kProductOrigin, "chrome-extension://" + dev1 + "/",
                                                 "chrome-extension://" + dev2 + "/"}))
        << b;
  }
  EXPECT_FALSE(exists(entry()));
  EXPECT_TRUE(waitAlive());
}

TEST_F(Install, ManifestFolderFailureIsReportedAndStartsNothing) {
  ASSERT_TRUE(mkdirAll(config(), 0755));
  ASSERT_TRUE(writeFile(config() + "/google-chrome", "not a folder", 0644));
  auto r = run({"--install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("install failed: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("google-chrome"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_EQ(test::slurp(config() + "/google-chrome"), "not a folder");
  EXPECT_TRUE(exists(manifest("chromium")));  // the other browsers are still registered
  EXPECT_FALSE(exists(entry()));
  EXPECT_FALSE(exists(dir / "cfg/state.json"));
}

TEST_F(Install, AutostartFolderThatIsAFileFailsTheInstallAndStartsNothing) {
  ASSERT_TRUE(mkdirAll(config(), 0755));
  ASSERT_TRUE(writeFile(config() + "/autostart", "not a folder", 0644));
  auto r = run({"--install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("install failed: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(config() + "/autostart/"), std::string::npos) << r.err;
  EXPECT_EQ(test::slurp(config() + "/autostart"), "not a folder");
  for (const char* b : {"google-chrome", "chromium"}) EXPECT_TRUE(exists(manifest(b))) << b;
  EXPECT_FALSE(exists(dir / "cfg/state.json"));
  EXPECT_FALSE(aliveState());
}

}  // namespace
}  // namespace vh
