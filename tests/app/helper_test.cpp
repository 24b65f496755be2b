// The helper process as a user runs it: started, found, asked to quit, signalled.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <regex>
#include <thread>

#include "instance/client.hpp"
#include "instance/helperlock.hpp"
#include "instance/state.hpp"
#include "support/fakecontrol.hpp"
#include "support/proc.hpp"
#include "support/squatter.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

class HelperProcess : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QVVH_CONFIG_DIR", cfg().c_str(), 1); }
  void TearDown() override {
    // Whatever a test left running is stopped by its process ID, read from the state file.
    for (pid_t pid : started)
      if (pid > 0) ::kill(pid, SIGTERM);
    unsetenv("QVVH_CONFIG_DIR");
  }
  std::string cfg() const { return dir / "cfg"; }
  test::EnvChanges envs() const { return {{"HOME", dir / "home"}, {"QVVH_CONFIG_DIR", cfg()}}; }
  test::Child start(std::vector<std::string> args) {
    args.insert(args.begin(), VH_BINARY);
    return test::Child(args, envs());
  }
  test::RunResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), VH_BINARY);
    return test::run(args, envs(), input, 30s);
  }
  // Waits until a helper answers through the state file.
  std::optional<State> waitAlive(std::chrono::milliseconds limit = 10s) {
    std::optional<State> st;
    test::waitFor([&] { return (st = aliveState()).has_value(); }, limit, 50ms);
    if (st) started.push_back(static_cast<pid_t>(st->pid));
    return st;
  }
  std::string log() const { return test::slurp(cfg() + "/helper.log"); }
  test::TempDir dir;
  std::vector<pid_t> started;
};

