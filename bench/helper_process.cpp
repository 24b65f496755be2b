#include "helper_process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <vector>

#include "instance/client.hpp"
#include "benchutil.hpp"

namespace bench {

HelperProcess::HelperProcess(rlim_t files, const vh::test::EnvChanges& extra, const std::vector<std::string>& wrap,
                             const std::string& binary) {
  vh::test::EnvChanges env = extra;
  env.insert_or_assign("HOME", dir_ / "home");
  env.insert_or_assign("QVVH_CONFIG_DIR", dir_ / "cfg");
  env.insert_or_assign("QVVH_ALLOW_LOCAL_UPSTREAM", "1");
  const std::string program = binary.empty() ? std::string(VH_BINARY) : binary;
  std::vector<std::string> argv{program, "--background"};
  if (files > 0) {
    const std::string lim = std::to_string(files);
    argv.insert(argv.begin(), {"/usr/bin/prlimit", "--nofile=" + lim + ":" + lim});
  }
  argv.insert(argv.begin(), wrap.begin(), wrap.end());
  child_ = vh::test::Child(argv, env);
  // The alive check reads the state file of the folder this process names, and looks for a
  // process of the helper's program, not this one's.
  ::setenv("QVVH_CONFIG_DIR", (dir_ / "cfg").c_str(), 1);
  vh::clientLimits().helperProgram = program.substr(program.rfind('/') + 1);
  if (!vh::test::waitFor([&] { return (state_ = vh::aliveState()).has_value(); }, std::chrono::seconds(10),
                         std::chrono::milliseconds(50)))
    die("the helper did not start");
  if (state_->state().pid != child_.pid()) die("the running helper is not the one started here");
}

HelperProcess::~HelperProcess() {
  stop(SIGTERM);
  ::unsetenv("QVVH_CONFIG_DIR");
}

void HelperProcess::stop(int sig) {
  if (child_.pid() > 0) child_.stop(sig);
}

vh::test::Login HelperProcess::setUpstream(const vh::Json& up) {
  auto set = vh::controlCall(*state_, "POST", "/api/upstream", up);
  if (!set || (*set)["ok"] != true) die("upstream not taken: " + (set ? set->dump() : set.error()));
  return {(*set)["proxyAuth"]["username"], (*set)["proxyAuth"]["password"]};
}

}  // namespace bench
