// The configuration folder and its files as another local account would plant them: folders,
// links, files of its own, loose modes.
#include "instance/configfolder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "instance/client.hpp"
#include "instance/localkey.hpp"
#include "instance/state.hpp"
#include "support/account.hpp"
#include "support/fakecontrol.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'e');

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A place like /tmp that every account may create in (1777), inside a folder others may enter.
class SharedPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir.path().c_str(), 0755);
    ASSERT_EQ(::mkdir(shared().c_str(), 0777), 0);
    ::chmod(shared().c_str(), 01777);
  }
  void TearDown() override { unsetenv("QVVH_CONFIG_DIR"); }
  std::string shared() const { return dir / "shared"; }
  // Makes the other account do what body does, failing the test when it cannot.
  void asOther(const std::function<std::string()>& body, const std::string& want = "ok") {
    auto r = other.run(body);
    ASSERT_TRUE(r) << "the other account did not run";
    ASSERT_EQ(*r, want);
  }
  void skipWithoutOther() {
    if (other.unavailable()) GTEST_SKIP() << *other.unavailable();
  }
  test::TempDir dir;
  test::OtherAccount other;
};

TEST_F(SharedPlace, OwnFolderIsClosedToOthersByEveryReader) {
  // Readers (the alive check, the command line) tighten it too, not only the helper.
  struct Case {
    mode_t mode;
    std::function<void()> use;
  } cases[] = {
      {0777, [] { (void)readState(); }},
      {0755, [] { (void)checkConfigFolder(); }},
      {0750, [] { (void)loadOrCreateLocalKey(); }},
      {0703, [] { (void)writeState(State{"1.0.1", 1, 2, 3, kToken, "k", 4}); }},
      {0700, [] { (void)readState(); }},
  };
  std::string cfg = dir / "cfg";
  setenv("QVVH_CONFIG_DIR", cfg.c_str(), 1);
  for (const auto& c : cases) {
    ::mkdir(cfg.c_str(), 0700);
    ASSERT_EQ(::chmod(cfg.c_str(), c.mode), 0);
    c.use();
    EXPECT_EQ(modeOf(cfg), 0700u) << std::oct << c.mode;
  }
  // A missing folder is nothing to refuse; its first writer makes it 0700.
  std::string fresh = dir / "a/b/c";
  setenv("QVVH_CONFIG_DIR", fresh.c_str(), 1);
  EXPECT_TRUE(checkConfigFolder());
  EXPECT_FALSE(readState());
  EXPECT_FALSE(exists(fresh));
  ASSERT_TRUE(writeState(State{"1.0.1", 1, 2, 3, kToken, "k", 4}));
  EXPECT_EQ(modeOf(fresh), 0700u);
  // Something that is no folder is refused by the check as well.
  std::string file = dir / "file";
  ASSERT_TRUE(writeFile(file, "x", 0600));
  setenv("QVVH_CONFIG_DIR", file.c_str(), 1);
  EXPECT_FALSE(checkConfigFolder());
}

