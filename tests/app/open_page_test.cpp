// Opening the status page hands the opener (and the browser it starts) a private file that sends
// the browser on, never the page's address: the key would otherwise stand in a command line
// that every account on the machine can read.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

#include "instance/client.hpp"
#include "instance/state.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

struct Opened {
  pid_t pid = 0;
  std::vector<std::string> args;
};

// Every process that shows secret in its arguments or its environment, as far as this account
// may look; and whether the process `mustSee` could be looked at, so the scan is known to see.
std::vector<std::string> processesShowing(const std::string& secret, pid_t mustSee, bool& sawIt) {
  std::vector<std::string> found;
  sawIt = false;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    if (!std::all_of(e->d_name, e->d_name + std::strlen(e->d_name), ::isdigit)) continue;
    const std::string base = std::string("/proc/") + e->d_name;
    const std::string cmdline = test::slurp(base + "/cmdline");
    const std::string environ = test::slurp(base + "/environ");
    if (std::to_string(mustSee) == e->d_name && cmdline.find("open-status.html") != std::string::npos) sawIt = true;
    if (cmdline.find(secret) != std::string::npos) found.push_back(base + "/cmdline");
    if (environ.find(secret) != std::string::npos) found.push_back(base + "/environ");
  }
  ::closedir(d);
  return found;
}

class OpenPage : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QVVH_CONFIG_DIR", cfg().c_str(), 1);
    ASSERT_EQ(::mkdir(bin().c_str(), 0700), 0);
    // The desktop's opener, found first on PATH: notes its process and arguments, then stays
    // a while (bounded) so that the process list can be read while it runs.
    std::ofstream f(bin() + "/xdg-open");
    f << "#!/bin/sh\n"
      << "out=\"" << dir / "opened" << ".$$\"\n"
      << "{ echo \"$$\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n"
      << "i=0\n"
      << "while [ $i -lt 200 ] && [ ! -e \"" << dir / "release" << "\" ]; do sleep 0.05; i=$((i+1)); done\n";
    f.close();
    ASSERT_EQ(::chmod((bin() + "/xdg-open").c_str(), 0700), 0);
  }
  void TearDown() override {
    std::ofstream(dir / "release").put('x');
    for (pid_t pid : helpers) ::kill(pid, SIGTERM);
    unsetenv("QVVH_CONFIG_DIR");
  }
  std::string cfg() const { return dir / "cfg"; }
  std::string bin() const { return dir / "bin"; }
  test::EnvChanges envs() const {
    const char* path = std::getenv("PATH");
    return {{"HOME", dir / "home"}, {"QVVH_CONFIG_DIR", cfg()}, {"PATH", bin() + ":" + (path ? path : "/usr/bin:/bin")}};
  }
  test::RunResult run(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), VH_BINARY);
    return test::run(args, envs(), input, 30s);
  }
  // The opening that comes after the `seen` ones already noted.
  std::optional<Opened> nextOpened(size_t seen, std::chrono::milliseconds limit = 10s) {
    std::vector<std::string> files;
    test::waitFor(
        [&] {
          files.clear();
          DIR* d = ::opendir(dir.path().c_str());
          while (dirent* e = d ? ::readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n.starts_with("opened.") && !n.ends_with(".tmp")) files.push_back(n);
          }
          if (d) ::closedir(d);
          return files.size() > seen;
        },
        limit);
    if (files.size() != seen + 1) return std::nullopt;
    for (const auto& n : files) {
      if (std::find(noted.begin(), noted.end(), n) != noted.end()) continue;
      noted.push_back(n);
      std::ifstream in(dir / n);
      Opened o;
      std::string line;
      if (std::getline(in, line)) o.pid = std::stoi(line);
      while (std::getline(in, line)) o.args.push_back(line);
      return o;
    }
    return std::nullopt;
  }
  test::TempDir dir;
  std::vector<pid_t> helpers;
  std::vector<std::string> noted;
};

TEST_F(OpenPage, EveryWayOfOpeningGivesOnlyAPrivateFilesAddress) {
  auto helper = test::Child({VH_BINARY}, envs());  // no arguments: the page opens after start-up
  std::optional<State> st;
  ASSERT_TRUE(test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms));
  helpers.push_back(helper.pid());
  const std::string file = cfg() + "/open-status.html";
  const std::string url = fileURL(file);
  const std::string page = statusPageURL(*st);

  std::string msg = R"({"cmd":"openui"})", frame;
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((msg.size() >> (8 * i)) & 0xFF));
  struct Case {
    std::string name;
    std::function<void()> open;
  } cases[] = {
      {"start-up", [] {}},
      {"a helper that steps back", [&] { EXPECT_EQ(run({}).status, 0); }},
      {"--open", [&] { EXPECT_EQ(run({"--open"}).status, 0); }},
      {"the native host's openui",
       [&] { EXPECT_EQ(run({"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/"}, frame + msg).status, 0); }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    c.open();
    auto opened = nextOpened(i);
    ASSERT_TRUE(opened) << "the opener was not run once";
    EXPECT_EQ(opened->args, std::vector<std::string>{url});

#ifdef __linux__
    bool sawOpener = false;
    auto showing = processesShowing(st->uiKey, opened->pid, sawOpener);
    EXPECT_TRUE(sawOpener) << "the opener's arguments could not be read, so the scan proves nothing";
    EXPECT_TRUE(showing.empty()) << showing.front();
#endif

    struct stat sb {};
    ASSERT_EQ(::lstat(file.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(sb.st_uid, ::geteuid());
    EXPECT_EQ(test::slurp(file), redirectPage(page));
  }
  EXPECT_EQ(test::slurp(cfg() + "/helper.log").find(st->uiKey), std::string::npos);
  EXPECT_EQ(test::slurp(cfg() + "/helper.log").find(st->token), std::string::npos);

  // The file goes with the helper, as its state file does.
  EXPECT_EQ(helper.stop(SIGTERM), 0);
  EXPECT_NE(::access(file.c_str(), F_OK), 0);
  EXPECT_NE(::access((cfg() + "/state.json").c_str(), F_OK), 0);
}

TEST_F(OpenPage, NothingIsOpenedWhenTheFileCannotBeWritten) {
  auto helper = test::Child({VH_BINARY, "--background"}, envs());
  std::optional<State> st;
  ASSERT_TRUE(test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms));
  helpers.push_back(helper.pid());
  // Its place is taken by a folder: the address must not go to the opener some other way.
  ASSERT_EQ(::mkdir((cfg() + "/open-status.html").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((cfg() + "/open-status.html/x").c_str(), 0700), 0);
  EXPECT_EQ(run({"--open"}).status, 0);
  EXPECT_FALSE(nextOpened(0, 1s).has_value());
}

}  // namespace
}  // namespace vh
