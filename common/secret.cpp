#include "common/secret.hpp"

#include <fcntl.h>
#include <sys/random.h>  // getrandom; getentropy where macOS declares it
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key is a valid one; HMAC() takes a null pointer for it only with length 0.
  static const unsigned char none = 0;
  const void* k = key.empty() ? static_cast<const void*>(&none) : key.data();
  const auto* m = message.empty() ? &none : reinterpret_cast<const unsigned char*>(message.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, message.size(), digest, &len)) {
    std::fputs("HMAC failed\n", stderr);
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

bool isChallenge(std::string_view s) {
  if (s.size() != 2 * kChallengeBytes) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string aliveProof(std::string_view token, std::string_view challenge) {
  std::string message = "quorvane-vantry-helper alive v1\n";
  message += challenge;
  return hmacSha256Hex(token, message);
}

bool LocalLogin::admits(std::string_view givenUser, std::string_view givenPass) const {
  if (user.empty()) return true;
  const bool userOK = constEq(givenUser, user);
  const bool passOK = constEq(givenPass, pass);
  return userOK & passOK;
}

}  // namespace vh
