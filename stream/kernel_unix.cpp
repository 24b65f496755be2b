#include <sys/ioctl.h>

#ifdef __linux__
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include <cstddef>

#include "stream/kernel.hpp"

namespace vh {

#ifdef __linux__
// Every Linux build, the portable one too. SIOCOUTQ counts the whole send queue: bytes not sent
// yet and bytes sent but not acknowledged. Either way the peer does not have them: a request held
// back by a dead local route is as unanswered as one lost on the way.
std::optional<size_t> unackedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<size_t>(queued);
}
#else
std::optional<size_t> unackedBytes(int) { return std::nullopt; }
#endif

#if defined(__linux__) && !defined(VH_PORTABLE)
std::optional<std::chrono::microseconds> connectRoundTrip(int fd, std::chrono::microseconds measured) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  const size_t needed = offsetof(tcp_info, tcpi_total_retrans) + sizeof ti.tcpi_total_retrans;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 || len < needed) return measuredRoundTrip(measured);
  // The kernel takes no sample from a segment it sent twice unless timestamps tell the answers
  // apart; with none taken after a resent SYN, it has nothing we could trust either.
  if (ti.tcpi_rtt == 0 && ti.tcpi_total_retrans > 0) return std::nullopt;
  return std::chrono::microseconds(ti.tcpi_rtt);
}
#else
std::optional<std::chrono::microseconds> connectRoundTrip(int, std::chrono::microseconds measured) {
  return measuredRoundTrip(measured);
}
#endif

}  // namespace vh
