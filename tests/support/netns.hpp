#pragma once
// A network that fails in part, for tests that run as root: the network and mount namespaces of a
// child process of the test, with addresses on its lo, tc rules that make chosen packets vanish
// (nothing answers, nothing is refused: a dead route, or a NAT that lost its state), and a hosts
// file over /etc/hosts so that a name has the addresses a test wants.
//
// These kernels have no netem: an htb root on lo whose classes feed a `pfifo limit 0` drop every
// packet a u32 filter sends there; unclassified packets pass untouched. One class takes the TCP SYNs
// of a dropTo, so that its drop count tells how many connects went there.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/proc.hpp"

namespace vh::test {

class PartialNet {
 public:
  struct Setup {
    // Added to the namespace's lo: loopback (127.0.0.0/8) or benchmark (198.18.0.0/15,
    // 2001:2::/48) addresses only.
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
  // From now on packets to ip (IPv4 or IPv6) vanish.
  bool dropTo(const std::string& ip);
  // The drop of dropTo(ip) ends.
  bool passTo(const std::string& ip);
  // From now on packets from this TCP or UDP port, to it, or both vanish.
  bool dropPort(uint16_t port, Way way = Way::both);
  // Every drop ends; packets pass again.
  bool clearDrops();
  // The TCP SYNs (connects, and their retries) that dropTo has made vanish so far, IPv4 only; -1
  // when tc does not tell.
  long droppedSyns() const;

  // argv to run inside both namespaces.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;
  // Runs argv inside; false (and ADD_FAILURE with its output) when it fails.
  bool sh(const std::vector<std::string>& argv) const;
  // The same for `ip` with args (iproute2), found where the system keeps it.
  bool ip(const std::vector<std::string>& args) const;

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
  // Adds a u32 filter of its own priority (so that it can be deleted alone) sending what the
  // matches pick to flowid.
  bool addFilter(bool v6, const std::vector<std::string>& matches, const char* flowid, std::vector<int>& prios);

  TempDir dir_;
  pid_t pid_ = -1;
  int hold_ = -1;  // the child lives until this closes
  std::string error_;
  int nextPrio_ = 1;
  std::vector<int> prios_;                          // of every filter added since the last clearDrops
  std::map<std::string, std::vector<int>> dropTo_;  // the filters of each dropTo
};

// Skips the running test, with the reason, when net is not up.
#define VH_NEED_PARTIAL_NET(net) \
  if (!(net).ok()) GTEST_SKIP() << (net).error()

}  // namespace vh::test
