#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "stream/kernel.hpp"

namespace vh {

// The send buffer's bytes not yet acknowledged (unsent ones too, which a short request has none of).
std::optional<size_t> unackedBytes(int fd) {
  int n = 0;
  socklen_t len = sizeof n;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &len) != 0 || n < 0) return std::nullopt;
  return static_cast<size_t>(n);
}

// The kernel's smoothed round trip, in milliseconds. Like every BSD it takes no sample from a SYN
// it sent again; it then reports 0, as it does for a path under a millisecond, and the time the
// connect took tells the two apart: a resent SYN waited the initial timeout of 1 s first.
std::optional<std::chrono::microseconds> connectRoundTrip(int fd, std::chrono::microseconds measured) {
  tcp_connection_info ci{};
  socklen_t len = sizeof ci;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_CONNECTION_INFO, &ci, &len) == 0 && ci.tcpi_srtt > 0)
    return std::chrono::milliseconds(ci.tcpi_srtt);
  return measuredRoundTrip(measured);
}

}  // namespace vh
