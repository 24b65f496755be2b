// The command line as a user meets it: the built program run as a process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include "common/files.hpp"
#include "instance/state.hpp"
#include "support/fakecontrol.hpp"
#include "support/proc.hpp"
#include "support/squatter.hpp"

namespace vh {
namespace {

const std::string kToken(64, 'f');

const char* kUsage =
    "Quorvane Vantry Helper v1.0.1\n"
    "\n"
    "  (no arguments)     start the helper (or open its status page if it already runs)\n"
    "  --background       start the helper without opening the status page\n"
    "  --install          register with Chrome/Edge (native messaging), enable start on login, start it\n"
    "  --install --no-autostart\n"
    "  --uninstall        stop the helper and remove its registration and start-on-login entry\n"
    "  --status           print whether the helper runs (no secrets)\n"
    "  --open             open the status page\n"
    "  --quit             stop a running helper\n"
    "  --version\n";

class CommandLine : public ::testing::Test {
 protected:
  test::RunResult run(std::vector<std::string> args, test::EnvChanges env = {}) {
    args.insert(args.begin(), VH_BINARY);
    env["HOME"] = dir / "home";
    env["QVVH_CONFIG_DIR"] = dir / "cfg";
    return test::run(args, env);
  }
  // PATH with a desktop opener first that does nothing and succeeds.
  std::string pathWithOpener() {
    EXPECT_TRUE(mkdirAll(dir / "bin", 0700));
    EXPECT_TRUE(writeFile(dir / "bin/xdg-open", "#!/bin/sh\nexit 0\n", 0700));
    const char* path = std::getenv("PATH");
    return dir / "bin" + ":" + (path ? path : "/usr/bin:/bin");
  }
  // A state file that names a live process of the program.
  void publish(int controlPort, const std::string& version) {
    setenv("QVVH_CONFIG_DIR", (dir / "cfg").c_str(), 1);
    ASSERT_TRUE(writeState(State{version, standIn.pid(), 23456, controlPort, kToken, std::string(32, '9'), 1}));
    unsetenv("QVVH_CONFIG_DIR");
  }
  test::TempDir dir;
  test::HelperStandIn standIn;
};

test::FakeAnswer helperLike(const test::SeenRequest& r) {
  if (r.path == "/api/prove") return test::proveAnswer(r, kToken);
  auto it = r.headers.find("x-qv-token");
  if (it == r.headers.end() || it->second != kToken) return {401, R"({"error":"unauthorized","ok":false})"};
  return {200, R"({"ok":true,"version":"1.0.1"})"};
}

TEST_F(CommandLine, VersionAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--version"}, "Quorvane Vantry Helper v1.0.1\n"},
      {{"-v"}, "Quorvane Vantry Helper v1.0.1\n"},
      {{"--status", "--version"}, "Quorvane Vantry Helper v1.0.1\n"},  // version test comes first
      {{"--help"}, kUsage},
      {{"junk", "-h"}, kUsage},
      {{"--install", "--help"}, kUsage},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CommandLine, StatusWhenNothingRuns) {
  auto r = run({"--status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "not running\n");

  test::FakeControl fake(helperLike);
  publish(fake.port(), "1.0.1");
  ASSERT_TRUE(writeFile(dir / "cfg/state.json", R"({"controlPort":0,"token":"x"})", 0600));
  r = run({"--status"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "not running\n");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(CommandLine, StatusOfARunningHelperShowsItsVersionAndNoSecrets) {
  test::FakeControl fake(helperLike);
  publish(fake.port(), "0.9.7");
  auto r = run({"--status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "running: v0.9.7, local proxy 127.0.0.1:23456 (HTTP + SOCKS5, extension-only access key)\n");
  EXPECT_EQ(r.out.find(kToken), std::string::npos);
}

TEST_F(CommandLine, StaleStateCountsAsNotRunning) {
  test::FakeControl other([](const test::SeenRequest&) { return test::FakeAnswer{401, "{}"}; });
  publish(other.port(), "1.0.1");  // the port now belongs to something that rejects our token
  EXPECT_EQ(run({"--status"}).status, 3);
  publish(test::freePort(), "1.0.1");  // nothing listens
  EXPECT_EQ(run({"--status"}).status, 3);
}

TEST_F(CommandLine, QuitAndOpen) {
  auto r = run({"--quit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");

  std::atomic<bool> quitting{false};
  test::FakeControl fake([&](const test::SeenRequest& q) {
    if (q.path == "/api/quit") quitting = true;
    return quitting ? test::FakeAnswer{401, "{}"} : helperLike(q);
  });
  publish(fake.port(), "1.0.1");

  r = run({"--open"}, {{"PATH", pathWithOpener()}});  // a helper answers: its page is opened, nothing
                                                       // printed, nothing else sent
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_EQ(fake.requests().size(), 1u);

  r = run({"--quit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  int quits = 0;
  for (auto& q : fake.requests())
    if (q.path == "/api/quit") {
      ++quits;
      EXPECT_EQ(q.body, "{}");
      EXPECT_EQ(q.headers["x-qv-token"], kToken);
    }
  EXPECT_EQ(quits, 1);
}

TEST_F(CommandLine, AStrangerOnTheControlPortIsToldNothing) {
  test::Child ended({"/bin/sh", "-c", "exit 0"});
  ASSERT_EQ(ended.wait(std::chrono::seconds(5)), 0);
  struct Case {
    std::string name;
    bool liveProcess;  // a live process of the program, where the state file's PID was reused
  } cases[] = {{"the helper's process gone", false}, {"a process of the program alive", true}};
  for (const auto& c : cases) {
    test::Squatter squatter;
    ASSERT_TRUE(squatter.listening());
    publish(squatter.port(), "1.0.1");
    if (!c.liveProcess) {
      setenv("QVVH_CONFIG_DIR", (dir / "cfg").c_str(), 1);
      ASSERT_TRUE(writeState(State{"1.0.1", ended.pid(), 23456, squatter.port(), kToken, std::string(32, '9'), 1}));
      unsetenv("QVVH_CONFIG_DIR");
    }
    auto r = run({"--status"});
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_EQ(r.out, "not running\n") << c.name;
    EXPECT_EQ(run({"--quit"}).status, 0) << c.name;
    auto seen = squatter.requests();
    if (!c.liveProcess)
      EXPECT_EQ(seen.size(), 0u) << c.name;  // not even asked
    else
      EXPECT_FALSE(seen.empty()) << c.name;
    for (const auto& q : seen) {
      EXPECT_EQ(q.path, "/api/prove") << c.name;
      EXPECT_FALSE(test::carries(q, kToken)) << c.name;
    }
  }
}

TEST_F(CommandLine, QuitEndsAnOlderHelperBySignalWithoutItsToken) {
  if (!test::kSystemTellsProgram) GTEST_SKIP() << "the system does not tell which program a process runs";
  // Older helpers knew no proof: the route is one more unknown path, refused without the token.
  test::FakeControl older([](const test::SeenRequest& q) {
    if (q.headers.count("x-qv-token") == 0) return test::FakeAnswer{401, R"({"error":"unauthorized","ok":false})"};
    return test::FakeAnswer{200, R"({"ok":true,"version":"1.0.0"})"};
  });
  publish(older.port(), "1.0.0");
  auto r = run({"--quit"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  auto status = standIn.child().wait(std::chrono::seconds(1));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);
  for (const auto& q : older.requests()) EXPECT_FALSE(test::carries(q, kToken)) << q.path;
  EXPECT_FALSE(older.requests().empty());
}

}  // namespace
}  // namespace vh
