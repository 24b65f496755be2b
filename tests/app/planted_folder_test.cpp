// The configuration folder in a shared place, as another local account prepares it for the user:
// the built program run against it in each of its roles.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "browser/nativehost.hpp"
#include "common/base64.hpp"
#include "common/jsontext.hpp"
#include "instance/client.hpp"
#include "instance/state.hpp"
#include "support/account.hpp"
#include "support/fakecontrol.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

const std::string kOrigin = "chrome-extension://pgmdakhobfenlcjipgmdakhobfenlcji/";
const std::string kTheirToken(64, '7');
const std::string kTheirKey(48, '7');
const std::string kUsersText = "a file of the user's\n";

std::string frame(std::string_view payload) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  return out.append(payload);
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct stat statOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// The status line the local proxy gives a plain-HTTP request with this login, as any local
// process would send it.
std::string proxyAnswer(int port, const std::string& password) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "no connection";
  }
  std::string req = "GET http://127.0.0.1:9/ HTTP/1.1\r\nHost: 127.0.0.1:9\r\nProxy-Authorization: Basic " +
                    encodeBase64("qvvantry:" + password) + "\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[1024];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

class PlantedFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (other.unavailable()) GTEST_SKIP() << *other.unavailable();
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(::mkdir(shared().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared().c_str(), 01777), 0);  // a shared TMPDIR, as /tmp is
    ASSERT_TRUE(writeFile(usersFile(), kUsersText, 0600));
  }
  void TearDown() override {
    for (pid_t pid : started)
      if (pid > 0) ::kill(pid, SIGTERM);
    unsetenv("QVVH_CONFIG_DIR");
  }
  std::string shared() const { return dir / "shared"; }
  std::string usersFile() const { return dir / "users-file"; }
  // Where the folder is when HOME is unset and TMPDIR is the shared place.
  std::string tmpFolder() const { return shared() + "/Quorvane/VantryHelper"; }

  // The other account makes folder (0777) with its own key, then puts its own state file naming
  // serverPort there and makes helper.log a link to a file of the user's. With makeFolder unset
  // the folder is the user's, open to all, and its key stays the user's.
  void plant(const std::string& folder, int serverPort, bool makeFolder = true, bool withState = true) {
    const std::string state = encodeState(State{"1.0.1", 1, 17890, serverPort, kTheirToken, std::string(32, '7'), 1});
    const std::string users = usersFile();
    auto r = other.run([=] {
      if (makeFolder) {
        std::string parent = folder.substr(0, folder.rfind('/'));
        ::mkdir(parent.c_str(), 0777);
        ::chmod(parent.c_str(), 0777);
        if (::mkdir(folder.c_str(), 0777) != 0 || ::chmod(folder.c_str(), 0777) != 0) return "mkdir " + folder;
      }
      if (makeFolder && !writeFile(folder + "/local-access-key", kTheirKey + "\n", 0644)) return std::string("key");
      if (withState && !writeFile(folder + "/state.json", state, 0666)) return std::string("state");
      if (::symlink(users.c_str(), (folder + "/helper.log").c_str()) != 0) return std::string("link");
      return std::string("ok");
    });
    ASSERT_TRUE(r) << "the other account did not run";
    ASSERT_EQ(*r, "ok");
  }
  test::RunResult run(std::vector<std::string> args, const test::EnvChanges& env, const std::string& input = "") {
    args.insert(args.begin(), VH_BINARY);
    return test::run(args, env, input, 30s);
  }
  // The folder taken from a shared TMPDIR, or named by QVVH_CONFIG_DIR.
  test::EnvChanges viaTmp() const {
    return {{"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"QVVH_CONFIG_DIR", std::nullopt},
            {"TMPDIR", shared()}};
  }
  test::EnvChanges viaConfigDir(const std::string& folder) const {
    return {{"HOME", dir / "home"}, {"XDG_CONFIG_HOME", std::nullopt}, {"QVVH_CONFIG_DIR", folder}};
  }
  std::string refusal(const std::string& folder) const {
    return "configuration folder " + folder + " belongs to another account (uid " + std::to_string(other.uid()) + ")";
  }

  test::TempDir dir;
  test::OtherAccount other;
  std::vector<pid_t> started;
};

// Answers everything with 200, as a server of the other account's would, and counts what it hears.
test::FakeAnswer yesToAll(const test::SeenRequest&) { return {200, R"({"ok":true,"proxyPort":1})"}; }

TEST_F(PlantedFolder, HelperRefusesItWithOneLineOnStandardError) {
  test::FakeControl theirs(yesToAll);
  struct Case {
    std::string name, folder;
    test::EnvChanges env;
    bool withState;  // without one a helper would serve from the folder, with one step back for it
  } cases[] = {
      {"HOME unset, shared TMPDIR", tmpFolder(), viaTmp(), true},
      {"QVVH_CONFIG_DIR in a shared place", shared() + "/a/VantryHelper", viaConfigDir(shared() + "/a/VantryHelper"), true},
      {"no state file yet", shared() + "/b/VantryHelper", viaConfigDir(shared() + "/b/VantryHelper"), false},
  };
  for (const auto& c : cases) {
    plant(c.folder, theirs.port(), true, c.withState);
    if (HasFatalFailure()) return;
    auto namesBefore = namesIn(c.folder);
    for (auto args : {std::vector<std::string>{"--background"}, std::vector<std::string>{}}) {
      args.insert(args.begin(), VH_BINARY);
      std::string out = dir / "helper-output";
      ::unlink(out.c_str());
      test::Child helper(args, c.env, out);
      EXPECT_EQ(helper.wait(5s), 1) << c.name;
      EXPECT_EQ(test::slurp(out), refusal(c.folder) + "\n") << c.name;
    }
    EXPECT_EQ(test::slurp(usersFile()).size() - kUsersText.size(), 0u) << c.name;  // bytes appended: 0
    EXPECT_EQ(theirs.requests().size(), 0u) << c.name;                            // requests to their server: 0
    EXPECT_EQ(namesIn(c.folder), namesBefore) << c.name;  // nothing made in their folder
    EXPECT_EQ(statOf(c.folder).st_mode & 0777, 0777u) << c.name;
    EXPECT_EQ(test::slurp(c.folder + "/local-access-key"), kTheirKey + "\n") << c.name;
  }
}

