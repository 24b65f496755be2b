// Throughput of one tunnel through the relay, against the same transfer without it.
//
//   direct:  client -> danted -> sink
//   relay:   client -> relay process (Proxy::pipe) -> danted -> sink
//
// The relay runs in a child process of its own (this program started again with --relay-child),
// so that its peak RSS and CPU time are its own. Both copy paths are measured: splice between
// the two plain sockets, and the pooled 128 KiB buffers.
//
// Usage: relay_bench [--bytes N] [--rounds R]   (default: 1 GiB, 3 rounds; the median is shown)
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 256 * 1024;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "relay_bench: %s\n", what.c_str());
  std::exit(1);
}

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) die("listen");
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The destination: reads each connection to its end, then answers with the byte count.
class Sink {
 public:
  Sink() { fd_ = listenLoopback(port_); thread_ = std::thread([this] { loop(); }); }
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void loop() {
    std::vector<char> buf(kChunk);
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      uint64_t total = 0;
      for (;;) {
        ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        total += static_cast<uint64_t>(r);
      }
      writeAll(c, reinterpret_cast<char*>(&total), sizeof total);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Stops a child we started: SIGTERM, then SIGKILL after a bound; by its PID only.
void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Dante {
  std::string dir;
  pid_t pid = -1;
  int port = 0;
  ~Dante() {
    stopChild(pid);
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
};

void startDante(Dante& d) {
  char tmpl[] = "/tmp/relay_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  d.dir = tmpl;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int probe = listenLoopback(d.port);
    ::close(probe);
    std::string conf = d.dir + "/danted.conf";
    std::ofstream(conf) << "logoutput: " << d.dir << "/danted.log\n"
                        << "internal: 127.0.0.1 port = " << d.port << "\n"
                        << "external: 127.0.0.1\n"
                           "socksmethod: none\n"
                           "clientmethod: none\n"
                           "user.privileged: root\n"
                           "user.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    std::string pidfile = d.dir + "/danted.pid";
    pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl("/usr/sbin/danted", "danted", "-f", conf.c_str(), "-p", pidfile.c_str(), "-N", "1", nullptr);
      ::_exit(127);
    }
    d.pid = pid;
    auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        d.pid = -1;
        break;
      }
      if (waitForPort(d.port, std::chrono::milliseconds(50))) return;
    }
    stopChild(d.pid);
    d.pid = -1;
  }
  die("danted did not start (is dante-server installed?)");
}

// A SOCKS5 CONNECT to 127.0.0.1:port without a login, done by hand for the direct path.
bool socksConnect(int fd, int port) {
  const unsigned char greet[] = {5, 1, 0};
  unsigned char r[10];
  if (!writeAll(fd, reinterpret_cast<const char*>(greet), sizeof greet)) return false;
  if (!readAll(fd, reinterpret_cast<char*>(r), 2) || r[0] != 5 || r[1] != 0) return false;
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(port >> 8),
                               static_cast<unsigned char>(port & 0xff)};
  if (!writeAll(fd, reinterpret_cast<const char*>(req), sizeof req)) return false;
  return readAll(fd, reinterpret_cast<char*>(r), 10) && r[1] == 0;
}

// Sends `bytes` and waits for the sink's count; seconds taken, from connect to the count.
double push(int fd, uint64_t bytes, Clock::time_point start) {
  static std::vector<char> data = [] {
    std::vector<char> v(kChunk);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i * 131 + (i >> 9));
    return v;
  }();
  uint64_t left = bytes;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, data.size()));
    if (!writeAll(fd, data.data(), n)) die("send failed");
    left -= n;
  }
  ::shutdown(fd, SHUT_WR);
  uint64_t got = 0;
  if (!readAll(fd, reinterpret_cast<char*>(&got), sizeof got)) die("no count from the sink");
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (got != bytes) die("sink received " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes");
  return secs;
}

double runDirect(const Dante& d, const Sink& s, uint64_t bytes) {
  auto start = Clock::now();
  int fd = connectLoopback(d.port);
  if (fd < 0 || !socksConnect(fd, s.port())) die("direct SOCKS5 connect through danted failed");
  return push(fd, bytes, start);
}

struct RelayRun {
  double secs = 0;
  double cpu = 0;      // user + system seconds of the relay process
  long maxRssKiB = 0;  // peak resident set of the relay process
};

