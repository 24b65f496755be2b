// The first connection through a SOCKS5 upstream that drops bytes sent behind its greeting
// (microsocks), against a step-by-step handshake through the same proxy in the same run.
//
//   first:     a fresh process state: pipelining is tried, the replies behind the method reply
//              never come, and the step-by-step attempt on a second connection finishes the dial
//   reference: the next dial, step by step from the start
//
// Usage: firstconn_bench [--rounds R] [--login]   (default: 5 rounds; each round uses a new
//        microsocks, so that the no-pipelining memory starts empty for it)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "upstream/upstream.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "firstconn_bench: %s\n", what.c_str());
  std::exit(1);
}

int freePort(int& fdOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) die("listen");
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  fdOut = fd;
  return ntohs(sa.sin_port);
}

bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

pid_t startMicrosocks(int port, bool login) {
  std::string p = std::to_string(port);
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (login)
      ::execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), "-u", "bench", "-P",
              "bench-pass", nullptr);
    else
      ::execl("/usr/bin/microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), nullptr);
    ::_exit(127);
  }
  for (int i = 0; i < 250 && !canConnect(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// One dial through the upstream to the origin; seconds taken.
double dialOnce(vh::asio::io_context& io, const vh::Upstream& u, int originPort) {
  using namespace vh;
  double secs = -1;
  auto t0 = Clock::now();
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto c = co_await u.DialTCP(Clock::now() + std::chrono::seconds(25), "127.0.0.1", originPort);
        if (!c) {
          std::fprintf(stderr, "dial failed: %s\n", c.error().Error().c_str());
          co_return;
        }
        secs = std::chrono::duration<double>(Clock::now() - t0).count();
        (*c)->close();
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::seconds(30));
  if (secs < 0) die("a dial failed or took over 30 s");
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool login = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--login")
      login = true;
    else
      die("usage: firstconn_bench [--rounds R] [--login]");
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::unsetenv("QVVH_NO_PIPELINE");
  int originFd = -1;
  int originPort = freePort(originFd);  // the kernel completes connections to it; nothing is read

  std::vector<double> first, step;
  for (int r = 0; r < rounds; ++r) {
    int probe = -1;
    int port = freePort(probe);
    ::close(probe);
    pid_t ms = startMicrosocks(port, login);
    vh::Upstream u;
    u.Type = "socks5";
    u.Host = "127.0.0.1";
    u.Port = port;
    if (login) {
      u.Username = "bench";
      u.Password = "bench-pass";
    }
    vh::asio::io_context io;
    if (!u.canPipeline()) die("pipelining already off for a fresh port");
    first.push_back(dialOnce(io, u, originPort));
    if (u.canPipeline()) die("pipelining stayed on for microsocks");
    step.push_back(dialOnce(io, u, originPort));
    stop(ms);
  }
  double f = median(first), s = median(step);
  std::printf("microsocks%s, %d rounds, medians shown\n", login ? " with a login" : "", rounds);
  std::printf("first connection (pipelined try, then the race): %9.3f ms  worst %9.3f ms\n", f * 1e3,
              *std::max_element(first.begin(), first.end()) * 1e3);
  std::printf("step-by-step connection (reference):             %9.3f ms\n", s * 1e3);
  std::printf("first minus reference: %.3f ms (goal: at most 2000 ms)\n", (f - s) * 1e3);
  ::close(originFd);
  return 0;
}