TEST_F(PlantedFolder, NativeHostAndCommandLineRefuseIt) {
  test::FakeControl theirs(yesToAll);
  plant(tmpFolder(), theirs.port());
  if (HasFatalFailure()) return;
  const std::string set =
      R"({"cmd":"set","upstream":{"type":"http","host":"proxy.example","port":8080,"username":"u","password":"users-secret"}})";
  for (const auto& env : {viaTmp(), viaConfigDir(tmpFolder())}) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = run({kOrigin}, env, frame(set));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // refused at once, no helper waited for
    EXPECT_EQ(r.status, 0);
    auto reply = parseNativeMsg(r.out);
    ASSERT_TRUE(reply) << r.out;
    EXPECT_EQ(jsonCompact(*reply),
              jsonCompact(Json{{"ok", false}, {"error", "helper not running: " + refusal(tmpFolder())}, {"version", "1.0.1"}}));
  }
  EXPECT_EQ(theirs.requests().size(), 0u);  // requests to their server, the login among them: 0

  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--status"}, refusal(tmpFolder()) + "\n"},
      {{"--open"}, refusal(tmpFolder()) + "\n"},
      {{"--quit"}, refusal(tmpFolder()) + "\n"},
      {{"--install", "--no-autostart"}, "install failed: " + refusal(tmpFolder()) + "\n"},
      {{"--install"}, "install failed: " + refusal(tmpFolder()) + "\n"},
      {{"--uninstall"}, refusal(tmpFolder()) + "\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args, viaConfigDir(tmpFolder()));
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_EQ(theirs.requests().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "home"));  // install registered nothing
  EXPECT_EQ(test::slurp(usersFile()), kUsersText);
}

TEST_F(PlantedFolder, OwnFolderLeftOpenIsClosedAndWhatOthersPutThereIsNotUsed) {
  // The user's own folder, open to all, with a key others can read; the other account put a state
  // file naming its server there and made the log a link to a file of the user's.
  test::FakeControl theirs(yesToAll);
  std::string cfg = dir / "cfg";
  ASSERT_EQ(::mkdir(cfg.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(cfg.c_str(), 0777), 0);
  const std::string oldKey(48, 'a');
  ASSERT_TRUE(writeFile(cfg + "/local-access-key", oldKey + "\n", 0644));
  ASSERT_EQ(::chmod((cfg + "/local-access-key").c_str(), 0644), 0);
  plant(cfg, theirs.port(), false);
  if (HasFatalFailure()) return;
  std::string keyPath = cfg + "/local-access-key";
  auto readKey = [keyPath] {
    std::string text;
    int fd = ::open(keyPath.c_str(), O_RDONLY);
    if (fd < 0) return test::errnoText(errno);
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("empty");
  };
  // What the loose modes gave: the other account reads the user's key.
  ASSERT_EQ(other.run(readKey), oldKey + "\n");

  test::Child helper({VH_BINARY, "--background"}, viaConfigDir(cfg));
  setenv("QVVH_CONFIG_DIR", cfg.c_str(), 1);
  std::optional<State> st;
  test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms);
  ASSERT_TRUE(st);
  started.push_back(static_cast<pid_t>(st->pid));
  EXPECT_EQ(st->pid, helper.pid());  // a helper of the user's serves; the planted state file was not believed
  EXPECT_EQ(theirs.requests().size(), 0u);

  EXPECT_EQ(statOf(cfg).st_mode & 07777, 0700u);
  std::string newKey = test::slurp(keyPath);
  EXPECT_NE(newKey, oldKey + "\n");
  EXPECT_EQ(newKey.size(), 49u);
  EXPECT_EQ(statOf(keyPath).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(cfg + "/state.json").st_uid, ::geteuid());
  EXPECT_EQ(test::slurp(usersFile()), kUsersText);  // bytes appended to the user's file: 0
  EXPECT_TRUE(S_ISREG(statOf(cfg + "/helper.log").st_mode));
  EXPECT_NE(test::slurp(cfg + "/helper.log").find("started"), std::string::npos);

  // The other account can no longer read the key, nor log in with the one it read.
  int port = static_cast<int>(st->proxyPort);
  EXPECT_EQ(other.run(readKey), test::errnoText(EACCES));
  auto answer = [&](std::string key) { return other.run([port, key] { return proxyAnswer(port, key); }); };
  EXPECT_EQ(answer(oldKey), "HTTP/1.1 407 Proxy Authentication Required");
  auto withNew = answer(newKey.substr(0, 48));
  ASSERT_TRUE(withNew);
  EXPECT_EQ(withNew->rfind("HTTP/1.1 ", 0), 0u) << *withNew;
  EXPECT_NE(*withNew, "HTTP/1.1 407 Proxy Authentication Required");

  // The extension learns the new key with its next status call.
  auto r = run({kOrigin}, viaConfigDir(cfg), frame(R"({"cmd":"status"})"));
  auto reply = parseNativeMsg(r.out);
  ASSERT_TRUE(reply) << r.out;
  EXPECT_EQ((*reply)["proxyAuth"]["password"], newKey.substr(0, 48));
  EXPECT_EQ(helper.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vh
