#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>

#include "instance/platform.hpp"
#include "common/files.hpp"

extern char** environ;

namespace vh {
namespace {
std::string g_argv0;

void closeFrom(int lowest, int keep) {
  long max = ::sysconf(_SC_OPEN_MAX);
  // sysconf gives -1 when the limit is indeterminate; the cap bounds the loop then and under very
  // large limits.
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = lowest; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}
}  // namespace

void setProgramName(const char* argv0) { g_argv0 = argv0 ? argv0 : ""; }
const std::string& programName() { return g_argv0; }

std::string resolveProgramPath(const std::string& given, const std::string& searchPath) {
  if (given.empty()) return given;
  std::string p = given;
  if (p.find('/') == std::string::npos && !searchPath.empty()) {
    // The bound is <= so that an empty last entry counts: for "/bin:" the second round starts at
    // 5, the string's size, finds an empty dir and tries the current folder.
    for (size_t at = 0; at <= searchPath.size();) {
      size_t end = searchPath.find(':', at);
      if (end == std::string::npos) end = searchPath.size();
      std::string dir = searchPath.substr(at, end - at);
      at = end + 1;
      std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + given;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        p = candidate;
        break;
      }
    }
  }
  if (p[0] != '/') {
    if (p.rfind("./", 0) == 0) p = p.substr(2);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
  }
  char resolved[PATH_MAX];
  if (::realpath(p.c_str(), resolved)) return resolved;
  return p;
}

ProcessLook lookAtProcess(int64_t pid, const std::string& program) {
  // 0, -1 and below would address groups or every process; 1 is never a helper.
  if (pid <= 1 || pid > std::numeric_limits<pid_t>::max()) return ProcessLook::gone;
  const auto p = static_cast<pid_t>(pid);
  if (::kill(p, 0) != 0) {
    if (errno == ESRCH) return ProcessLook::gone;
    if (errno == EPERM) return ProcessLook::foreign;
  }
  const ProcessFacts facts = processFacts(p);
  if (facts.ended) return ProcessLook::gone;
  // kill() passes for root whoever owns the process; the owner says it then.
  if (facts.owner && *facts.owner != ::geteuid()) return ProcessLook::foreign;
  if (!facts.program) return ProcessLook::unknownProgram;
  std::string_view path = *facts.program;
  constexpr std::string_view kDeleted = " (deleted)";  // Linux, once the file was replaced
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path == program ? ProcessLook::thisProgram : ProcessLook::otherProgram;
}

std::expected<pid_t, std::string> spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  // Fork/exec by hand: posix_spawn has no portable "new session" flag on every libc we target.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return std::unexpected(sysErr("open", "/dev/null", errno));
  int errPipe[2];
  if (::pipe(errPipe) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(devnull);
    return std::unexpected(sysErr("pipe", "", e));
  }
  ::fcntl(errPipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(errPipe[1], F_SETFD, FD_CLOEXEC);
  // Built before the fork so that the child need not allocate memory. The pointers borrow from
  // path and args.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(devnull);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::unexpected(sysErr("fork/exec", path, e));
  }
  if (pid == 0) {
    ::setsid();
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // Descriptors the parent inherited (a browser's pipes, say) must not be held open by a
    // helper that may run for weeks; only the error pipe survives, and exec closes it.
    closeFrom(3, errPipe[1]);
    // exec keeps the signal mask, so signals blocked in the calling thread would stay blocked in
    // the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv.data(), environ);
    int e = errno;
    ssize_t w = ::write(errPipe[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::close(devnull);
  ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  // A successful exec closes the last write end and read gives 0; a full int is the child's errno,
  // and that child is reaped here.
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(sysErr("fork/exec", path, childErr));
  }
  // The running child is not waited for here; reaping it is left to the caller, as openURL does.
  return pid;
}

std::optional<Status> childEnded(pid_t pid, const std::string& name) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return Status(std::unexpected(sysErr("wait for", name, errno)));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status{};
  if (WIFEXITED(status))
    return Status(std::unexpected(name + " exited with status " + std::to_string(WEXITSTATUS(status))));
  if (WIFSIGNALED(status))
    return Status(std::unexpected(name + " was ended by signal " + std::to_string(WTERMSIG(status))));
  return Status(std::unexpected(name + " ended abnormally"));
}

void reapLater(pid_t pid) {
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

Status openURL(const std::string& url, std::chrono::milliseconds wait) {
  auto opener = startOpener(url);
  if (!opener) return std::unexpected(opener.error());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (auto end = childEnded(opener->pid, opener->name)) return *end;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
  reapLater(opener->pid);
  return {};
}

}  // namespace vh
