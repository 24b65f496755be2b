#pragma once
// A network that fails in part, for tests that run as root: the network and mount namespaces of a
// child process of the test, with addresses on its lo, tc rules that make chosen packets vanish
// (nothing answers, nothing is refused: a dead route, or a NAT that lost its state), and a hosts
// file over /etc/hosts so that a name has the addresses a test wants.
//
// These kernels have no netem: an htb root on lo whose one class feeds a `pfifo limit 0` drops
// every packet a u32 filter sends there; unclassified packets pass untouched.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/proc.hpp"

namespace vh::test {

class PartialNet {
 public:
  struct Setup {
    // Added to the namespace's lo: loopback (127.0.0.0/8) or benchmark (198.18.0.0/15) addresses only.
    std::vector<std::string> addrs;
    // Lines of the hosts file, (address, name); a name given twice has both addresses, in order.
    std::vector<std::pair<std::string, std::string>> hosts;
  };

  explicit PartialNet(const Setup& setup = {});
  ~PartialNet();
  PartialNet(const PartialNet&) = delete;
  PartialNet& operator=(const PartialNet&) = delete;

  // False when the namespace could not be made as asked; error() then says why (not root, no tc,
  // a kernel without the rules), the reason to skip a test.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

  // A packet dropped here never left this machine, and a sender on it knows: its TCP keeps the
  // bytes as unsent and tries again. Dropping a peer's packets (its acknowledgements) is what
  // makes bytes sent but unacknowledged, as on a path that died further away.
  enum class Way { from, to, both };
  // From now on packets to ip vanish.
  bool dropTo(const std::string& ip);
  // From now on packets from this TCP or UDP port, to it, or both vanish.
  bool dropPort(uint16_t port, Way way = Way::both);
  // Every drop ends; packets pass again.
  bool clearDrops();

  // argv to run inside both namespaces.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;
  // Runs argv inside; false (and ADD_FAILURE with its output) when it fails.
  bool sh(const std::vector<std::string>& argv) const;

  // The sockets the calling thread makes while this lives are in the namespace. With hostsToo the
  // whole process sees the hosts file as well, which the system allows only while it has one
  // thread (ok() is false otherwise); else run a program inside() for name lookups.
  class Scope {
   public:
    explicit Scope(const PartialNet& net, bool hostsToo = false);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    bool ok() const { return ok_; }

   private:
    int homeNet_ = -1, homeMnt_ = -1;
    bool inNet_ = false, inMnt_ = false, ok_ = false;
  };

 private:
  bool start(const Setup& setup);
  std::string fail(const std::string& why);

  TempDir dir_;
  pid_t pid_ = -1;
  int hold_ = -1;  // the child lives until this closes
  std::string error_;
  bool dropping_ = false;  // a filter was added since the last clearDrops
};

// Skips the running test, with the reason, when net is not up.
#define VH_NEED_PARTIAL_NET(net) \
  if (!(net).ok()) GTEST_SKIP() << (net).error()

}  // namespace vh::test
