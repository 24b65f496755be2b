// Opening the status page hands the opener (and the browser it starts) a private file that sends
// the browser on, never the page's address: the key would otherwise stand in a command line
// that every account on the machine can read.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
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
  void writeOpener(const std::string& script) {
    const std::string path = bin() + "/xdg-open";
    ::unlink(path.c_str());
    std::ofstream(path) << script;
    ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
  }
  static std::string frame(const std::string& msg) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((msg.size() >> (8 * i)) & 0xFF));
    return out + msg;
  }
  // Nothing a command prints may hold the page's key, the control token or the local login.
  void expectNoSecret(const test::RunResult& r, const State& st) {
    const std::string key = test::slurp(cfg() + "/local-access-key").substr(0, 48);
    for (const std::string& secret : {st.uiKey, st.token, key}) {
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(r.out.find(secret), std::string::npos);
      EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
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
  auto r = run({"--open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("cannot open the status page: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(cfg() + "/open-status.html"), std::string::npos) << r.err;
  expectNoSecret(r, *st);
  EXPECT_FALSE(nextOpened(0, 1s).has_value());
}

// Over SSH or on a desktop without a working opener: --open says why on standard error, with the
// file that opens the page (never the page's key), and ends with 1. The extension's "openui" still
// gets the status document, which is all it can use.
TEST_F(OpenPage, AFailedOpeningIsReportedWithTheFileThatOpensThePage) {
  auto helper = test::Child({VH_BINARY, "--background"}, envs());
  std::optional<State> st;
  ASSERT_TRUE(test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms));
  helpers.push_back(helper.pid());
  const std::string then = "; open " + cfg() + "/open-status.html in a browser\n";
  struct Case {
    std::string name, opener, why;
  } cases[] = {
      {"an opener that fails", "#!/bin/sh\nexit 1\n", "xdg-open exited with status 1"},
      {"an opener ended by a signal", "#!/bin/sh\nkill -9 $$\n", "xdg-open was ended by signal 9"},
      {"an opener that cannot be run", "#!/nonexistent/sh\n",
       "fork/exec " + bin() + "/xdg-open: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeOpener(c.opener);
    auto r = run({"--open"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot open the status page: " + c.why + then);
    expectNoSecret(r, *st);

    r = run({"chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/"}, frame(R"({"cmd":"openui"})"));
    EXPECT_EQ(r.status, 0);
    ASSERT_GT(r.out.size(), 4u);
    Json reply = Json::parse(r.out.substr(4));
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["proxyPort"], st->proxyPort);
  }
}

TEST_F(OpenPage, NoOpenerAnywhereIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding the system's xdg-open takes a mount namespace (root)";
  const std::string unshare = "/usr/bin/unshare";
  if (test::run({unshare, "--mount", "--propagation", "private", "/bin/true"}).status != 0)
    GTEST_SKIP() << "no mount namespace can be made here";
  auto helper = test::Child({VH_BINARY, "--background"}, envs());
  std::optional<State> st;
  ASSERT_TRUE(test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms));
  helpers.push_back(helper.pid());
  // Nothing on PATH, and the places systems keep it covered by a file that cannot be run.
  ASSERT_EQ(::unlink((bin() + "/xdg-open").c_str()), 0);
  const std::string blank = dir / "not-a-program";
  std::ofstream(blank).put('\n');
  std::string hide;
  for (const char* p : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"}) {
    char real[PATH_MAX];
    if (::realpath(p, real)) hide += "/bin/mount --bind '" + blank + "' '" + real + "' && ";
  }
  auto env = envs();
  env["PATH"] = bin();
  auto r = test::run({unshare, "--mount", "--propagation", "private", "/bin/sh", "-c",
                      hide + "exec \"$0\" --open", VH_BINARY},
                     env, "", 30s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot open the status page: xdg-open was not found (PATH, /usr/bin, /usr/local/bin, /bin); open " +
                       cfg() + "/open-status.html in a browser\n");
  expectNoSecret(r, *st);
}

// The helper's own opening, 300 ms after it starts, has no one to answer: it logs the line, with
// the file, and serves on.
TEST_F(OpenPage, TheHelpersOwnFailedOpeningIsLogged) {
  writeOpener("#!/bin/sh\nexit 3\n");
  const std::string err = dir / "helper.err";
  auto helper = test::Child({VH_BINARY}, envs(), err);
  std::optional<State> st;
  ASSERT_TRUE(test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms));
  helpers.push_back(helper.pid());
  const std::string line = "cannot open the status page: xdg-open exited with status 3; open " + cfg() +
                           "/open-status.html in a browser\n";
  ASSERT_TRUE(test::waitFor([&] { return test::slurp(cfg() + "/helper.log").find(line) != std::string::npos; }, 10s))
      << test::slurp(cfg() + "/helper.log");
  EXPECT_EQ(test::slurp(err), line);  // and where a person who started it may read it
  const std::string log = test::slurp(cfg() + "/helper.log");
  for (const std::string& secret : {st->uiKey, st->token}) EXPECT_EQ(log.find(secret), std::string::npos);
  EXPECT_TRUE(helper.running());
  EXPECT_TRUE(aliveState());
}

}  // namespace
}  // namespace vh
