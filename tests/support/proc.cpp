#include "support/proc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace vh::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vhtest.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

std::vector<std::string> buildEnv(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (changes.count(key)) continue;
    out.push_back(kv);
  }
  for (auto& [k, v] : changes)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& env, int in, int out, int err) {
  std::vector<std::string> envs = buildEnv(env);
  std::vector<char*> envp, args;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) ::dup2(out, 1);
    if (err >= 0) ::dup2(err, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// pipe2 where there is one; elsewhere (macOS) the flag follows at once, before any child starts.
bool cloexecPipe(int fd[2]) {
#ifdef __linux__
  return ::pipe2(fd, O_CLOEXEC) == 0;
#else
  if (::pipe(fd) != 0) return false;
  ::fcntl(fd[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fd[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& input,
              std::chrono::milliseconds timeout) {
  int pin[2], pout[2], perr[2];
  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading early must not end the test
  // Close-on-exec, so that nothing the child starts keeps our ends of the pipes open.
  if (!cloexecPipe(pin) || !cloexecPipe(pout) || !cloexecPipe(perr))
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, env, pin[0], pout[1], perr[1]);
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  RunResult r;
  size_t inOff = 0;
  if (input.empty()) {
    ::close(pin[1]);
    pin[1] = -1;
  } else {
    ::fcntl(pin[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[3];
    int n = 0;
    if (outOpen) fds[n++] = {pout[0], POLLIN, 0};
    if (errOpen) fds[n++] = {perr[0], POLLIN, 0};
    if (pin[1] >= 0) fds[n++] = {pin[1], POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left.count(), 200)));
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == pin[1]) {
        ssize_t w = ::write(pin[1], input.data() + inOff, input.size() - inOff);
        if (w > 0) inOff += static_cast<size_t>(w);
        if (w < 0 || inOff == input.size()) {
          ::close(pin[1]);
          pin[1] = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      bool isOut = fds[i].fd == pout[0];
      if (got <= 0) {
        (isOut ? outOpen : errOpen) = false;
      } else {
        (isOut ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  if (pin[1] >= 0) ::close(pin[1]);
  ::close(pout[0]);
  ::close(perr[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = decodeStatus(st);
  return r;
}

Child::Child(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& logPath) {
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int out = devnull;
  if (!logPath.empty()) out = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = spawn(argv, env, devnull, out, out);
  if (out != devnull) ::close(out);
  ::close(devnull);
}

Child::~Child() {
  if (pid_ > 0 && !status_) stop(SIGTERM, std::chrono::seconds(5));
}

Child::Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_) { o.pid_ = -1; }
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_) stop(SIGTERM, std::chrono::seconds(5));
    pid_ = o.pid_;
    status_ = o.status_;
    o.pid_ = -1;
  }
  return *this;
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = decodeStatus(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Child::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

std::optional<int> Child::stop(int sig, std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || status_) return status_;
  ::kill(pid_, sig);
  if (auto s = wait(timeout)) return s;
  ::kill(pid_, SIGKILL);
  return wait(std::chrono::seconds(5));
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int listenOnLoopback(int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, backlog) == 0) return fd;
  ::close(fd);
  return -1;
}

int holdLoopbackPort(int port, std::chrono::milliseconds limit) {
  int fd = -1;
  waitFor(
      [&] {
        fd = listenOnLoopback(port, 1);
        return fd >= 0;
      },
      limit);
  return fd;
}

bool waitForPort(int port, std::chrono::milliseconds timeout) {
  return waitFor(
      [port] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
      },
      timeout);
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  if (const char* old = ::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

EnvVar::~EnvVar() {
  if (old_)
    ::setenv(name_, old_->c_str(), 1);
  else
    ::unsetenv(name_);
}

}  // namespace vh::test
