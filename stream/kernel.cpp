#include "stream/kernel.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace vh {

SocketPeek peekSocket(int fd) {
  char probe;
  ssize_t k;
  do {
    k = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (k < 0 && errno == EINTR);
  if (k > 0) return SocketPeek::bytes;
  if (k == 0) return SocketPeek::end;
  return errno == EAGAIN || errno == EWOULDBLOCK ? SocketPeek::empty : SocketPeek::error;
}

Task<error_code> waitSocketReadable(tcp::socket& s) {
  // The reactor is edge-triggered and a wait is not tried at once: wait only for an empty socket.
  if (peekSocket(s.native_handle()) != SocketPeek::empty) co_return error_code{};
  auto [ec] = co_await s.async_wait(tcp::socket::wait_read, asTuple);
  co_return ec;
}

std::optional<std::chrono::microseconds> measuredRoundTrip(std::chrono::microseconds measured) {
  if (measured >= std::chrono::seconds(1)) return std::nullopt;
  return measured;
}

}  // namespace vh