RelayRun runRelay(const char* self, const Dante& d, const Sink& s, uint64_t bytes, bool pooled) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  // Made before fork: the sink's thread may hold the allocator's lock at that moment.
  std::string dp = std::to_string(d.port), sp = std::to_string(s.port());
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(self, self, "--relay-child", dp.c_str(), sp.c_str(), pooled ? "pooled" : "auto", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The child's first line is the port it accepts the tunnel on.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  int port = std::atoi(line.c_str());
  if (port <= 0) {
    stopChild(pid);
    die("relay child did not start");
  }
  auto start = Clock::now();
  int fd = connectLoopback(port);
  if (fd < 0) die("connect to relay child");
  RelayRun r;
  r.secs = push(fd, bytes, start);
  std::string rest;
  while (::read(out[0], &c, 1) == 1) rest.push_back(c);
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die("relay child failed: " + rest);
  if (rest.find("up=" + std::to_string(bytes) + " ") == std::string::npos)
    die("relay child counted other bytes: " + rest);
  r.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
          static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  r.maxRssKiB = ru.ru_maxrss;
  return r;
}

// The relay process: one tunnel, dialled through danted with the upstream connector.
int relayChild(int dantePort, int sinkPort, bool pooled) {
  using namespace vh;
  vh::setRelayMode(pooled ? RelayMode::Pooled : RelayMode::Auto);
  asio::io_context io;
  auto px = Proxy::ListenProxy(io.get_executor(), 0);
  if (!px) return 2;
  tcp::acceptor ln(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::printf("%d\n", ln.local_endpoint().port());
  std::fflush(stdout);
  int rc = 3;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto [ec, s] = co_await ln.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto client = Conn::plain(std::move(s));
        vh::Upstream up;
        up.Type = "socks5";
        up.Host = "127.0.0.1";
        up.Port = dantePort;
        auto c = co_await up.DialTCP(std::chrono::steady_clock::now() + std::chrono::seconds(25), "127.0.0.1",
                                     sinkPort);
        if (!c) {
          std::printf("dial failed: %s\n", c.error().Error().c_str());
          co_return;
        }
        co_await (*px)->pipe(client, *c);
        rc = 0;
      },
      asio::detached);
  io.run_for(std::chrono::minutes(10));
  auto st = (*px)->Stats();
  std::printf("up=%lld down=%lld\n", static_cast<long long>(st.BytesUp), static_cast<long long>(st.BytesDown));
  return rc;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--relay-child")
    return relayChild(std::atoi(argv[2]), std::atoi(argv[3]), std::string(argv[4]) == "pooled");

  uint64_t bytes = 1ull << 30;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--bytes" && i + 1 < argc)
      bytes = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else
      die("usage: relay_bench [--bytes N] [--rounds R]");
  }
  ::signal(SIGPIPE, SIG_IGN);
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program");
  self[n] = 0;

  Dante dante;
  startDante(dante);
  Sink sink;

  std::vector<double> direct, splice, pooled, spliceCpu, pooledCpu;
  long spliceRss = 0, pooledRss = 0;
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(runDirect(dante, sink, bytes));
    auto s = runRelay(self, dante, sink, bytes, false);
    splice.push_back(s.secs);
    spliceCpu.push_back(s.cpu);
    spliceRss = std::max(spliceRss, s.maxRssKiB);
    auto p = runRelay(self, dante, sink, bytes, true);
    pooled.push_back(p.secs);
    pooledCpu.push_back(p.cpu);
    pooledRss = std::max(pooledRss, p.maxRssKiB);
  }

  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  const double mib = static_cast<double>(bytes) / (1 << 20);
  double d = median(direct), s = median(splice), p = median(pooled);
  std::printf("transfer: %.2f GiB per run, %d rounds, medians shown\n", gib, rounds);
  std::printf("direct through danted:  %8.1f MiB/s\n", mib / d);
  std::printf("relay, splice:          %8.1f MiB/s  ratio %.3f  peak RSS %ld KiB  CPU %.2f s/GiB\n", mib / s, d / s,
              spliceRss, median(spliceCpu) / gib);
  std::printf("relay, pooled buffers:  %8.1f MiB/s  ratio %.3f  peak RSS %ld KiB  CPU %.2f s/GiB\n", mib / p, d / p,
              pooledRss, median(pooledCpu) / gib);
  return 0;
}
