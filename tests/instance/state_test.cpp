/*
 * Checks what an instance keeps in its configuration folder: where the folder lies, the state file
 * written and read back, and the local access key. The functions under test take no path but find
 * the folder through the environment, so the tests steer them with QVVH_CONFIG_DIR and work on
 * real files in a temporary folder. Guards restore the variables when they go out of scope, which
 * keeps tests and cases apart.
 */
#include "instance/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>

#include "instance/localkey.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

// Sets or removes environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  void set(const char* k, const char* v) {
    // Must come before the change, or the new value would be recorded as the old one.
    save(k);
    if (v) setenv(k, v, 1); else unsetenv(k);
  }
  ~EnvGuard() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1); else unsetenv(k.c_str());
    }
  }

 private:
  void save(const char* k) {
    // Only the first value seen is kept, so setting a variable twice still restores what was there
    // before the guard.
    if (saved_.count(k)) return;
    const char* v = getenv(k);
    // The text is copied because a later setenv may invalidate the pointer. An unset variable is
    // stored as nullopt, apart from an empty one, so that it is removed again and not set to "".
    saved_[k] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ConfigDir, Rules) {
  struct Case {
    const char *cfg, *home, *tmp;
    std::string dir;
  } cases[] = {
      {"/x/y/", "/home/u", "/t", "/x/y/"},  // taken unchanged, not cleaned
      {"rel/dir", "/home/u", nullptr, "rel/dir"},
      {"", "/home/u", nullptr, "/home/u/.config/Quorvane/VantryHelper"},
      {nullptr, "/home/u/", nullptr, "/home/u/.config/Quorvane/VantryHelper"},
      {nullptr, nullptr, "/var/tmp/", "/var/tmp/Quorvane/VantryHelper"},
      {nullptr, "", "", "/tmp/Quorvane/VantryHelper"},
      {nullptr, nullptr, nullptr, "/tmp/Quorvane/VantryHelper"},
  };
  // This program's own system; both layouts in full are in platform_paths_test.
  EnvGuard noXdg;
  // On Linux a value from the machine running the tests would win over HOME in the cases below.
  noXdg.set("XDG_CONFIG_HOME", nullptr);
  for (const auto& c : cases) {
    // A new guard for each case undoes its variables before the next one starts.
    EnvGuard g;
    g.set("QVVH_CONFIG_DIR", c.cfg);
    g.set("HOME", c.home);
    g.set("TMPDIR", c.tmp);
    EXPECT_EQ(configDir(), c.dir);
  }
  EnvGuard g;
  g.set("QVVH_CONFIG_DIR", "/c");
  EXPECT_EQ(statePath(), "/c/state.json");
  EXPECT_EQ(localKeyPath(), "/c/local-access-key");
}

class InstanceFiles : public ::testing::Test {
 protected:
  // Neither cfg nor sub exists yet, so code that writes here has to create both levels.
  void SetUp() override { env.set("QVVH_CONFIG_DIR", (dir / "cfg/sub").c_str()); }
  // Declared before env and so destroyed after it: the variable is restored before the folder goes
  // away.
  test::TempDir dir;
  EnvGuard env;
  std::string cfg() const { return dir / "cfg/sub"; }
};

