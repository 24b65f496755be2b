#pragma once
// The built helper program, started with a configuration folder of its own and reached as the
// other instances reach it (state file, control API).
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "instance/client.hpp"
#include "instance/state.hpp"
#include "common/jsontext.hpp"
#include "support/peers.hpp"

namespace bench {

class HelperProcess {
 public:
  // files > 0 starts it with that descriptor limit (through prlimit, so the child is the helper);
  // env is set for it on top of what it needs. wrap runs before it and must exec it in the same
  // process (as unshare and prlimit do). binary, when given, is the program to start instead of the
  // one built here (another build, to compare with).
  explicit HelperProcess(rlim_t files = 0, const vh::test::EnvChanges& env = {},
                         const std::vector<std::string>& wrap = {}, const std::string& binary = {});
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  int proxyPort() const { return static_cast<int>(state_->state().proxyPort); }
  // Puts up into the upstream slot; the local login it answers with. Ends the program on failure.
  vh::test::Login setUpstream(const vh::Json& up);
  void stop(int sig);

 private:
  vh::test::TempDir dir_;
  vh::test::Child child_;
  std::optional<vh::ProvenState> state_;
};

}  // namespace bench
