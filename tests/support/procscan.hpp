#pragma once
// What runs on the machine, as far as this account may look (Linux /proc): the helpers of one
// configuration folder, whatever their state file says, and who listens on a port. Tests that
// run beside others share the machine's processes and port 17890; these tell a test's own apart.
#include <sys/types.h>

#include <string>
#include <vector>

namespace vh::test {

// Whether the scans below can see anything here; without /proc they find nothing.
bool canScanProcesses();

// Whether pid names no live process: none at all, or one that has ended and waits to be reaped
// (which a system without /proc cannot tell from a live one).
bool processEnded(pid_t pid);

// Live processes of the built program whose environment sets QVVH_CONFIG_DIR to configDir.
std::vector<pid_t> helpersOf(const std::string& configDir);

// Processes holding a socket that listens on TCP port `port` of 127.0.0.1 or any address.
std::vector<pid_t> listenersOn(int port);

// A process of the tests' own program that holds a write lock on path (created 0600 when missing)
// until it ends; the system takes it for another program than the helper. Ended with the object.
class LockHolderChild {
 public:
  explicit LockHolderChild(const std::string& path);
  ~LockHolderChild();
  LockHolderChild(const LockHolderChild&) = delete;
  LockHolderChild& operator=(const LockHolderChild&) = delete;
  pid_t pid() const { return pid_; }
  bool holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace vh::test
