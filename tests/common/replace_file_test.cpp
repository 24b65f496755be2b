// Files that a crash or a hostile leftover must not leave half-written or point elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <functional>

#include "common/files.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

class ReplaceFile : public ::testing::Test {
 protected:
  std::string target() const { return dir / "target.json"; }
  std::string tmpName() const { return target() + ".tmp" + std::to_string(::getpid()); }
  static struct stat statOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  static bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
  }
  test::TempDir dir;
};

TEST_F(ReplaceFile, ModesAreExactWhateverTheMask) {
  mode_t old = ::umask(077);
  for (mode_t mode : {0644u, 0600u}) {
    ASSERT_TRUE(replaceFile(target(), "x", mode));
    EXPECT_EQ(statOf(target()).st_mode & 07777, mode);
  }
  ::umask(old);
  EXPECT_FALSE(exists(tmpName()));
}

TEST_F(ReplaceFile, TargetIsReplacedNeverWrittenInPlace) {
  ASSERT_TRUE(writeFile(target(), "old contents", 0644));
  // A second name for the old file shows whether its bytes were touched.
  ASSERT_EQ(::link(target().c_str(), (dir / "second-name").c_str()), 0);
  ino_t before = statOf(target()).st_ino;
  ASSERT_TRUE(replaceFile(target(), "new", 0644));
  EXPECT_EQ(test::slurp(target()), "new");
  EXPECT_EQ(test::slurp(dir / "second-name"), "old contents");
  EXPECT_NE(statOf(target()).st_ino, before);
}

TEST_F(ReplaceFile, WhatSitsAtTheTemporaryNameIsNeverFollowedOrReused) {
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"leftover file", [&] { ASSERT_TRUE(writeFile(tmpName(), "leftover from a crash, longer than new", 0600)); }},
      {"leftover hard link to another file",
       [&] {
         ASSERT_TRUE(writeFile(dir / "victim", "victim", 0600));
         ASSERT_EQ(::link((dir / "victim").c_str(), tmpName().c_str()), 0);
       }},
      {"symlink to an existing file",
       [&] {
         ASSERT_TRUE(writeFile(dir / "victim", "victim", 0600));
         ASSERT_EQ(::symlink((dir / "victim").c_str(), tmpName().c_str()), 0);
       }},
      {"dangling symlink", [&] { ASSERT_EQ(::symlink((dir / "victim").c_str(), tmpName().c_str()), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir / "victim").c_str());
    bool hadVictim = false;
    c.plant();
    hadVictim = exists(dir / "victim");
    ASSERT_TRUE(replaceFile(target(), "new", 0644));
    EXPECT_EQ(test::slurp(target()), "new");
    EXPECT_EQ(statOf(target()).st_mode & 07777, 0644u);
    EXPECT_TRUE(S_ISREG(statOf(target()).st_mode));
    EXPECT_FALSE(exists(tmpName()));
    if (hadVictim) {
      EXPECT_EQ(test::slurp(dir / "victim"), "victim");
      EXPECT_EQ(statOf(dir / "victim").st_mode & 07777, 0600u);
    } else {
      EXPECT_FALSE(exists(dir / "victim"));
    }
  }
}

TEST_F(ReplaceFile, FailureLeavesTheTargetAsItWas) {
  ASSERT_TRUE(writeFile(target(), "old", 0644));
  // A folder at the temporary name cannot be removed or opened.
  ASSERT_TRUE(mkdirAll(tmpName(), 0755));
  auto r = replaceFile(target(), "new", 0644);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find(tmpName()), std::string::npos) << r.error();
  EXPECT_EQ(test::slurp(target()), "old");
  ASSERT_EQ(::rmdir(tmpName().c_str()), 0);

  // A folder at the target: the rename fails and the temporary file goes again.
  ASSERT_TRUE(mkdirAll(dir / "d/sub", 0755));
  r = replaceFile(dir / "d", "new", 0644);
  ASSERT_FALSE(r);
  EXPECT_TRUE(exists(dir / "d/sub"));
  EXPECT_FALSE(exists(dir / ("d.tmp" + std::to_string(::getpid()))));

  // A write that fails part-way (a full disk, here a file-size limit in a child process): the
  // target keeps its old bytes and no temporary file stays behind.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {4, 4};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    _exit(replaceFile(target(), "more than four bytes", 0644) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(test::slurp(target()), "old");
  EXPECT_FALSE(exists(target() + ".tmp" + std::to_string(child)));
}

TEST_F(ReplaceFile, UpdateLeavesEqualFilesAlone) {
  auto made = updateFile(target(), "same", 0644);
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, Updated::replaced);
  struct stat first = statOf(target());

  auto kept = updateFile(target(), "same", 0644);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, Updated::unchanged);
  struct stat again = statOf(target());
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string data;
  } cases[] = {
      {"other bytes", [] {}, "other"},
      {"same length, other bytes", [] {}, "SAME"},
      {"same bytes, other mode", [&] { ASSERT_EQ(::chmod(target().c_str(), 0600), 0); }, "same"},
      {"same bytes behind a symlink",
       [&] {
         ASSERT_TRUE(writeFile(dir / "elsewhere", "same", 0644));
         ASSERT_EQ(::unlink(target().c_str()), 0);
         ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), target().c_str()), 0);
       },
       "same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(replaceFile(target(), "same", 0644));
    c.change();
    ino_t before = statOf(target()).st_ino;
    auto r = updateFile(target(), c.data, 0644);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Updated::replaced);
    EXPECT_NE(statOf(target()).st_ino, before);
    EXPECT_TRUE(S_ISREG(statOf(target()).st_mode));
    EXPECT_EQ(statOf(target()).st_mode & 07777, 0644u);
    EXPECT_EQ(test::slurp(target()), c.data);
  }
  EXPECT_EQ(test::slurp(dir / "elsewhere"), "same");
}

}  // namespace
}  // namespace vh