TEST_F(HelperProcess, StartsPublishesAndStopsInOrderOnSignal) {
  auto child = start({"--background"});
  auto st = waitAlive();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid, child.pid());
  EXPECT_EQ(st->version, "1.0.1");
  EXPECT_EQ(st->token.size(), 64u);
  EXPECT_EQ(st->uiKey.size(), 32u);
  EXPECT_NE(st->proxyPort, 0);
  EXPECT_GT(st->startedAt, 1700000000000);
  EXPECT_TRUE(test::waitForPort(static_cast<int>(st->proxyPort), 2s));

  struct stat sb {};
  ASSERT_EQ(stat((cfg() + "/local-access-key").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((cfg() + "/helper.log").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  std::regex started(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Quorvane Vantry Helper v1\.0\.1 started \(local proxy on 127\.0\.0\.1:(\d+)\)\n$)");
  std::smatch m;
  std::string text = log();
  ASSERT_TRUE(std::regex_match(text, m, started)) << text;
  EXPECT_EQ(m[1], std::to_string(st->proxyPort));

  auto r = run({"--status"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "running: v1.0.1, local proxy 127.0.0.1:" + std::to_string(st->proxyPort) +
                       " (HTTP + SOCKS5, extension-only access key)\n");

  // A second start while one runs steps back at once and touches nothing.
  std::string before = test::slurp(cfg() + "/state.json");
  auto second = run({"--background"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(test::slurp(cfg() + "/state.json"), before);

  auto status = child.stop(SIGTERM);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_NE(access((cfg() + "/state.json").c_str(), F_OK), 0);
  EXPECT_TRUE(std::regex_search(log(), std::regex(R"(\d{2}:\d{2}:\d{2} stopped\n$)"))) << log();
  EXPECT_EQ(run({"--status"}).status, 3);
}

TEST_F(HelperProcess, QuitLeavesAStateFileThatNamesAnotherHelper) {
  auto child = start({"--background"});
  auto st = waitAlive();
  ASSERT_TRUE(st);
  State other = *st;
  test::HelperStandIn later;  // as if a later helper had renamed its file over ours
  other.pid = later.pid();
  ASSERT_TRUE(writeState(other));
  // The token still matches, so the control API of the running helper answers the quit.
  EXPECT_EQ(run({"--quit"}).status, 0);
  auto status = child.wait(5s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  auto left = readState();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->pid, other.pid);
}

TEST_F(HelperProcess, StaleStateFromACrashIsReplaced) {
  ASSERT_TRUE(mkdirAll(cfg(), 0700));
  ASSERT_TRUE(writeState(State{"1.0.0", 999999, 1, test::freePort(), std::string(64, '0'), "k", 1}));
  auto child = start({"--background"});
  auto st = waitAlive();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->pid, child.pid());
  EXPECT_EQ(child.stop(SIGINT), 0);
}

TEST_F(HelperProcess, PreferredPortHeldByAnotherProgram) {
  // Hold 17890 ourselves. Helpers of tests running beside this one take it for a moment, and
  // one that quits between our try and our helper's start would hand it over; so wait until it
  // is ours. Only a holder that stays past the wait (a user's own helper) is taken as it is.
  int fd = test::holdLoopbackPort(17890, 20s);

  auto t0 = std::chrono::steady_clock::now();
  auto child = start({"--background"});
  auto st = waitAlive();
  ASSERT_TRUE(st);
  EXPECT_NE(st->proxyPort, 17890);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);  // it looked again for a helper first
  EXPECT_TRUE(test::waitForPort(static_cast<int>(st->proxyPort), 2s));
  EXPECT_EQ(child.stop(SIGTERM), 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(HelperProcess, LogRotatesOnlyAboveOneMebibyte) {
  struct Case {
    size_t size;
    bool rotated;
  } cases[] = {{1048576, false}, {1048577, true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(mkdirAll(cfg(), 0700));
    ::unlink((cfg() + "/helper.log.1").c_str());
    ASSERT_TRUE(writeFile(cfg() + "/helper.log", std::string(c.size - 1, 'x') + "\n", 0600));
    auto child = start({"--background"});
    ASSERT_TRUE(waitAlive());
    EXPECT_EQ(child.stop(SIGTERM), 0);
    struct stat sb {};
    ASSERT_EQ(stat((cfg() + "/helper.log").c_str(), &sb), 0);
    if (c.rotated) {
      ASSERT_EQ(stat((cfg() + "/helper.log.1").c_str(), &sb), 0);
      EXPECT_EQ(static_cast<size_t>(sb.st_size), c.size);
      EXPECT_EQ(log().substr(0, 1), "2");  // a new log that starts with a dated line
    } else {
      EXPECT_NE(access((cfg() + "/helper.log.1").c_str(), F_OK), 0);
      EXPECT_GT(static_cast<size_t>(sb.st_size), c.size);
      EXPECT_EQ(log().substr(c.size).find("Quorvane Vantry Helper v1.0.1 started"), 20u);
    }
  }
}

TEST_F(HelperProcess, StartupFailureLogsOneLineAndExitsOne) {
  // The key file's place is taken by a directory the key cannot be read from or written to.
  ASSERT_TRUE(mkdirAll(cfg() + "/local-access-key", 0700));
  auto r = run({"--background"});
  EXPECT_EQ(r.status, 1);
  std::string text = log();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(^\S+ \S+ cannot create local access key: .+\n$)"))) << text;
  // The same line on standard error, since a log may be out of reach.
  ASSERT_GT(text.size(), 20u);
  EXPECT_EQ(r.err, text.substr(20));
  EXPECT_NE(access((cfg() + "/state.json").c_str(), F_OK), 0);
}

TEST_F(HelperProcess, RolesThatStartAHelper) {
  // Arguments that match no option (or miss by a little) lead to the default role: a helper
  // with its page, which here opens nothing because no browser is installed.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"chrome-extension:/"}, {"-V"}, {"--status=1"}, {"--no-autostart"}, {"--open"}}) {
    auto child = start(args);
    auto st = waitAlive();
    ASSERT_TRUE(st) << args[0];
    EXPECT_EQ(st->pid, child.pid()) << args[0];
    EXPECT_EQ(run({"--quit"}).status, 0);
    EXPECT_EQ(child.wait(5s), 0) << args[0];
  }
}

TEST_F(HelperProcess, NativeHostStartsAHelperWhenNoneRuns) {
  std::string msg = R"({"cmd":"hello"})";
  std::string frame;
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((msg.size() >> (8 * i)) & 0xFF));
  frame += msg;
  auto r = run({"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/"}, frame);
  EXPECT_EQ(r.status, 0);
  auto st = waitAlive(1s);
  ASSERT_TRUE(st);
  ASSERT_GT(r.out.size(), 4u);
  Json reply = Json::parse(r.out.substr(4));
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["proxyPort"], st->proxyPort);
  EXPECT_EQ(reply["proxyAuth"]["username"], "qvvantry");
  EXPECT_EQ(reply["proxyAuth"]["password"], test::slurp(cfg() + "/local-access-key").substr(0, 48));
  EXPECT_EQ(run({"--quit"}).status, 0);
  EXPECT_TRUE(test::waitFor([&] { return !aliveState(); }, 5s));
}

// A helper killed outright leaves its state file; another account then takes its control port
// with a server that answers 200 to everything. Nothing secret may reach that server, and a
// new helper must serve instead of stepping back for it.
TEST_F(HelperProcess, AStrangerOnADeadHelpersPortGetsNothingAndANewHelperServes) {
  struct Case {
    std::string name;
    bool pidReused;  // the dead helper's PID now names a live process of the program
  } cases[] = {{"its process gone", false}, {"its process ID reused by the program", true}};
  const std::string login = "secret-upstream-password";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dead = start({"--background"});
    auto st = waitAlive();
    ASSERT_TRUE(st);
    ASSERT_EQ(dead.stop(SIGKILL), 128 + SIGKILL);
    test::Squatter squatter(static_cast<int>(st->controlPort));
    ASSERT_TRUE(squatter.listening()) << "the dead helper's port could not be taken";
    if (!squatter.foreign()) std::cerr << "[ note ] the stranger runs as this account (not root)\n";
    std::optional<test::HelperStandIn> reused;
    if (c.pidReused) {
      reused.emplace();
      State moved = *st;
      moved.pid = reused->pid();
      ASSERT_TRUE(writeState(moved));
    }

    EXPECT_EQ(run({"--status"}).status, 3);
    // The extension sets an upstream with a login: a new helper is started and takes it.
    const std::string msg = R"({"cmd":"set","upstream":{"type":"socks5","host":"proxy.example","port":1080,)"
                            R"("username":"someone","password":")" + login + R"("}})";
    std::string frame;
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((msg.size() >> (8 * i)) & 0xFF));
    auto r = run({"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/"}, frame + msg);
    EXPECT_EQ(r.status, 0);
    ASSERT_GT(r.out.size(), 4u);
    Json reply = Json::parse(r.out.substr(4));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["upstream"]["host"], "proxy.example") << reply.dump();
    auto fresh = waitAlive(1s);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->pid, st->pid);
    EXPECT_NE(fresh->controlPort, st->controlPort);

    // A helper started by hand while the stranger listens serves too: it does not step back.
    EXPECT_EQ(run({"--quit"}).status, 0);
    ASSERT_TRUE(writeState(*st));
    if (reused) {
      State moved = *st;
      moved.pid = reused->pid();
      ASSERT_TRUE(writeState(moved));
    }
    auto again = start({"--background"});
    auto serving = waitAlive(5s);
    ASSERT_TRUE(serving);
    EXPECT_EQ(serving->pid, again.pid());
    EXPECT_EQ(run({"--quit"}).status, 0);
    EXPECT_EQ(again.wait(5s), 0);

    auto seen = squatter.requests();
    if (!c.pidReused)
      EXPECT_EQ(seen.size(), 0u);  // the dead process told it all: not even asked
    else
      EXPECT_FALSE(seen.empty());  // asked, and it could not answer
    for (const auto& q : seen) {
      EXPECT_EQ(q.path, "/api/prove");
      EXPECT_FALSE(test::carries(q, st->token));
      EXPECT_FALSE(test::carries(q, login));
      EXPECT_FALSE(test::carries(q, "someone"));
    }
  }
}


