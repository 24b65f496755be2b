// What the system tells of the process a state file names: gone, another account's, another
// program's, or one of this program (also after its file was replaced by an upgrade).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "instance/platform.hpp"
#include "support/fakecontrol.hpp"
#include "support/proc.hpp"
#include "support/squatter.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

using test::kSystemTellsProgram;

// What a live process of this account shows where the system names no program.
ProcessLook named(ProcessLook where) { return kSystemTellsProgram ? where : ProcessLook::unknownProgram; }

std::string ownName() {
  std::string self = selfPath();
  return self.substr(self.rfind('/') + 1);
}

TEST(ProcessLook, TellsWhatRunsBehindAProcessID) {
  test::Child ended({"/bin/sh", "-c", "exit 0"});
  ASSERT_EQ(ended.wait(5s), 0);
  test::Child zombie({"/bin/sh", "-c", "exit 0"});
  test::waitFor([&] { return lookAtProcess(zombie.pid(), "sh") == ProcessLook::gone; }, 5s);

  // A program file replaced while it runs, as an upgrade in place leaves the old helper.
  test::TempDir dir;
  const std::string copy = dir / "vantry-helper";
  std::filesystem::copy_file(::access("/bin/sleep", X_OK) == 0 ? "/bin/sleep" : "/usr/bin/sleep", copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  test::Child upgraded({copy, "600"});
  ASSERT_TRUE(test::waitFor(
      [&] { return lookAtProcess(upgraded.pid(), "vantry-helper") != ProcessLook::otherProgram; }, 5s));
  ASSERT_EQ(::unlink(copy.c_str()), 0);

  struct Case {
    std::string name;
    int64_t pid;
    std::string program;
    ProcessLook look;
  } cases[] = {
      {"this process", ::getpid(), ownName(), named(ProcessLook::thisProgram)},
      {"this process, asked for another program", ::getpid(), "vantry-helper", named(ProcessLook::otherProgram)},
      {"a name that only ends like ours", ::getpid(), ownName().substr(1), named(ProcessLook::otherProgram)},
      {"its file replaced", upgraded.pid(), "vantry-helper", named(ProcessLook::thisProgram)},
      {"ended and reaped", ended.pid(), "sh", ProcessLook::gone},
      {"ended, not reaped", zombie.pid(), "sh", named(ProcessLook::gone)},
      {"0 (the process group)", 0, ownName(), ProcessLook::gone},
      {"-1 (every process)", -1, ownName(), ProcessLook::gone},
      {"-(this process)", -static_cast<int64_t>(::getpid()), ownName(), ProcessLook::gone},
      {"1", 1, "init", ProcessLook::gone},
      {"past any process ID", int64_t{1} << 40, ownName(), ProcessLook::gone},
  };
  for (const auto& c : cases) EXPECT_EQ(lookAtProcess(c.pid, c.program), c.look) << c.name;
}

TEST(ProcessLook, AnotherAccountsProcessIsForeign) {
  test::Squatter other;
  ASSERT_TRUE(other.listening());
  if (!other.foreign()) GTEST_SKIP() << "cannot start a process of another account (not root)";
  // Root may signal it, so only the owner the system reports tells it apart.
  EXPECT_EQ(lookAtProcess(other.pid(), ownName()),
            kSystemTellsProgram ? ProcessLook::foreign : ProcessLook::unknownProgram);
}

}  // namespace
}  // namespace vh
