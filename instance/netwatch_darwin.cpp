// macOS: the routing socket (route(4)). Each read is one message; its header begins as every
// one's does (length, version, type).
// The route headers use the socket types without declaring them.
#include <sys/types.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "instance/netwatch.hpp"

namespace vh {
namespace {

class RouteSocketFeed {
 public:
  bool changed(const unsigned char* data, size_t n) {
    bool any = false;
    for (size_t off = 0; n - off >= 4;) {
      u_short len;
      std::memcpy(&len, data + off, sizeof len);
      if (len < 4 || len > n - off) break;
      any |= matters(data + off, len);
      off += len;
    }
    return any;
  }

 private:
  // An address added or removed, a link coming up or going down, the default route added,
  // removed or changed.
  bool matters(const unsigned char* msg, size_t len) {
    if (msg[2] != RTM_VERSION) return false;
    switch (msg[3]) {
      case RTM_NEWADDR:
      case RTM_DELADDR:
        return true;
      case RTM_IFINFO: {
        if_msghdr m;
        if (len < sizeof m) return false;
        std::memcpy(&m, msg, sizeof m);
        // Not every flag: a packet capture turning promiscuous mode on is no new network.
        const int state = m.ifm_flags & (IFF_UP | IFF_RUNNING);
        auto [it, fresh] = links_.try_emplace(m.ifm_index, state);
        if (fresh) return true;
        return std::exchange(it->second, state) != state;
      }
      case RTM_ADD:
      case RTM_DELETE:
      case RTM_CHANGE:
        return isDefaultRoute(msg, len);
      default:
        return false;
    }
  }

  // Whether the message's destination is the default route: 0.0.0.0 or ::, not a host route. The
  // first address after the header is the destination when RTA_DST is set.
  static bool isDefaultRoute(const unsigned char* msg, size_t len) {
    rt_msghdr m;
    if (len < sizeof m) return false;
    std::memcpy(&m, msg, sizeof m);
    if (m.rtm_errno != 0 || !(m.rtm_addrs & RTA_DST) || (m.rtm_flags & (RTF_HOST | RTF_WASCLONED))) return false;
    const unsigned char* sa = msg + sizeof m;
    const size_t room = len - sizeof m;
    if (room < 2) return false;
    const size_t saLen = std::min<size_t>(sa[0], room);
    if (sa[1] == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, sa, std::min(saLen, sizeof in));
      return in.sin_addr.s_addr == INADDR_ANY;
    }
    if (sa[1] == AF_INET6) {
      sockaddr_in6 in6{};
      std::memcpy(&in6, sa, std::min(saLen, sizeof in6));
      return IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
    }
    return false;
  }

  std::map<u_short, int> links_;  // each interface's up and running flags, as last told
};

}  // namespace

std::optional<NetworkWatch::Feed> NetworkWatch::openFeed() {
  const int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return std::nullopt;
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  auto feed = std::make_shared<RouteSocketFeed>();
  return Feed{fd, [feed](const unsigned char* d, size_t n) { return feed->changed(d, n); }, {}};
}

}  // namespace vh