// SIGTERM or SIGINT at any moment of start-up ends the helper in order: no state file and no lock
// are left, and a helper that got as far as serving says it stopped. Only a signal that
// comes before the program could hold it back (right after exec) ends it the system's way, when
// nothing has been made yet.
TEST_F(HelperProcess, ASignalWhileStartingEndsItInOrder) {
  for (int sig : {SIGTERM, SIGINT})
    for (int delayMs : {0, 2, 5, 10, 20, 40, 80, 160}) {
      SCOPED_TRACE(std::string(sig == SIGTERM ? "SIGTERM" : "SIGINT") + " after " + std::to_string(delayMs) + " ms");
      const size_t logBefore = log().size();
      auto child = start({"--background"});
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      ASSERT_EQ(::kill(child.pid(), sig), 0);
      auto status = child.wait(5s);
      ASSERT_TRUE(status) << "it did not end";
      EXPECT_TRUE(*status == 0 || *status == 128 + sig) << *status;
      EXPECT_NE(access((cfg() + "/state.json").c_str(), F_OK), 0);
      EXPECT_FALSE(helperLockHolder());
      const std::string added = log().substr(logBefore);
      if (added.find(" started ") != std::string::npos) {
        EXPECT_EQ(*status, 0);
        EXPECT_TRUE(std::regex_search(added, std::regex(R"( stopped\n$)"))) << added;
      }
    }
}

// A helper that cannot start is reported to the extension as soon as it has ended, not after the
// whole start wait.
TEST_F(HelperProcess, NativeHostSaysAtOnceWhenTheHelperCannotStart) {
  ASSERT_TRUE(mkdirAll(cfg() + "/local-access-key", 0700));
  std::string msg = R"({"cmd":"hello"})";
  std::string frame;
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((msg.size() >> (8 * i)) & 0xFF));
  const auto t0 = std::chrono::steady_clock::now();
  auto r = run({"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/"}, frame + msg);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r.status, 0);
  ASSERT_GT(r.out.size(), 4u);
  EXPECT_EQ(r.out.substr(4), R"({"error":"helper not running: helper did not start","ok":false,"version":"1.0.1"})");
}

}  // namespace
}  // namespace vh
