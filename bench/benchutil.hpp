#pragma once
// What the benchmarks share: their command lines, interrupts and descriptor limit, loopback
// sockets done by hand (the reference side of a measurement must not go through the code it is
// compared with), a byte sink thread, the process's resident memory, the small statistics, and
// the delay line's namespace.
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/peers.hpp"
#include "support/proc.hpp"
#include "upstream/upstream.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 256 * 1024;

// Prints the program's name and what failed, and exits with 1.
[[noreturn]] void die(const std::string& what);

// SIGPIPE ignored; SIGINT and SIGTERM only mark the run interrupted, for its loops to end it.
void catchInterrupts();
bool interrupted();
// Sets this process's descriptor limit, soft and hard, to files; ends the program when it cannot.
void setFileLimit(rlim_t files);

// A command-line option: "--name value" when set takes a value, "--name" alone otherwise.
struct Option {
  const char* name;
  std::function<void(const char* value)> set;
  bool takesValue = true;
};
// "--name N": N read as a whole number (as atoi reads it) and brought within [low, high].
Option numberOption(const char* name, int& into, int low, int high = std::numeric_limits<int>::max());
// Applies the options in argv[1..]; anything else ends the program with usage.
void parseOptions(int argc, char** argv, const std::vector<Option>& options, const std::string& usage);

// A listening socket on 127.0.0.1, port chosen by the system.
int listenLoopback(int& port, int backlog = 64);
// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);

bool writeAll(int fd, const char* p, size_t n);
bool readAll(int fd, char* p, size_t n);
// Reads and drops up to most bytes, or to the end of the stream; how many came.
uint64_t drain(int fd, uint64_t most = UINT64_MAX);

// Writes text to dir/name; its path. Ends the program when it cannot.
std::string textFile(const vh::test::TempDir& dir, const std::string& name, const std::string& text);

// kChunk bytes of a fixed, not too regular pattern.
const std::vector<char>& payload();

// Accepts on its own thread and hands each connection to onConn, one after another.
class AcceptLoop {
 public:
  explicit AcceptLoop(std::function<void(int fd)> onConn, int backlog = 64);
  ~AcceptLoop() { stop(); }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;
  int port() const { return port_; }
  void stop();

 private:
  std::function<void(int)> onConn_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// VmRSS of this process.
long residentKiB();
// Bytes the allocator has handed out and not taken back; -1 where the C library does not tell.
long heapInUse();
// The path of this program, to start it again in a child.
std::string selfPath();
double median(std::vector<double> v);
// Seconds from t0 to now.
inline double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }
// pid and all its descendants.
std::vector<pid_t> processTree(pid_t root);
// User and system CPU seconds used so far by pid and its descendants (ended ones included).
double treeCpuSeconds(pid_t root);

// An https upstream to dial: tinyproxy, stunnel in front of it with a certificate for
// "localhost" from a test CA, and that CA trusted by this process. Ends the program on failure.
// tinyproxy serves maxClients connections at once, those through stunnel included.
struct HttpsUpstream {
  explicit HttpsUpstream(int maxClients = 64);
  vh::test::TestCA ca;
  vh::test::Peer tinyproxy, stunnel;
};

// An upstream on loopback; https is named "localhost", what the test certificate is issued for.
vh::Upstream upstreamAt(const std::string& type, int port);

// The delay line's script where the build found it.
const char* delayLineScript();

// A network namespace of this run's own behind the delay line (a fixed delay each way between
// hostIp here and nsIp there; root only). A namespace of that name already there ends the
// program: another run's, or a leftover to delete by hand. On destruction the delay line is
// stopped by its PID and the namespace deleted; stop what runs inside it first.
struct SlowLinkSettings {
  std::string ns, hostDev, nsDev, hostIp, nsIp;
  std::string script;  // delayline.py
  int delayMs = 25;
  int maxSeconds = 3600;  // the delay line ends by itself after this, whatever happens here
};
class SlowLink {
 public:
  explicit SlowLink(SlowLinkSettings s);
  ~SlowLink();
  SlowLink(const SlowLink&) = delete;
  SlowLink& operator=(const SlowLink&) = delete;
  const SlowLinkSettings& settings() const { return s_; }
  // argv run inside the namespace.
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;
  // Sockets the calling thread makes from now on live in the namespace (a thread that serves it).
  void enter() const;
  // Sockets the calling thread makes while this lives live in the namespace.
  class Scope {
   public:
    explicit Scope(const SlowLink& link);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    int home_ = -1;
  };
  // Whether something inside accepts TCP connections on ip:port, tried until timeout.
  bool waitForPort(const std::string& ip, int port, std::chrono::milliseconds timeout) const;

 private:
  SlowLinkSettings s_;
  vh::test::TempDir dir_;
  vh::test::Child line_;
  bool made_ = false;
};

}  // namespace bench