TEST_F(InstanceFiles, StateFileLayoutModesAndRoundTrip) {
  // The start time does not fit in 32 bits, so the round trip also shows that it is not cut short.
  State s{"1.0.1", 4242, 17890, 50123, std::string(64, 'a'), std::string(32, 'b'), 1765000000123};
  ASSERT_TRUE(writeState(s));
  std::string text = test::slurp(cfg() + "/state.json");
  // The text is compared exactly: key order, two-space indent and no newline at the end.
  EXPECT_EQ(text,
            "{\n  \"version\": \"1.0.1\",\n  \"pid\": 4242,\n  \"proxyPort\": 17890,\n  \"controlPort\": 50123,\n"
            "  \"token\": \"" + std::string(64, 'a') + "\",\n  \"uiKey\": \"" + std::string(32, 'b') +
                "\",\n  \"startedAt\": 1765000000123\n}");
  struct stat st {};
  ASSERT_EQ(stat(cfg().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((cfg() + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary name ends in the pid of the writer. No such file may remain after a successful
  // write.
  EXPECT_NE(access((cfg() + "/state.json.tmp" + std::to_string(getpid())).c_str(), F_OK), 0);

  auto back = readState();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->controlPort, 50123);
  EXPECT_EQ(back->token, s.token);
  EXPECT_EQ(back->uiKey, s.uiKey);
  EXPECT_EQ(back->startedAt, s.startedAt);
}

TEST_F(InstanceFiles, ReadStateRefusals) {
  // The fixture does not create the folder. Making it here leaves the missing file as the only
  // reason for the first refusal, and lets the cases write theirs.
  ASSERT_TRUE(mkdirAll(cfg(), 0700));
  EXPECT_FALSE(readState());  // no file
  // Only a non-zero controlPort and a non-empty token are required; other keys may be missing or
  // unknown. An empty err on a refused case means that its message is not checked.
  struct Case {
    std::string text;
    bool ok;
    std::string err;
  } cases[] = {
      {R"({"controlPort":1,"token":"t"})", true, ""},
      {R"({"controlPort":1,"token":"t","extra":[1],"version":"9.9"})", true, ""},
      {R"({"controlPort":0,"token":"t"})", false, "incomplete state"},
      {R"({"controlPort":5,"token":""})", false, "incomplete state"},
      {R"({"controlPort":5})", false, "incomplete state"},
      {R"({})", false, "incomplete state"},
      {R"({"controlPort":5,"token":"t")", false, ""},  // truncated
      {R"({"controlPort":"5","token":"t"})", false, ""},
      {"garbage", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(cfg() + "/state.json", c.text, 0600));
    auto r = readState();
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!c.ok && !c.err.empty()) {
      EXPECT_EQ(r.error(), c.err);
    }
  }
}

TEST_F(InstanceFiles, WriteStateFailsWhenDirectoryCannotBeMade) {
  // A plain file stands where the parent folder should be, so creating cfg/sub fails whatever
  // rights the test runs with.
  ASSERT_TRUE(writeFile(dir / "cfg", "a file", 0600));
  EXPECT_FALSE(writeState(State{"1.0.1", 1, 2, 3, "t", "k", 4}));
}

TEST_F(InstanceFiles, LocalKeyRules) {
  std::string path = cfg() + "/local-access-key";
  // First call makes a key: 48 hex digits and a newline, mode 0600.
  auto k1 = loadOrCreateLocalKey();
  ASSERT_TRUE(k1) << k1.error();
  EXPECT_EQ(k1->size(), 48u);
  EXPECT_EQ(k1->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(test::slurp(path), *k1 + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*loadOrCreateLocalKey(), *k1);  // kept across calls

  // A key needs at least 32 characters after surrounding white space is trimmed: the fourth text
  // is 37 long but holds only 31, so it is replaced. A kept file is not rewritten, not even to
  // trim it.
  struct Case {
    std::string content;
    bool kept;
    std::string key;
  } cases[] = {
      {std::string(40, 'Z') + "\n", true, std::string(40, 'Z')},
      {"  \t" + std::string(32, '#') + " \n\n", true, std::string(32, '#')},
      {std::string(31, 'a'), false, ""},
      {"   " + std::string(31, 'a') + "   ", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(path, c.content, 0600));
    auto k = loadOrCreateLocalKey();
    ASSERT_TRUE(k) << k.error();
    if (c.kept) {
      EXPECT_EQ(*k, c.key);
      EXPECT_EQ(test::slurp(path), c.content);
    } else {
      // No rejected text has 48 characters, so this length shows that a new key was made.
      EXPECT_EQ(k->size(), 48u) << c.content;
      EXPECT_EQ(test::slurp(path), *k + "\n");
    }
  }
}

TEST_F(InstanceFiles, LocalKeyErrorWhenUnwritable) {
  ASSERT_TRUE(writeFile(dir / "cfg", "a file", 0600));
  // A key that cannot be saved is reported as an error, not handed out for this run alone.
  EXPECT_FALSE(loadOrCreateLocalKey());
}

}  // namespace
}  // namespace vh
