#include "support/netns.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#endif

namespace vh::test {

namespace {

const char* findTool(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

const char* tcPath() { return findTool({"/usr/sbin/tc", "/sbin/tc"}); }
const char* ipPath() { return findTool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}); }
const char* nsenterPath() { return findTool({"/usr/bin/nsenter", "/bin/nsenter"}); }

// The classes that drop: an htb root whose classes 1:1 and 1:2 feed queues of no room; 1:2 takes
// the SYNs of a dropTo, its queue 20: counting them.
constexpr const char* kDropClass = "1:1";
constexpr const char* kSynClass = "1:2";

bool isV6(const std::string& ip) { return ip.find(':') != std::string::npos; }

}  // namespace

std::string PartialNet::fail(const std::string& why) {
  if (error_.empty()) error_ = why;
  return error_;
}

PartialNet::PartialNet(const Setup& setup) {
  if (!start(setup)) return;
  if (!sh({ipPath(), "link", "set", "lo", "up"})) return;
  for (const auto& a : setup.addrs) {
    // No duplicate address detection: nothing else is on this lo, and the address is usable at once.
    const bool ok = isV6(a) ? sh({ipPath(), "addr", "add", a + "/128", "dev", "lo", "nodad"})
                            : sh({ipPath(), "addr", "add", a + "/32", "dev", "lo"});
    if (!ok) return;
  }
  // Unclassified packets go to the direct queue, untouched.
  auto r = run(inside({tcPath(), "qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "direct_qlen", "1000"}));
  for (auto [cls, handle] : {std::pair{kDropClass, "10:"}, std::pair{kSynClass, "20:"}}) {
    if (r.status == 0)
      r = run(inside({tcPath(), "class", "add", "dev", "lo", "parent", "1:", "classid", cls, "htb", "rate", "10gbit",
                      "quantum", "1514"}));
    if (r.status == 0)
      r = run(inside({tcPath(), "qdisc", "add", "dev", "lo", "parent", cls, "handle", handle, "pfifo", "limit", "0"}));
  }
  if (r.status != 0) fail("the kernel did not take the tc rules (htb, pfifo limit 0): " + r.err);
}

bool PartialNet::start(const Setup& setup) {
#ifndef __linux__
  (void)setup;
  fail("network namespaces are Linux only");
  return false;
#else
  if (::geteuid() != 0) {
    fail("needs root (a network namespace and tc rules of its own)");
    return false;
  }
  if (!tcPath() || !ipPath() || !nsenterPath()) {
    fail("needs tc and ip (package iproute2) and nsenter (util-linux)");
    return false;
  }
  const std::string hosts = dir_ / "hosts";
  {
    std::ofstream f(hosts, std::ios::trunc);
    f << "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
    for (const auto& [addr, name] : setup.hosts) f << addr << '\t' << name << '\n';
    if (!f) {
      fail("cannot write " + hosts);
      return false;
    }
  }
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    fail("pipe failed");
    return false;
  }
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    fail("pipe failed");
    return false;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only system calls from here: the test process may have other threads.
    ::close(ready[0]);
    ::close(hold[1]);
    if (::dup2(ready[1], 3) < 0 || ::dup2(hold[0], 4) < 0) ::_exit(1);
    // None of the test's sockets may stay open for the namespace's life.
    if (::syscall(SYS_close_range, 5U, ~0U, 0U) != 0)
      for (int fd = 5; fd < 4096; ++fd) ::close(fd);
    int err = 0;
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
      err = errno;
    (void)!::write(3, &err, sizeof err);
    ::close(3);
    char c;
    while (::read(4, &c, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  if (pid_ < 0) {
    ::close(ready[0]);
    ::close(hold[1]);
    fail("fork failed");
    return false;
  }
  hold_ = hold[1];
  int err = -1;
  ssize_t n;
  while ((n = ::read(ready[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (n != static_cast<ssize_t>(sizeof err) || err != 0) {
    fail(std::string("cannot make the namespaces: ") + (n == sizeof err ? std::strerror(err) : "the child ended"));
    return false;
  }
  return true;
#endif
}

PartialNet::~PartialNet() {
  if (hold_ >= 0) ::close(hold_);
  if (pid_ > 0) {
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

std::vector<std::string> PartialNet::inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> in{nsenterPath() ? nsenterPath() : "nsenter", "-t", std::to_string(pid_), "-n", "-m", "--"};
  in.insert(in.end(), argv.begin(), argv.end());
  return in;
}

bool PartialNet::sh(const std::vector<std::string>& argv) const {
  if (pid_ <= 0) return false;
  auto r = run(inside(argv), {}, "", std::chrono::seconds(10));
  if (r.status == 0) return true;
  std::string line;
  for (const auto& a : argv) line += a + " ";
  ADD_FAILURE() << line << "failed (" << r.status << "): " << r.err << r.out;
  return false;
}

bool PartialNet::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{ipPath() ? ipPath() : "ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  return sh(argv);
}

bool PartialNet::addFilter(bool v6, const std::vector<std::string>& matches, const char* flowid,
                           std::vector<int>& prios) {
  const int prio = nextPrio_++;
  std::vector<std::string> argv{tcPath(), "filter", "add", "dev", "lo", "parent", "1:", "protocol",
                                v6 ? "ipv6" : "ip", "prio", std::to_string(prio), "u32"};
  argv.insert(argv.end(), matches.begin(), matches.end());
  argv.insert(argv.end(), {"flowid", flowid});
  if (!sh(argv)) return false;
  prios_.push_back(prio);
  prios.push_back(prio);
  return true;
}

bool PartialNet::dropTo(const std::string& ip) {
  if (!ok()) return false;
  auto& prios = dropTo_[ip];
  if (isV6(ip)) return addFilter(true, {"match", "ip6", "dst", ip + "/128"}, kDropClass, prios);
  // TCP (protocol 6) with SYN set in its flags, byte 13 behind a 20-byte IPv4 header; the lower
  // priority comes first.
  return addFilter(false, {"match", "ip", "dst", ip + "/32", "match", "ip", "protocol", "6", "0xff", "match", "u8",
                           "0x02", "0x02", "at", "33"},
                   kSynClass, prios) &&
         addFilter(false, {"match", "ip", "dst", ip + "/32"}, kDropClass, prios);
}

bool PartialNet::passTo(const std::string& ip) {
  auto it = dropTo_.find(ip);
  if (!ok() || it == dropTo_.end()) return false;
  bool done = true;
  for (int prio : it->second) {
    done = sh({tcPath(), "filter", "del", "dev", "lo", "parent", "1:", "prio", std::to_string(prio)}) && done;
    std::erase(prios_, prio);
  }
  dropTo_.erase(it);
  return done;
}

bool PartialNet::dropPort(uint16_t port, Way way) {
  if (!ok()) return false;
  const std::string p = std::to_string(port);
  std::vector<int> prios;
  for (const char* side : {"sport", "dport"}) {
    if ((way == Way::from && side[0] == 'd') || (way == Way::to && side[0] == 's')) continue;
    if (!addFilter(false, {"match", "ip", side, p, "0xffff"}, kDropClass, prios)) return false;
  }
  return true;
}

bool PartialNet::clearDrops() {
  if (!ok()) return false;
  dropTo_.clear();
  // The kernel calls deleting filters that are not there an error.
  if (prios_.empty()) return true;
  prios_.clear();
  return sh({tcPath(), "filter", "del", "dev", "lo", "parent", "1:"});
}

long PartialNet::droppedSyns() const {
  if (!ok()) return -1;
  auto r = run(inside({tcPath(), "-s", "qdisc", "show", "dev", "lo"}));
  const auto at = r.out.find("qdisc pfifo 20:");
  const auto dropped = at == std::string::npos ? at : r.out.find("dropped ", at);
  if (r.status != 0 || dropped == std::string::npos) return -1;
  return std::strtol(r.out.c_str() + dropped + 8, nullptr, 10);
}

namespace {
#ifdef __linux__
// Enters the namespace of kind (net, mnt) of pid; home receives this thread's one to come back to.
bool enterNs(pid_t pid, const char* kind, int type, int& home) {
  home = ::open((std::string("/proc/thread-self/ns/") + kind).c_str(), O_RDONLY | O_CLOEXEC);
  int there = pid > 0 ? ::open(("/proc/" + std::to_string(pid) + "/ns/" + kind).c_str(), O_RDONLY | O_CLOEXEC) : -1;
  const bool in = home >= 0 && there >= 0 && ::setns(there, type) == 0;
  if (there >= 0) ::close(there);
  return in;
}
#endif
}  // namespace

PartialNet::Scope::Scope(const PartialNet& net, bool hostsToo) {
#ifdef __linux__
  inNet_ = enterNs(net.pid_, "net", CLONE_NEWNET, homeNet_);
  if (hostsToo) inMnt_ = enterNs(net.pid_, "mnt", CLONE_NEWNS, homeMnt_);
  ok_ = inNet_ && (!hostsToo || inMnt_);
#else
  (void)net;
  (void)hostsToo;
#endif
}

PartialNet::Scope::~Scope() {
#ifdef __linux__
  // Staying inside would move the rest of the run there.
  if (inMnt_ && ::setns(homeMnt_, CLONE_NEWNS) != 0) std::abort();
  if (inNet_ && ::setns(homeNet_, CLONE_NEWNET) != 0) std::abort();
#endif
  for (int fd : {homeNet_, homeMnt_})
    if (fd >= 0) ::close(fd);
}

}  // namespace vh::test
