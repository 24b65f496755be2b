#include <limits.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#if defined(__GLIBC__) && !defined(VH_PORTABLE)
#include <malloc.h>
#endif
#ifdef __linux__
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "instance/platform.hpp"

namespace vh {

const std::string& programName();

#if defined(__linux__) && !defined(VH_PORTABLE)
std::string selfPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return programName();
  buf[n] = '\0';
  char resolved[PATH_MAX];
  if (::realpath(buf, resolved)) return resolved;
  return std::string(buf, static_cast<size_t>(n));
}
#else
// No /proc: the program as it was started, found the way execvp found it.
std::string selfPath() {
  const char* path = std::getenv("PATH");
  return resolveProgramPath(programName(), path ? path : "");
}
#endif

namespace {
// xdg-open where the shell would find it, from PATH's absolute folders; else where systems keep it.
std::string findOpener() {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    size_t end = dirs.find(':');
    std::string_view dir = dirs.substr(0, end);
    dirs = end == std::string_view::npos ? std::string_view() : dirs.substr(end + 1);
    if (dir.empty() || dir[0] != '/') continue;  // never a program from the working folder
    std::string candidate = std::string(dir) + "/xdg-open";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  for (const char* p : {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"})
    if (::access(p, X_OK) == 0) return p;
  return {};
}
}  // namespace

std::expected<Opener, std::string> startOpener(const std::string& url) {
  // xdg-open stands in for macOS "open".
  const std::string opener = findOpener();
  if (opener.empty()) return std::unexpected(std::string("xdg-open was not found (PATH, /usr/bin, /usr/local/bin, /bin)"));
  auto pid = spawnDetached(opener, {url});
  if (!pid) return std::unexpected(pid.error());
  return Opener{*pid, "xdg-open"};
}

#if defined(__linux__) && !defined(VH_PORTABLE)
ProcessFacts processFacts(pid_t pid) {
  ProcessFacts f;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) f.ended = true;
    return f;
  }
  f.owner = st.st_uid;
  char buf[PATH_MAX];
  ssize_t n = ::readlink((dir + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    f.program = std::string(buf, static_cast<size_t>(n));
  } else if (n < 0 && errno == ENOENT) {
    // A zombie keeps its /proc folder but no longer its program.
    f.ended = true;
  }
  return f;
}
#else
// Without /proc, kill(pid, 0) is all that is asked.
ProcessFacts processFacts(pid_t) { return {}; }
#endif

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

namespace {
// A connect that took the initial retransmission timeout (1 s, RFC 6298) or longer had its SYN
// sent again: what it took is no round trip.
std::optional<std::chrono::microseconds> measuredRoundTrip(std::chrono::microseconds measured) {
  if (measured >= std::chrono::seconds(1)) return std::nullopt;
  return measured;
}
}  // namespace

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

#if defined(__GLIBC__) && !defined(VH_PORTABLE)
// glibc gives back the top of the heap by itself, but not the free pages between chunks in use:
// malloc_trim returns those too.
void releaseFreeMemory() { ::malloc_trim(0); }
#else
void releaseFreeMemory() {}
#endif

}  // namespace vh
