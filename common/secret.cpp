#include "common/secret.hpp"

#include <fcntl.h>
#include <sys/random.h>  // getrandom; getentropy where macOS declares it
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace vh {
namespace {

[[noreturn]] void randomFailed() {
  std::fputs("random source failed\n", stderr);
  std::abort();
}

#if !defined(__linux__) || defined(VH_PORTABLE)
// The last resort, for a kernel older than its getentropy: the device every Unix has.
void fromDevice(unsigned char* p, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) randomFailed();
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) randomFailed();
    p += r;
    n -= static_cast<size_t>(r);
  }
  ::close(fd);
}
#endif

void fill(unsigned char* p, size_t n) {
#if defined(__linux__) && !defined(VH_PORTABLE)
  while (n > 0) {
    ssize_t r = getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      randomFailed();
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
#else
  // getentropy hands out at most 256 bytes a call, on macOS as elsewhere.
  while (n > 0) {
    size_t chunk = std::min<size_t>(256, n);
    if (getentropy(p, chunk) != 0) {
      if (errno != ENOSYS) randomFailed();
      fromDevice(p, n);
      return;
    }
    p += chunk;
    n -= chunk;
  }
#endif
}

}  // namespace

std::string randHex(size_t n) {
  std::vector<unsigned char> buf(n);
  fill(buf.data(), n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : buf) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool constEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early-exit compare.
  volatile unsigned char sink = acc;
  return sink == 0;
}

bool LocalLogin::admits(std::string_view givenUser, std::string_view givenPass) const {
  if (user.empty()) return true;
  const bool userOK = constEq(givenUser, user);
  const bool passOK = constEq(givenPass, pass);
  return userOK & passOK;
}

}  // namespace vh
