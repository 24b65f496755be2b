#include "support/account.hpp"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vh::test {

namespace {
constexpr char kDropFailed[] = "\x01could not drop privileges";
}  // namespace

OtherAccount::OtherAccount() {
  if (::geteuid() != 0) {
    unavailable_ = "acting as another account needs root (setuid to an unused ID)";
    return;
  }
  for (uid_t id = 65000; id < 65500; ++id) {
    if (::getpwuid(id) || ::getgrgid(static_cast<gid_t>(id))) continue;
    uid_ = id;
    gid_ = static_cast<gid_t>(id);
    return;
  }
  unavailable_ = "no unused user ID between 65000 and 65500";
}

std::optional<std::string> OtherAccount::run(const std::function<std::string()>& body) const {
  if (unavailable_) return std::nullopt;
  int p[2];
  if (::pipe(p) != 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(p[0]);
    ::close(p[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(p[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0 || ::geteuid() != uid_ ||
        ::setuid(0) == 0)  // root must be gone for good
      out = kDropFailed;
    else
      out = body();
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd fd{p[0], POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (timedOut || got == kDropFailed) return std::nullopt;
  return got;
}

std::string errnoText(int err) { return err == 0 ? "ok" : std::strerror(err); }

}  // namespace vh::test
