// "--install" and "--uninstall" as a user runs them, against a temporary home.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "app/client.hpp"
#include "app/state.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

class Install : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QVVH_CONFIG_DIR", (dir / "cfg").c_str(), 1); }
  void TearDown() override {
    if (auto st = aliveState()) ::kill(static_cast<pid_t>(st->PID), SIGTERM);
    unsetenv("QVVH_CONFIG_DIR");
  }
  test::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), VH_BINARY);
    return test::run(args, {{"HOME", home()}, {"QVVH_CONFIG_DIR", dir / "cfg"}}, "", 30s);
  }
  std::string home() const { return dir / "home"; }
  std::string support() const { return home() + "/Library/Application Support"; }
  std::string manifest(const std::string& browser) const {
    return support() + "/" + browser + "/NativeMessagingHosts/com.quorvane.vantry_helper.json";
  }
  std::string plist() const { return home() + "/Library/LaunchAgents/com.quorvane.vantry-helper.plist"; }
  bool exists(const std::string& p) const { return access(p.c_str(), F_OK) == 0; }
  std::optional<State> waitAlive() {
    std::optional<State> st;
    test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms);
    return st;
  }
  test::TempDir dir;
};

TEST_F(Install, InstallReinstallUninstall) {
  ASSERT_TRUE(mkdirAll(support() + "/BraveSoftware/Brave-Browser", 0755));
  auto r = run({"--install"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed: Quorvane Vantry Helper v1.0.1\n");

  char real[PATH_MAX];
  ASSERT_TRUE(realpath(VH_BINARY, real));
  for (const char* b : {"Google/Chrome", "Microsoft Edge", "BraveSoftware/Brave-Browser"}) {
    ASSERT_TRUE(exists(manifest(b))) << b;
    Json m = Json::parse(test::slurp(manifest(b)));
    EXPECT_EQ(m["path"], real);
    EXPECT_EQ(m["allowed_origins"], Json::array({"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/"}));
    EXPECT_EQ(m["name"], "com.quorvane.vantry_helper");
    EXPECT_EQ(m["type"], "stdio");
  }
  for (const char* b : {"Chromium", "Vivaldi", "Google/Chrome Beta"}) EXPECT_FALSE(exists(manifest(b))) << b;
  EXPECT_NE(test::slurp(plist()).find(std::string("<string>") + real + "</string><string>--background</string>"),
            std::string::npos);
  auto first = waitAlive();
  ASSERT_TRUE(first);

  // Again without start on login: the entry goes, the helper is restarted.
  r = run({"--install", "--no-autostart"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(exists(plist()));
  auto second = waitAlive();
  ASSERT_TRUE(second);
  EXPECT_NE(second->PID, first->PID);

  r = run({"--uninstall"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "uninstalled: Quorvane Vantry Helper\n");
  for (const char* b : {"Google/Chrome", "Microsoft Edge", "BraveSoftware/Brave-Browser"}) {
    EXPECT_FALSE(exists(manifest(b))) << b;
    EXPECT_TRUE(exists(support() + "/" + b + "/NativeMessagingHosts"));
  }
  EXPECT_FALSE(exists(plist()));
  EXPECT_FALSE(exists(dir / "cfg/state.json"));
  EXPECT_FALSE(aliveState());
  EXPECT_TRUE(exists(dir / "cfg/local-access-key"));  // the rest of the folder stays

  r = run({"--uninstall"});  // nothing installed: still fine
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "uninstalled: Quorvane Vantry Helper\n");
}

TEST_F(Install, FailureIsReportedAndStartsNothing) {
  ASSERT_TRUE(mkdirAll(support(), 0755));
  ASSERT_TRUE(writeFile(support() + "/Google", "not a folder", 0644));
  auto r = run({"--install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("install failed: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Google"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
  EXPECT_TRUE(exists(manifest("Microsoft Edge")));  // the other browsers are still registered
  EXPECT_FALSE(exists(plist()));
  EXPECT_FALSE(exists(dir / "cfg/state.json"));
}

}  // namespace
}  // namespace vh
