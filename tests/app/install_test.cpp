// "--install" and "--uninstall" as a user runs them, against a temporary home.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "instance/client.hpp"
#include "instance/helperlock.hpp"
#include "instance/state.hpp"
#include "autostart/autostart.hpp"
#include "support/fakecontrol.hpp"
#include "support/proc.hpp"
#include "support/procscan.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

const std::string kProductOrigin = "chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/";

class Install : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QVVH_CONFIG_DIR", (dir / "cfg").c_str(), 1); }
  void TearDown() override {
    if (auto st = aliveState()) ::kill(static_cast<pid_t>((*st)->pid), SIGTERM);
    for (pid_t pid : test::helpersOf(dir / "cfg")) ::kill(pid, SIGTERM);  // started by this test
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
  test::EnvChanges envs() const {
    return {{"HOME", home()}, {"QVVH_CONFIG_DIR", dir / "cfg"}, {"XDG_CONFIG_HOME", std::nullopt},
            {"QVVH_EXTRA_EXTENSION_IDS", std::nullopt}};
  }
  std::string state() const { return dir / "cfg/state.json"; }
  static bool gone(pid_t pid) {
    return test::waitFor([&] { return test::processEnded(pid); }, 3s);
  }
  // What a helper of this folder holds, which must be nothing once none should run: processes
  // (whatever their state file says), the lock, and a listener on the preferred port. The port is
  // shared with tests running beside this one; only a holder of ours would count.
  void expectNothingRunning(const std::vector<pid_t>& seen) {
    EXPECT_FALSE(exists(state()));
    EXPECT_FALSE(helperLockHolder());
    for (pid_t pid : seen) EXPECT_TRUE(gone(pid)) << pid;
    if (!test::canScanProcesses()) return;
    EXPECT_EQ(test::helpersOf(dir / "cfg"), std::vector<pid_t>{});
    for (pid_t pid : test::listenersOn(17890))
      EXPECT_EQ(std::find(seen.begin(), seen.end(), pid), seen.end()) << "17890 still held by " << pid;
  }
  test::TempDir dir;
};

// A socket of this test that listens on 127.0.0.1:17890, taken once it is free; -1 when another
// program kept it (then it is held all the same). A helper that starts meanwhile spends 700 ms on
// the other port's holder before it goes on: a helper that is starting, found by its lock alone.
int holdPreferredPort() { return test::holdLoopbackPort(17890, 20s); }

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


