#include <limits.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#ifdef __linux__
#include <linux/sockios.h>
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

void openURL(const std::string& url) {
  // xdg-open stands in for macOS "open"; when it is absent nothing happens.
  static const char* candidates[] = {"/usr/bin/xdg-open", "/usr/local/bin/xdg-open", "/bin/xdg-open"};
  for (const char* p : candidates) {
    if (::access(p, X_OK) != 0) continue;
    auto pid = spawnDetached(p, {url});
    if (pid) {
      pid_t child = *pid;
      std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
    }
    return;
  }
}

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

}  // namespace vh
