#pragma once
// Test plumbing: temporary folders, running programs, ports on loopback.
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Not every system has these (macOS lacks both in some SDKs): the tests' main ignores SIGPIPE, as
// the program's does, so plain flags do there.
#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif
#ifndef SOCK_CLOEXEC
#define SOCK_CLOEXEC 0
#endif

namespace vh::test {

// A fresh folder under the system's temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

// Environment changes for a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs argv to its end (killed after timeout), feeding input on standard input.
RunResult run(const std::vector<std::string>& argv, const EnvChanges& env = {}, const std::string& input = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A child that runs in the background until stopped; stopped (SIGTERM, then SIGKILL) on destruction.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const EnvChanges& env = {}, const std::string& logPath = "");
  ~Child();
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  pid_t pid() const { return pid_; }
  bool running();
  // Sends sig and waits up to timeout for the end; returns the exit status (128+signal if killed).
  std::optional<int> stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freePort();
// A socket listening on 127.0.0.1:port (0: a port the system picks), with SO_REUSEADDR; -1 when
// binding or listening failed. System calls alone: the forked child of a process with threads may
// call it.
int listenOnLoopback(int port, int backlog = 16);
// The same for a port that others take for a moment: tried until it is ours, within limit; -1
// when another program kept it. A holder that is bound but not yet listening lets our bind pass
// and then wins the listen, so only a socket that both bound and listens counts as ours.
int holdLoopbackPort(int port, std::chrono::milliseconds limit);
// True once something accepts TCP connections on 127.0.0.1:port, within timeout.
bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
             std::chrono::milliseconds step = std::chrono::milliseconds(20));

std::string slurp(const std::string& path);

// Sets (or, with nullptr, removes) an environment variable of this process for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace vh::test
