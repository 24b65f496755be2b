#include "support/squatter.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "support/proc.hpp"

namespace vh::test {
namespace {

// The child of a process with threads may use nothing that locks: these helpers stay with
// system calls and fixed buffers.
constexpr size_t kMaxRequest = 65536;

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Where the head ends (past its blank line), or 0.
size_t headEnd(const char* p, size_t n) {
  for (size_t i = 3; i < n; ++i)
    if (p[i - 3] == '\r' && p[i - 2] == '\n' && p[i - 1] == '\r' && p[i] == '\n') return i + 1;
  return 0;
}

size_t contentLength(const char* p, size_t n) {
  static const char kName[] = "content-length:";
  const size_t k = sizeof kName - 1;
  for (size_t i = 0; i + k <= n; ++i) {
    size_t j = 0;
    while (j < k) {
      char c = p[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kName[j]) break;
      ++j;
    }
    if (j < k) continue;
    size_t at = i + k, v = 0;
    while (at < n && p[at] == ' ') ++at;
    while (at < n && p[at] >= '0' && p[at] <= '9' && v < kMaxRequest) v = v * 10 + static_cast<size_t>(p[at++] - '0');
    return v;
  }
  return 0;
}

[[noreturn]] void serve(int ln, int report, const char* answer, size_t answerLen) {
  static char buf[kMaxRequest];
  for (;;) {
    int c = ::accept(ln, nullptr, nullptr);
    if (c < 0) continue;
    size_t got = 0, end = 0, want = 0;
    for (int rounds = 0; rounds < 100 && got < sizeof buf; ++rounds) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) {
        if (end) break;
        continue;
      }
      ssize_t n = ::read(c, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (!end && (end = headEnd(buf, got))) want = contentLength(buf, end);
      if (end && got >= end + want) break;
    }
    if (got > 0) {
      uint32_t len = static_cast<uint32_t>(got);
      if (!writeAll(report, reinterpret_cast<const char*>(&len), sizeof len) || !writeAll(report, buf, got)) _exit(0);
    }
    writeAll(c, answer, answerLen);
    ::close(c);
  }
}

}  // namespace

Squatter::Squatter(int port) {
  // 200 to everything, with a body that looks the part to a client that reads no further.
  static const std::string body =
      R"({"ok":true,"proof":")" + std::string(64, '0') + R"(","version":"1.0.1"})";
  static const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  int fromChild[2];
  if (::pipe(fromChild) != 0) return;
  ::fcntl(fromChild[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fromChild[1], F_SETFD, FD_CLOEXEC);
  long maxFd = ::sysconf(_SC_OPEN_MAX);
  if (maxFd < 0 || maxFd > 65536) maxFd = 65536;
  const bool asOther = ::geteuid() == 0;
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(fromChild[0]);
    ::close(fromChild[1]);
    return;
  }
  if (pid_ == 0) {
    // Nothing of the test's (its listeners above all) stays open in the stranger.
    for (int fd = 3; fd < maxFd; ++fd)
      if (fd != fromChild[1]) ::close(fd);
    // Ready report: the port, and whether the account changed; port 0 when listening failed.
    int32_t ready[2] = {0, 0};
    if (asOther) {
      if (::setgroups(0, nullptr) == 0 && ::setgid(kUid) == 0 && ::setuid(kUid) == 0 && ::getuid() == kUid)
        ready[1] = 1;
      else
        _exit(1);
    }
    int ln = listenOnLoopback(port, 16);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (ln >= 0 && ::getsockname(ln, reinterpret_cast<sockaddr*>(&a), &len) == 0) ready[0] = ntohs(a.sin_port);
    writeAll(fromChild[1], reinterpret_cast<const char*>(ready), sizeof ready);
    if (ready[0] == 0) _exit(1);
    serve(ln, fromChild[1], answer.data(), answer.size());
  }
  ::close(fromChild[1]);
  from_ = fromChild[0];
  int32_t ready[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof ready) {
    ssize_t n = ::read(from_, reinterpret_cast<char*>(ready) + got, sizeof ready - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof ready) {
    port_ = ready[0];
    foreign_ = ready[1] == 1;
  }
  reader_ = std::thread([this] { collect(); });
}

Squatter::~Squatter() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (reader_.joinable()) reader_.join();
  if (from_ >= 0) ::close(from_);
}

void Squatter::collect() {
  for (;;) {
    uint32_t len = 0;
    auto readFull = [this](char* p, size_t n) {
      while (n > 0) {
        ssize_t r = ::read(from_, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
      }
      return true;
    };
    if (!readFull(reinterpret_cast<char*>(&len), sizeof len)) return;
    std::string raw(len, '\0');
    if (!readFull(raw.data(), len)) return;
    SeenRequest req;
    if (auto parsed = parseSeenRequest(raw)) req = *parsed;
    else req.body = raw;  // not even a head: kept whole, so a secret in it still counts
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(req));
  }
}

std::vector<SeenRequest> Squatter::requests() {
  std::lock_guard lk(mu_);
  return seen_;
}

}  // namespace vh::test
