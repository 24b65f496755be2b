#include <limits.h>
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

#if defined(__GLIBC__) && !defined(VH_PORTABLE)
// glibc gives back the top of the heap by itself, but not the free pages between chunks in use:
// malloc_trim returns those too.
void releaseFreeMemory() { ::malloc_trim(0); }
#else
void releaseFreeMemory() {}
#endif

}  // namespace vh
