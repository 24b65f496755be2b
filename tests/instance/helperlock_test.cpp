// The helper lock: who holds it, as another process learns it, and what stands at its name.
#include "instance/helperlock.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expected>
#include <variant>

#include "instance/state.hpp"
#include "support/proc.hpp"
#include "support/procscan.hpp"

namespace vh {
namespace {

class Lock : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QVVH_CONFIG_DIR", cfg().c_str(), 1); }
  void TearDown() override { unsetenv("QVVH_CONFIG_DIR"); }
  std::string cfg() const { return dir / "cfg"; }
  std::string file() const { return cfg() + "/" + kHelperLockFile; }
  // What this process meets when it tries the lock now: the lock (let go with the result), its
  // holder, or why neither.
  static std::expected<std::variant<HelperLock, LockHolder>, std::string> tryLock() {
    auto folder = openConfigFolder(false);
    if (!folder) return std::unexpected("the folder did not open: " + folder.error());
    return tryHelperLock(*folder);
  }
  // Whether this process takes the lock now (and lets it go at once).
  static ::testing::AssertionResult takesTheLock() {
    auto tried = tryLock();
    if (!tried) return ::testing::AssertionFailure() << tried.error();
    if (auto* holder = std::get_if<LockHolder>(&*tried))
      return ::testing::AssertionFailure() << "held by process " << holder->pid;
    return ::testing::AssertionSuccess();
  }
  test::TempDir dir;
};

TEST_F(Lock, AnotherProcessLearnsWhoHoldsIt) {
  EXPECT_FALSE(helperLockHolder());  // no folder
  ASSERT_TRUE(mkdirAll(cfg(), 0700));
  EXPECT_FALSE(helperLockHolder());  // no file, and none is made
  EXPECT_NE(::access(file().c_str(), F_OK), 0);
  {
    test::LockHolderChild holder(file());
    ASSERT_TRUE(holder.holding());
    auto seen = helperLockHolder();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->pid, holder.pid());
    auto tried = tryLock();
    ASSERT_TRUE(tried) << tried.error();
    ASSERT_TRUE(std::holds_alternative<LockHolder>(*tried));
    EXPECT_EQ(std::get<LockHolder>(*tried).pid, holder.pid());
  }
  // Its process has ended: the system let go of the lock, which is free to take.
  EXPECT_FALSE(helperLockHolder());
  EXPECT_TRUE(takesTheLock());
}

// The lock is taken only on a file of the user's: a link at its name is neither followed nor
// believed, and is replaced; the file it names is left as it was.
TEST_F(Lock, ALinkAtItsNameIsReplacedNotFollowed) {
  ASSERT_TRUE(mkdirAll(cfg(), 0700));
  const std::string target = dir / "users-file";
  ASSERT_TRUE(writeFile(target, "keep me", 0644));
  ASSERT_EQ(::symlink(target.c_str(), file().c_str()), 0);
  {
    test::LockHolderChild holder(target);  // a lock on what the link names is no helper's
    ASSERT_TRUE(holder.holding());
    EXPECT_FALSE(helperLockHolder());
  }
  EXPECT_TRUE(takesTheLock());
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(test::slurp(target), "keep me");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(Lock, AFolderAtItsNameIsAnError) {
  ASSERT_TRUE(mkdirAll(file(), 0700));
  auto dir = openConfigFolder(false);
  ASSERT_TRUE(dir);
  auto tried = tryHelperLock(*dir);
  ASSERT_FALSE(tried);
  EXPECT_NE(tried.error().find(file()), std::string::npos) << tried.error();
  EXPECT_FALSE(helperLockHolder());
}

}  // namespace
}  // namespace vh