// Package and support scripts run these back to back: each --install returns with its helper
// answering, and each --uninstall leaves no helper behind, not even one that has just started.
TEST_F(Install, TwentyInstallUninstallPairsLeaveNothingRunning) {
  std::vector<pid_t> seen;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("pair " + std::to_string(i));
    auto r = run({"--install"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto st = aliveState();  // at once: no waiting here
    ASSERT_TRUE(st) << "--install returned before its helper answered";
    seen.push_back(static_cast<pid_t>(st->state().pid));
    r = run({"--uninstall"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(state()));
    EXPECT_FALSE(helperLockHolder());
  }
  expectNothingRunning(seen);
  EXPECT_EQ(run({"--status"}).status, 3);
}

TEST_F(Install, TwentyInstallsLeaveOneHelper) {
  std::vector<pid_t> seen;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("install " + std::to_string(i));
    auto r = run({"--install", "--no-autostart"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto st = aliveState();
    ASSERT_TRUE(st);
    const auto pid = static_cast<pid_t>(st->state().pid);
    if (!seen.empty()) {
      EXPECT_NE(pid, seen.back());
      EXPECT_TRUE(gone(seen.back())) << "the helper before it still runs";
    }
    seen.push_back(pid);
    auto holder = helperLockHolder();
    ASSERT_TRUE(holder);
    EXPECT_EQ(holder->pid, pid);
  }
  if (test::canScanProcesses()) {
    EXPECT_EQ(test::helpersOf(dir / "cfg"), std::vector<pid_t>{seen.back()});
  }
  EXPECT_EQ(run({"--status"}).status, 0);
  EXPECT_EQ(run({"--uninstall"}).status, 0);
  expectNothingRunning(seen);
}

// A helper that no state file names: one still starting, and one whose state file went missing
// (what an uninstall that raced a start left before). Each command that stops helpers finds it by
// its lock and ends it in order; --install then has its own helper serve, and only that one.
TEST_F(Install, CommandsStopAHelperThatNoStateFileNames) {
  int port = holdPreferredPort();
  struct Close {
    int& fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } closePort{port};
  struct Setup {
    std::string name;
    // Makes the helper h what the setup names; false when the moment was missed (try again).
    std::function<bool(test::Child&)> make;
  } setups[] = {
      {"starting",
       [&](test::Child& h) {
         // It holds the lock before it listens, and spends 700 ms on the port's holder; a helper
         // of a test beside this one may have let go of the port just then.
         EXPECT_TRUE(test::waitFor([&] { auto l = helperLockHolder(); return l && l->pid == h.pid(); }, 5s));
         return !exists(state());
       }},
      {"serving, its state file gone",
       [&](test::Child& h) {
         EXPECT_TRUE(test::waitFor([&] { auto st = aliveState(); return st && st->state().pid == h.pid(); }, 10s));
         EXPECT_EQ(::unlink(state().c_str()), 0);
         EXPECT_EQ(run({"--status"}).status, 3);  // invisible to the state file's readers
         return true;
       }},
  };
  const std::vector<std::string> commands[] = {{"--uninstall"}, {"--quit"}, {"--install"}};
  for (const auto& setup : setups)
    for (const auto& command : commands) {
      SCOPED_TRACE(setup.name + ", then " + command[0]);
      size_t logBefore = 0;
      test::Child hidden;
      for (int attempt = 0;; ++attempt) {
        logBefore = test::slurp(dir / "cfg/helper.log").size();
        hidden = test::Child({VH_BINARY, "--background"}, envs());
        if (setup.make(hidden)) break;
        ASSERT_LT(attempt, 4) << "never caught in that state";
        EXPECT_EQ(hidden.stop(SIGTERM), 0);
        if (port < 0) port = holdPreferredPort();
      }
      if (HasFailure()) return;
      auto r = run(command);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(hidden.wait(3s), 0) << "not stopped, or not in order";
      const std::string log = test::slurp(dir / "cfg/helper.log").substr(logBefore);
      if (setup.name == "starting") {
        // It never served: its one line says it stopped (a new helper's lines may follow).
        EXPECT_TRUE(std::regex_search(log, std::regex(R"(^\S+ \S+ stopped\n)"))) << log;
        EXPECT_EQ(log.find(" started ") != std::string::npos, command[0] == "--install") << log;
      }
      if (command[0] != "--install") {
        expectNothingRunning({hidden.pid()});
        continue;
      }
      auto st = aliveState();
      ASSERT_TRUE(st);
      EXPECT_NE(st->state().pid, hidden.pid());
      if (test::canScanProcesses()) {
        EXPECT_EQ(test::helpersOf(dir / "cfg"), std::vector<pid_t>{static_cast<pid_t>(st->state().pid)});
      }
      EXPECT_EQ(run({"--uninstall"}).status, 0);
      expectNothingRunning({hidden.pid(), static_cast<pid_t>(st->state().pid)});
    }
}

// A helper started at any moment around an uninstall: either the uninstall finds it and it ends
// in order, leaving nothing, or it started after the uninstall looked and serves as any helper
// does, found through its state file. Never one that nothing names.
TEST_F(Install, UninstallBesideAHelperStartedAtAnyMoment) {
  for (int delayMs : {0, 1, 3, 10, 30, 60, 100, 200, 400}) {
    SCOPED_TRACE("started " + std::to_string(delayMs) + " ms before");
    test::Child helper({VH_BINARY, "--background"}, envs());
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    auto r = run({"--uninstall"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (auto status = helper.wait(1s)) {
      EXPECT_EQ(*status, 0);
    } else {
      std::optional<State> st;
      ASSERT_TRUE(test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s));
      EXPECT_EQ(st->pid, helper.pid());
      EXPECT_EQ(run({"--quit"}).status, 0);
      EXPECT_EQ(helper.wait(3s), 0);
    }
    expectNothingRunning({helper.pid()});
  }
}

// A helper that does not come up fails the install with what went wrong and where its log is, and
// is not left starting. A lock held by a program that is no helper keeps it from ever serving.
TEST_F(Install, AHelperThatDoesNotStartFailsTheInstallAndIsNotLeftRunning) {
  const std::string log = dir / "cfg/helper.log";
  ASSERT_TRUE(mkdirAll(dir / "cfg/local-access-key", 0700));  // no key can be made
  auto r = run({"--install"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "install failed: helper did not start: the helper exited with status 1 (its log: " + log + ")\n");
  EXPECT_NE(test::slurp(log).find("cannot create local access key: "), std::string::npos);
  expectNothingRunning({});
  ASSERT_EQ(::rmdir((dir / "cfg/local-access-key").c_str()), 0);

  if (!test::kSystemTellsProgram) GTEST_SKIP() << "the system does not tell which program a process runs";
  test::LockHolderChild squatter(dir / "cfg/" + kHelperLockFile);
  ASSERT_TRUE(squatter.holding());
  const auto t0 = std::chrono::steady_clock::now();
  r = run({"--install"});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 8s);  // the whole start wait
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err == "install failed: helper did not start: the helper did not answer within 8 s (its log: " + log + ")\n" ||
              r.err.starts_with("install failed: helper did not start: the helper exited with status 1"))
      << r.err;
  if (test::canScanProcesses()) {
    EXPECT_EQ(test::helpersOf(dir / "cfg"), std::vector<pid_t>{});
  }
  EXPECT_NE(::kill(squatter.pid(), 0), -1) << "a process of another program was signalled";

  // What holds the lock is not this program's: uninstall does not signal it, and says so.
  r = run({"--uninstall"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "uninstalled: Quorvane Vantry Helper\n");
  EXPECT_EQ(r.err, "uninstall: a helper (process " + std::to_string(squatter.pid()) +
                       ") did not stop; the state file is kept\n");
}

}  // namespace
}  // namespace vh
