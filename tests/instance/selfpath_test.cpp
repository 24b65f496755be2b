// How a program started by a name finds its own file where no /proc tells it (macOS, and the
// portable build): the way execvp found it, made absolute, symbolic links resolved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include "instance/platform.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

std::string real(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

// Runs the cases from inside dir, then goes back.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) {
    char buf[PATH_MAX];
    if (::getcwd(buf, sizeof buf)) old_ = buf;
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~InFolder() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

TEST(SelfPath, ResolvesTheWayTheProgramWasStarted) {
  test::TempDir tmp;
  ::mkdir((tmp / "bin").c_str(), 0755);
  ::mkdir((tmp / "other").c_str(), 0755);
  const std::string prog = tmp / "bin/prog";
  std::ofstream(prog) << "#!/bin/sh\n";
  ::chmod(prog.c_str(), 0755);
  ASSERT_EQ(::symlink(prog.c_str(), (tmp / "other/link").c_str()), 0);
  std::ofstream(tmp / "other/notexec") << "x";
  ::chmod((tmp / "other/notexec").c_str(), 0644);
  ::mkdir((tmp / "other/adir").c_str(), 0755);
  const std::string root = real(tmp.path());
  const std::string target = real(prog);
  ASSERT_FALSE(target.empty());

  struct Case {
    std::string given, searchPath, want;
  } cases[] = {
      {tmp / "other/link", "", target},                          // absolute, through a link
      {"other/link", "", target},                                // relative to the working folder
      {"./bin/prog", "", target},                                // with a leading "./"
      {"link", "/nonexistent:" + (tmp / "other"), target},       // a bare name found on PATH
      {"link", "/nonexistent::/also-not", root + "/link"},      // "" is ".", which has no "link"
      {"prog", tmp / "other" + ":" + (tmp / "bin"), target},     // the first folder that has it
      {"notexec", tmp / "other", root + "/notexec"},             // not executable: not what execvp ran
      {"adir", tmp / "other", root + "/adir"},                   // a folder is no program
      {"gone", tmp / "other", root + "/gone"},                   // nowhere: left relative to the folder
      {"", tmp / "bin", ""},
  };
  InFolder here(tmp.path());
  for (const auto& c : cases)
    EXPECT_EQ(resolveProgramPath(c.given, c.searchPath), c.want) << "given \"" << c.given << "\", PATH " << c.searchPath;
}

// An empty entry of PATH is the working folder, as for execvp.
TEST(SelfPath, EmptyPathEntryIsTheWorkingFolder) {
  test::TempDir tmp;
  const std::string prog = tmp / "prog";
  std::ofstream(prog) << "#!/bin/sh\n";
  ::chmod(prog.c_str(), 0755);
  InFolder here(tmp.path());
  EXPECT_EQ(resolveProgramPath("prog", "/nonexistent:"), real(prog));
}

}  // namespace
}  // namespace vh
