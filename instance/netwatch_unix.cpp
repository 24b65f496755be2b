// Linux: rtnetlink, in every build (no other system has it, and no POSIX call tells of changes).
// Elsewhere nothing is watched.
#include "instance/netwatch.hpp"

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#endif

namespace vh {

#ifdef __linux__
namespace {

constexpr size_t kHdrLen = NLMSG_ALIGN(sizeof(nlmsghdr));

// Calls f(type, data, length) for each attribute in [p, p + n).
template <class F>
void eachAttr(const unsigned char* p, size_t n, F f) {
  while (n >= sizeof(rtattr)) {
    rtattr a;
    std::memcpy(&a, p, sizeof a);
    if (a.rta_len < sizeof a || a.rta_len > n) return;
    f(a.rta_type, p + RTA_LENGTH(0), a.rta_len - RTA_LENGTH(0));
    const size_t step = RTA_ALIGN(a.rta_len);
    if (step >= n) return;
    p += step;
    n -= step;
  }
}

template <class T>
void append(std::string& key, const T& v) {
  key.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The addresses and default routes the kernel has, learnt from a dump at the start and kept by
// its messages since, so that only a real change counts: an address renewed (IPv6 does so on every
// router advertisement) or a route put back as it was is none.
class NetlinkFeed {
 public:
  explicit NetlinkFeed(int fd) : fd_(fd) { learn(); }
  void lost() {
    addrs_.clear();
    routes_.clear();
    learn();
  }

  bool changed(const unsigned char* data, size_t n) {
    bool any = false;
    for (size_t off = 0; n - off >= kHdrLen;) {
      nlmsghdr h;
      std::memcpy(&h, data + off, sizeof h);
      if (h.nlmsg_len < kHdrLen || h.nlmsg_len > n - off) break;
      const unsigned char* body = data + off + kHdrLen;
      const size_t len = h.nlmsg_len - kHdrLen;
      if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
        if (dumpSeq_ != 0 && h.nlmsg_seq == dumpSeq_) dumpEnded(h.nlmsg_type == NLMSG_ERROR ? errorOf(body, len) : 0);
      } else {
        // While the dump runs, what it finds was there before.
        any |= apply(h.nlmsg_type, body, len) && dumpSeq_ == 0;
      }
      off += NLMSG_ALIGN(h.nlmsg_len);
      if (off > n) break;
    }
    return any;
  }

 private:
  static int errorOf(const unsigned char* body, size_t len) {
    nlmsgerr e{};
    if (len >= sizeof e) std::memcpy(&e, body, sizeof e);
    return e.error;
  }

  void learn() {
    dumps_ = {RTM_GETADDR, RTM_GETROUTE};
    sendDump();
  }

  void sendDump() {
    dumpSeq_ = 0;
    if (dumps_.empty()) return;
    struct {
      nlmsghdr h;
      rtmsg body;  // an ifaddrmsg is shorter; its family comes first all the same
    } req{};
    req.h.nlmsg_len = sizeof req;
    req.h.nlmsg_type = dumps_.front();
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq_;
    req.body.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
      dumps_.clear();  // what is known stays partial; changes still count
      return;
    }
    dumpSeq_ = seq_;
  }

  void dumpEnded(int error) {
    // Busy: a dump begun before a loss is still running; reading drives it to its end.
    if (error != -EBUSY) dumps_.pop_front();
    sendDump();
  }

  // Whether the message added or removed an address or a default route.
  bool apply(uint16_t type, const unsigned char* body, size_t len) {
    if (type == RTM_NEWADDR || type == RTM_DELADDR) {
      ifaddrmsg m;
      if (len < sizeof m) return false;
      std::memcpy(&m, body, sizeof m);
      std::string key, local, address;
      append(key, m.ifa_family);
      append(key, m.ifa_index);
      const size_t at = NLMSG_ALIGN(sizeof m);
      if (len > at)
        eachAttr(body + at, len - at, [&](uint16_t t, const unsigned char* p, size_t k) {
          if (t == IFA_LOCAL) local.assign(reinterpret_cast<const char*>(p), k);
          if (t == IFA_ADDRESS) address.assign(reinterpret_cast<const char*>(p), k);
        });
      key += local.empty() ? address : local;  // IFA_ADDRESS is the far end of a point-to-point link
      // An address still being checked for duplicates (or found one) cannot be used yet.
      const bool usable = type == RTM_NEWADDR && !(m.ifa_flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED));
      return usable ? addrs_.insert(key).second : addrs_.erase(key) > 0;
    }
    if (type == RTM_NEWROUTE || type == RTM_DELROUTE) {
      rtmsg m;
      if (len < sizeof m) return false;
      std::memcpy(&m, body, sizeof m);
      if (m.rtm_dst_len != 0 || (m.rtm_flags & RTM_F_CLONED)) return false;
      std::string key;
      uint32_t table = m.rtm_table;
      append(key, m.rtm_family);
      append(key, m.rtm_type);
      std::string rest;
      const size_t at = NLMSG_ALIGN(sizeof m);
      if (len > at)
        eachAttr(body + at, len - at, [&](uint16_t t, const unsigned char* p, size_t k) {
          if (t == RTA_TABLE && k == sizeof table) std::memcpy(&table, p, k);
          if (t == RTA_GATEWAY || t == RTA_OIF || t == RTA_PRIORITY || t == RTA_MULTIPATH) {
            append(rest, t);
            rest.append(reinterpret_cast<const char*>(p), k);
          }
        });
      append(key, table);
      key += rest;
      return type == RTM_NEWROUTE ? routes_.insert(key).second : routes_.erase(key) > 0;
    }
    return false;
  }

  int fd_;  // the watch owns it
  uint32_t seq_ = 0, dumpSeq_ = 0;
  std::deque<uint16_t> dumps_;  // still to ask for
  std::set<std::string> addrs_, routes_;
};

}  // namespace

std::optional<NetworkWatch::Feed> NetworkWatch::openFeed() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::nullopt;
  sockaddr_nl self{};
  self.nl_family = AF_NETLINK;
  self.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto feed = std::make_shared<NetlinkFeed>(fd);
  return Feed{fd, [feed](const unsigned char* d, size_t n) { return feed->changed(d, n); }, [feed] { feed->lost(); }};
}
#else
std::optional<NetworkWatch::Feed> NetworkWatch::openFeed() { return std::nullopt; }
#endif

}  // namespace vh
