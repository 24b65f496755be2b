#include "common/secret.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>
#if defined(__linux__)
#include <sys/random.h>
#else
#include <unistd.h>  // getentropy
#endif

namespace vh {

std::string randHex(size_t n) {
  std::vector<unsigned char> buf(n);
  size_t got = 0;
  while (got < n) {
#if defined(__linux__)
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(r);
#else
    size_t chunk = std::min<size_t>(256, n - got);
    if (getentropy(buf.data() + got, chunk) != 0) {
      std::fputs("random source failed\n", stderr);
      std::abort();
    }
    got += chunk;
#endif
  }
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

}  // namespace vh