TEST_F(SharedPlace, FoldersAndLinksOfAnotherAccountAreRefused) {
  skipWithoutOther();
  const std::string uidText = "another account (uid " + std::to_string(other.uid()) + ")";
  std::string mine = dir / "mine";  // a folder of the user's that a planted link could name
  ASSERT_EQ(::mkdir(mine.c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::function<void(const std::string& at)> plant;  // at: the configuration folder's path
    std::string refusal;                               // empty: the folder is used
  } cases[] = {
      {"folder of another account, 0777",
       [&](const std::string& at) {
         asOther([at] { return ::mkdir(at.c_str(), 0777) == 0 && ::chmod(at.c_str(), 0777) == 0 ? "ok" : "mkdir"; });
       },
       " belongs to " + uidText},
      {"link of another account to a folder of the user's",
       [&](const std::string& at) {
         asOther([at, mine] { return test::errnoText(::symlink(mine.c_str(), at.c_str()) == 0 ? 0 : errno); });
       },
       " is a link of " + uidText},
      {"link of the user's to a folder of another account",
       [&](const std::string& at) {
         std::string theirs = at + ".theirs";
         asOther([theirs] { return test::errnoText(::mkdir(theirs.c_str(), 0777) == 0 ? 0 : errno); });
         ASSERT_EQ(::symlink(theirs.c_str(), at.c_str()), 0);
       },
       " belongs to " + uidText},
      {"link of the user's to a folder of the user's",
       [&](const std::string& at) { ASSERT_EQ(::symlink(mine.c_str(), at.c_str()), 0); }, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string at = shared() + "/cfg" + std::to_string(n++);
    c.plant(at);
    if (HasFatalFailure()) return;
    ASSERT_EQ(::chmod(mine.c_str(), 0755), 0);
    setenv("QVVH_CONFIG_DIR", at.c_str(), 1);
    auto folder = openConfigFolder(true);
    auto key = loadOrCreateLocalKey();
    auto write = writeState(State{"1.0.1", 1, 2, 3, kToken, "k", 4});
    if (c.refusal.empty()) {
      EXPECT_TRUE(folder) << c.name << ": " << folder.error();
      EXPECT_TRUE(key && write) << c.name;
      EXPECT_EQ(modeOf(mine), 0700u) << c.name;
      EXPECT_TRUE(exists(mine + "/state.json")) << c.name;
      continue;
    }
    ASSERT_FALSE(folder) << c.name;
    EXPECT_EQ(folder.error(), "configuration folder " + at + c.refusal) << c.name;
    EXPECT_EQ(checkConfigFolder().error(), folder.error()) << c.name;
    EXPECT_FALSE(key) << c.name;
    EXPECT_FALSE(write) << c.name;
    EXPECT_FALSE(readState()) << c.name;
    // Nothing was made or changed through it: no file in the user's folder, no mode changed.
    EXPECT_EQ(modeOf(mine), 0755u) << c.name;
    EXPECT_FALSE(exists(mine + "/state.json") || exists(mine + "/local-access-key")) << c.name;
    EXPECT_FALSE(exists(at + "/state.json") || exists(at + "/local-access-key")) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    if (!S_ISLNK(st.st_mode)) {
      EXPECT_EQ(st.st_mode & 0777, 0777u) << c.name;  // another account's folder keeps its mode
    }
    if (HasFatalFailure()) return;
  }
}

// The user's own folder, into which anything may have been put while it was open to all.
class FolderFiles : public SharedPlace {
 protected:
  void SetUp() override {
    SharedPlace::SetUp();
    ASSERT_EQ(::mkdir(cfg().c_str(), 0700), 0);
    setenv("QVVH_CONFIG_DIR", cfg().c_str(), 1);
    ASSERT_TRUE(writeFile(victim(), victimText, 0600));
  }
  std::string cfg() const { return dir / "cfg"; }
  std::string at(const std::string& name) const { return cfg() + "/" + name; }
  // A file of the user's that a planted link or second name points at.
  std::string victim() const { return dir / "victim"; }
  const std::string victimText = std::string(48, 'v') + "\n";
  // Puts content at name in a form that the user alone does not control.
  struct Plant {
    std::string name;
    bool needsOther;
    std::string why;  // what the refusal says
    std::function<void(FolderFiles&, const std::string& path, const std::string& content)> put;
  };
  static Plant withMode(mode_t mode) {
    char m[8];
    std::snprintf(m, sizeof m, "%04o", static_cast<unsigned>(mode));
    return {std::string("file of the user's at ") + m, false, std::string("is open to other accounts (mode ") + m + ")",
            [mode](FolderFiles&, const std::string& path, const std::string& content) {
              ASSERT_TRUE(writeFile(path, content, 0600));
              ASSERT_EQ(::chmod(path.c_str(), mode), 0);
            }};
  }
  std::vector<Plant> untrusted() const {
    return {
        {"link to a file of the user's", false, "is a link, not followed",
         [](FolderFiles& f, const std::string& path, const std::string& content) {
           ASSERT_TRUE(writeFile(f.victim(), content, 0600));
           ASSERT_EQ(::symlink(f.victim().c_str(), path.c_str()), 0);
         }},
        {"second name of a file of the user's", false, "has other names (2 links)",
         [](FolderFiles& f, const std::string& path, const std::string& content) {
           ASSERT_TRUE(writeFile(f.victim(), content, 0600));
           ASSERT_EQ(::link(f.victim().c_str(), path.c_str()), 0);
         }},
        {"file of another account", true, "belongs to another account (uid " + std::to_string(other.uid()) + ")",
         [](FolderFiles& f, const std::string& path, const std::string& content) {
           ASSERT_TRUE(writeFile(path, content, 0600));
           ASSERT_EQ(::chown(path.c_str(), f.other.uid(), f.other.gid()), 0);
         }},
        {"FIFO", false, "is not a regular file",
         [](FolderFiles&, const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    };
  }
  bool skip(const Plant& p) {
    if (!p.needsOther || !other.unavailable()) return false;
    std::cout << "[ skipped  ] " << p.name << ": " << *other.unavailable() << "\n";
    return true;
  }
  std::string victimNow() const { return test::slurp(victim()); }
};

TEST_F(FolderFiles, StateFileThatOthersControlIsNotBelieved) {
  test::FakeControl planted([](const test::SeenRequest&) { return test::FakeAnswer{200, R"({"ok":true})"}; });
  // A live process of the program's name: the state file is then judged by its own bytes alone.
  test::HelperStandIn standIn;
  const std::string text = encodeState(State{"1.0.1", standIn.pid(), 8, planted.port(), kToken, std::string(32, 'u'), 9});
  auto plants = untrusted();
  plants.push_back(withMode(0622));
  plants.push_back(withMode(0660));
  std::string path = at("state.json");
  for (const auto& p : plants) {
    if (skip(p)) continue;
    ::unlink(path.c_str());
    p.put(*this, path, text);
    if (HasFatalFailure()) return;
    auto t0 = std::chrono::steady_clock::now();
    auto st = readState();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << p.name;  // a FIFO does not hold it up
    ASSERT_FALSE(st) << p.name;
    EXPECT_EQ(st.error(), path + " " + p.why) << p.name;
    EXPECT_FALSE(aliveState()) << p.name;
    EXPECT_EQ(planted.requests().size(), 0u) << p.name;  // the server it names never hears a word
  }
  // The same bytes in a file of the user's alone are believed; one that others may only read too.
  for (mode_t mode : {0600, 0644}) {
    ::unlink(path.c_str());
    ASSERT_TRUE(writeFile(path, text, 0600));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto st = readState();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(st->controlPort, planted.port());
  }
  (void)aliveState();
  EXPECT_GE(planted.requests().size(), 1u);  // the request that the refusals above did not send
}

TEST_F(FolderFiles, KeyThatOthersCouldKnowIsReplaced) {
  const std::string planted = std::string(48, 'p') + "\n";
  auto plants = untrusted();
  for (mode_t m : {0644, 0640, 0604, 0620}) plants.push_back(withMode(m));
  std::string path = at("local-access-key");
  for (const auto& p : plants) {
    if (skip(p)) continue;
    ::unlink(path.c_str());
    p.put(*this, path, planted);
    if (HasFatalFailure()) return;
    std::string victimBefore = victimNow();
    auto key = loadOrCreateLocalKey();
    ASSERT_TRUE(key) << p.name << ": " << key.error();
    EXPECT_EQ(key->size(), 48u) << p.name;
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << p.name;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << p.name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << p.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << p.name;
    EXPECT_EQ(st.st_nlink, 1u) << p.name;
    EXPECT_EQ(test::slurp(path), *key + "\n") << p.name;
    EXPECT_EQ(victimNow(), victimBefore) << p.name;  // nothing written through a link or second name
    EXPECT_EQ(*loadOrCreateLocalKey(), *key) << p.name;  // and the new key is kept from now on
  }
  // A key of the user's alone stays, whatever its mode was at creation.
  ASSERT_TRUE(replaceFile(path, planted, 0600));
  EXPECT_EQ(*loadOrCreateLocalKey(), std::string(48, 'p'));
}

TEST_F(FolderFiles, LogIsNeverAppendedThroughWhatOthersControl) {
  auto folder = openConfigFolder(false);
  ASSERT_TRUE(folder) << folder.error();
  std::string log = at("helper.log");
  auto open = [&](off_t rotateAbove = 1 << 20) {
    int fd = openOwnLog(*folder, "helper.log", rotateAbove);
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "line\n", 5), 5);
      ::close(fd);
    }
    return fd >= 0;
  };
  // Even a big one: a link is removed, not rotated, so nothing moves the user's file either.
  const std::string old(64, 'o');
  for (const auto& p : untrusted()) {
    if (skip(p)) continue;
    ::unlink(log.c_str());
    ::unlink((log + ".1").c_str());
    p.put(*this, log, old);
    if (HasFatalFailure()) return;
    std::string victimBefore = victimNow();
    ASSERT_TRUE(open(16)) << p.name;
    EXPECT_EQ(victimNow(), victimBefore) << p.name;  // bytes appended to the user's file: 0
    EXPECT_EQ(test::slurp(log), "line\n") << p.name;
    EXPECT_FALSE(exists(log + ".1")) << p.name;
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0);
    EXPECT_FALSE(distrustFile(st, 077)) << p.name;
  }
  // The user's own log is appended to, and closed to others.
  ::unlink(log.c_str());
  ASSERT_TRUE(writeFile(log, "old\n", 0600));
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  ASSERT_TRUE(open());
  EXPECT_EQ(test::slurp(log), "old\nline\n");
  EXPECT_EQ(modeOf(log), 0600u);
  // Rotation renames over a link at the older name instead of writing through it.
  ASSERT_TRUE(writeFile(victim(), victimText, 0600));
  ASSERT_EQ(::symlink(victim().c_str(), (log + ".1").c_str()), 0);
  ASSERT_TRUE(writeFile(log, old, 0600));
  ASSERT_TRUE(open(16));
  EXPECT_EQ(victimNow(), victimText);
  EXPECT_EQ(test::slurp(log + ".1"), old);
  EXPECT_EQ(test::slurp(log), "line\n");
  struct stat st1 {};
  ASSERT_EQ(::lstat((log + ".1").c_str(), &st1), 0);
  EXPECT_TRUE(S_ISREG(st1.st_mode));
  // A folder at the name cannot be removed: then there is no log, and nothing is written elsewhere.
  ::unlink(log.c_str());
  ASSERT_EQ(::mkdir(log.c_str(), 0700), 0);
  EXPECT_FALSE(open());
}

}  // namespace
}  // namespace vh
