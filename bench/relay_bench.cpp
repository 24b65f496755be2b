// Throughput of one tunnel through the relay, against the same transfer without it.
//
//   direct:  client -> danted -> sink
//   relay:   client -> relay process (relayBoth in stream/relay.hpp, as the proxy runs it) -> danted -> sink
//
// The relay runs in a child process of its own (this program started again with --relay-child),
// so that its peak RSS and CPU time are its own. Both copy paths are measured: splice between
// the two plain sockets, and the pooled 128 KiB buffers.
//
// Also measured in the same run: how late a 1 ms timer on the relay's loop fires while the bulk
// tunnel runs (what a control request would wait), the resident memory each idle tunnel adds,
// and the bulk ratio with --idle N idle tunnels open against none. With --user every relay run
// is made as that user (a non-root user meets the kernel's per-user pipe budget; root never
// does, and the helper never runs as root). Each round is printed with the load average.
//
// Idle tunnels through each kind of upstream: N dialled at once through dante (SOCKS5),
// tinyproxy (HTTP) and stunnel in front of it (https), then held, each in a process of its own:
// resident memory and heap per tunnel once idle, and the heap held per tunnel at the burst's peak.
// Each kind twice: cold, as the relay process above measures it, and warmed by a first burst of
// kWarmTunnels held apart, so that what a process pays once (the code first run, the TLS context
// and its trust store) is not divided among the tunnels.
// With --reference, another build of this program (built from the commit to compare with)
// measures the same in the same rounds, interleaved; --memory-only leaves out the bulk runs.
//
// Usage: relay_bench [--bytes N] [--rounds R] [--idle N] [--user NAME] [--reference PATH]
//                    [--memory-only]
//        (default: 1 GiB, 3 rounds, 150 idle tunnels, no user change; medians are shown)
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include "benchutil.hpp"
#include "stream/bufferpool.hpp"
#include "proxy/proxy.hpp"
#include "stream/splice.hpp"

namespace {

using namespace bench;

// The destination: reads each connection to its end, then answers with the byte count.
void sinkConn(int c) {
  uint64_t total = drain(c);
  writeAll(c, reinterpret_cast<char*>(&total), sizeof total);
  ::close(c);
}

// An origin for idle tunnels: accepts and keeps every connection open, reading nothing.
struct Holder {
  std::mutex m;  // held is filled on the accept loop's thread
  std::vector<int> held;
  AcceptLoop loop{[this](int c) {
    std::lock_guard<std::mutex> lock(m);
    held.push_back(c);
  }};
  ~Holder() {
    loop.stop();
    release();
  }
  int port() const { return loop.port(); }
  // Closes what it holds: once a relay process is gone, so that the upstream ends those sessions
  // rather than keeping them, half-closed, round after round.
  void release() {
    std::lock_guard<std::mutex> lock(m);
    for (int c : held) ::close(c);
    held.clear();
  }
};

// danted without a login: the direct path below speaks SOCKS5 by hand.
vh::test::Peer startDante() {
  using vh::test::TempDir;
  auto d = vh::test::Peer::launch("danted", std::make_unique<TempDir>(), [](int port, const TempDir& dir) {
    std::string conf = dir / "danted.conf";
    std::ofstream(conf) << "logoutput: " << (dir / "danted.log") << "\n"
                        << "internal: 127.0.0.1 port = " << port << "\n"
                        << "external: 127.0.0.1\n"
                           "socksmethod: none\n"
                           "clientmethod: none\n"
                           "user.privileged: root\n"
                           "user.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
    return std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-p", dir / "danted.pid", "-N", "1"};
  });
  if (!d.ok()) die("danted did not start (is dante-server installed?): " + d.error());
  return d;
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
  const auto& data = payload();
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

double runDirect(const vh::test::Peer& d, const AcceptLoop& s, uint64_t bytes) {
  auto start = Clock::now();
  int fd = connectLoopback(d.port());
  if (fd < 0 || !socksConnect(fd, s.port())) die("direct SOCKS5 connect through danted failed");
  return push(fd, bytes, start);
}

struct RelayRun {
  double secs = 0;
  double cpu = 0;      // user + system seconds of the relay process
  double danteCpu = 0;  // the same of danted during the transfer
  long maxRssKiB = 0;  // peak resident set of the relay process
  double lateP95Ms = 0, lateMaxMs = 0;  // lateness of a 1 ms timer on the loop during the transfer
  double idleKiB = 0;                   // resident memory added per idle tunnel
  double idleHeapKiB = -1;              // of it, heap in use once the tunnels are idle (-1: unknown)
  double dialPeakHeapKiB = -1;          // heap in use at the peak while the tunnels were dialled at once
  double pipes = 0, buffers = 0;        // splice pipes and pool buffers the relay process made
};

double field(const std::string& text, const std::string& key) {
  auto at = text.find(key + "=");
  return at == std::string::npos ? -1 : std::atof(text.c_str() + at + key.size() + 1);
}

struct ChildOpts {
  bool pooled = false;
  int idle = 0;
  int holderPort = 0;
  std::string user;
};

RelayRun runRelay(const char* self, const vh::test::Peer& d, const AcceptLoop& s, uint64_t bytes,
                  const ChildOpts& o) {
  const bool pooled = o.pooled;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe");
  // Made before fork: the sink's thread may hold the allocator's lock at that moment.
  std::string dp = std::to_string(d.port()), sp = std::to_string(s.port());
  std::string idle = std::to_string(o.idle), hp = std::to_string(o.holderPort);
  std::string user = o.user.empty() ? "-" : o.user;
  pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(self, self, "--relay-child", dp.c_str(), sp.c_str(), pooled ? "pooled" : "auto", idle.c_str(), hp.c_str(),
            user.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // The child's first line is the port it accepts the tunnel on.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  int port = std::atoi(line.c_str());
  if (port <= 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    die("relay child did not start");
  }
  auto start = Clock::now();
  int fd = connectLoopback(port);
  if (fd < 0) die("connect to relay child");
  RelayRun r;
  const double dante0 = treeCpuSeconds(d.pid());
  r.secs = push(fd, bytes, start);
  r.danteCpu = treeCpuSeconds(d.pid()) - dante0;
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
  r.lateP95Ms = field(rest, "lateP95");
  r.lateMaxMs = field(rest, "lateMax");
  r.idleKiB = field(rest, "idleKiB");
  r.idleHeapKiB = field(rest, "idleHeapKiB");
  r.dialPeakHeapKiB = field(rest, "dialPeakHeapKiB");
  r.pipes = field(rest, "pipes");
  r.buffers = field(rest, "buffers");
  return r;
}

// Becomes the named user (and its group), for the kernel's per-user limits to apply.
void becomeUser(const std::string& name) {
  if (name.empty() || name == "-") return;
  passwd* pw = ::getpwnam(name.c_str());
  if (!pw) die("no such user: " + name);
  if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
    die("cannot become " + name);
}

// Fires every millisecond and records how late; what any short request on the loop would wait.
vh::Task<void> lateness(vh::asio::steady_timer& t, std::vector<double>& late, const bool& stop) {
  while (!stop) {
    auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    t.expires_at(due);
    co_await t.async_wait(vh::asio::as_tuple(vh::asio::use_awaitable));
    late.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - due).count());
  }
}

// One idle tunnel: a loopback client, dialled through the upstream to the holder, a few bytes
// each way through the relay, then nothing.
vh::Task<void> idleTunnel(std::shared_ptr<vh::Proxy> px, vh::Upstream up, int holderPort,
                          std::vector<vh::tcp::socket>& keep, int& ready, int& failed) {
  using namespace vh;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor ln(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket browser(ex);
  co_await browser.async_connect(ln.local_endpoint(), asio::use_awaitable);
  auto s = co_await ln.async_accept(asio::use_awaitable);
  auto c = co_await px->connector().dial(up, std::chrono::steady_clock::now() + std::chrono::seconds(25), "127.0.0.1",
                                        holderPort);
  if (!c) {
    std::printf("idle dial failed: %s\n", c.error().error().c_str());
    ++failed;
    ++ready;
    co_return;
  }
  std::string hello(512, 'h');
  co_await asio::async_write(browser, asio::buffer(hello), asio::use_awaitable);
  keep.push_back(std::move(browser));
  ++ready;
  co_await px->relay(Conn::plain(std::move(s)), *c);
}

// What idle tunnels added, per tunnel.
struct IdleMemory {
  double idleKiB = 0;           // resident
  double idleHeapKiB = -1;      // heap in use once idle (-1: unknown)
  double dialPeakHeapKiB = -1;  // heap in use at the peak while they were dialled at once
  int failed = 0;               // dials that failed
};

// n tunnels through up to the holder, dialled at once; they stay open in keep and on the loop.
IdleMemory openIdle(vh::asio::io_context& io, const std::shared_ptr<vh::Proxy>& px, const vh::Upstream& up,
                    int holderPort, int n, std::vector<vh::tcp::socket>& keep) {
  using namespace vh;
  IdleMemory m;
  int ready = 0;
  long before = residentKiB();
  const long heapBefore = heapInUse();
  long heapPeak = heapBefore;
  for (int i = 0; i < n; ++i) asio::co_spawn(io, idleTunnel(px, up, holderPort, keep, ready, m.failed), asio::detached);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ready < n && std::chrono::steady_clock::now() < until) {
    io.run_one_for(std::chrono::milliseconds(50));
    heapPeak = std::max(heapPeak, heapInUse());
  }
  m.failed += n - ready;
  io.restart();
  io.run_for(std::chrono::milliseconds(200));  // the hello bytes through every relay
  if (n <= 0) return m;
  m.idleKiB = static_cast<double>(residentKiB() - before) / n;
  const long heapAfter = heapInUse();
  if (heapBefore >= 0) {
    m.idleHeapKiB = static_cast<double>(heapAfter - heapBefore) / n / 1024;
    m.dialPeakHeapKiB = static_cast<double>(heapPeak - heapBefore) / n / 1024;
  }
  return m;
}

// Tunnels of the warming burst.
constexpr int kWarmTunnels = 16;

// A process that only opens idle tunnels through one upstream, prints what they added and ends.
// With warm, a first burst of kWarmTunnels is opened and held before the one measured.
int idleChild(const std::string& kind, int upPort, int holderPort, int n, const std::string& user, bool warm) {
  using namespace vh;
  becomeUser(user);
  asio::io_context io;
  auto px = Proxy::listen(io.get_executor(), 0);
  if (!px) return 2;
  std::vector<tcp::socket> keep, warming;
  if (warm && openIdle(io, *px, upstreamAt(kind, upPort), holderPort, kWarmTunnels, warming).failed > 0) return 4;
  auto m = openIdle(io, *px, upstreamAt(kind, upPort), holderPort, n, keep);
  std::printf("idleKiB=%.3f idleHeapKiB=%.3f dialPeakHeapKiB=%.3f failed=%d\n", m.idleKiB, m.idleHeapKiB,
              m.dialPeakHeapKiB, m.failed);
  std::fflush(stdout);
  return 0;
}

// The relay process: optional idle tunnels, then one bulk tunnel dialled through danted.
int relayChild(int dantePort, int sinkPort, bool pooled, int idle, int holderPort, const std::string& user) {
  using namespace vh;
  becomeUser(user);
  asio::io_context io;
  auto px = Proxy::listen(io.get_executor(), 0);
  if (!px) return 2;
  (*px)->relayOptions.mode = pooled ? RelayMode::Pooled : RelayMode::Auto;
  tcp::acceptor ln(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));

  // Idle tunnels first, with the memory they add.
  std::vector<tcp::socket> keep;
  const auto idleMem = openIdle(io, *px, upstreamAt("socks5", dantePort), holderPort, idle, keep);
  const double idleKiB = idleMem.idleKiB, idleHeapKiB = idle > 0 ? idleMem.idleHeapKiB : -1,
               dialPeakHeapKiB = idle > 0 ? idleMem.dialPeakHeapKiB : -1;
  // The counters move while tunnels are open: what the idle ones carried is not the bulk tunnel's.
  const auto idleStats = (*px)->stats();

  std::printf("%d\n", ln.local_endpoint().port());
  std::fflush(stdout);
  int rc = 3;
  bool stop = false;
  std::vector<double> late;
  asio::steady_timer tick(io);
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto [ec, s] = co_await ln.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto client = Conn::plain(std::move(s));
        auto up = upstreamAt("socks5", dantePort);
        auto c = co_await (*px)->connector().dial(up, std::chrono::steady_clock::now() + std::chrono::seconds(25),
                                                  "127.0.0.1", sinkPort);
        if (!c) {
          std::printf("dial failed: %s\n", c.error().error().c_str());
          co_return;
        }
        asio::co_spawn(io, lateness(tick, late, stop), asio::detached);
        co_await (*px)->relay(client, *c);
        stop = true;
        rc = 0;
        io.stop();
      },
      asio::detached);
  io.restart();
  io.run_for(std::chrono::minutes(10));
  auto st = (*px)->stats();
#ifdef VH_SPLICE
  const size_t pipes = pipePoolStats().created;
#else
  const size_t pipes = 0;
#endif
  std::sort(late.begin(), late.end());
  double p95 = late.empty() ? 0 : late[late.size() * 95 / 100];
  double mx = late.empty() ? 0 : late.back();
  std::printf("up=%lld down=%lld lateP95=%.3f lateMax=%.3f idleKiB=%.2f idleHeapKiB=%.2f dialPeakHeapKiB=%.2f "
              "pipes=%zu buffers=%zu\n",
              static_cast<long long>(st.bytesUp - idleStats.bytesUp),
              static_cast<long long>(st.bytesDown - idleStats.bytesDown), p95, mx, idleKiB, idleHeapKiB,
              dialPeakHeapKiB,
              pipes, bufferPoolStats().created);
  return rc;
}

struct Settings {
  uint64_t bytes = 1ull << 30;
  int rounds = 3;
  int idle = 150;
  std::string user;
  std::string reference;  // another build of this program, for the idle tunnels' memory
  bool memoryOnly = false;
};

Settings parseSettings(int argc, char** argv) {
  Settings s;
  parseOptions(argc, argv,
               {{"--bytes", [&](const char* v) { s.bytes = std::strtoull(v, nullptr, 10); }},
                {"--rounds", [&](const char* v) { s.rounds = std::max(1, std::atoi(v)); }},
                {"--idle", [&](const char* v) { s.idle = std::max(0, std::atoi(v)); }},
                {"--user", [&](const char* v) { s.user = v; }},
                {"--reference", [&](const char* v) { s.reference = v; }},
                {"--memory-only", [&](const char*) { s.memoryOnly = true; }, false}},
               "relay_bench [--bytes N] [--rounds R] [--idle N] [--user NAME] [--reference PATH] [--memory-only]");
  if (s.memoryOnly && s.idle <= 0) s.idle = 150;
  return s;
}

// The upstreams idle tunnels are measured through.
constexpr const char* kKinds[] = {"socks5", "http", "https"};
constexpr const char* kKindNames[] = {"socks5 (dante)", "http (tinyproxy)", "https (stunnel + tinyproxy)"};
constexpr int kNumKinds = 3;

// Per round, per kind: what one build's idle tunnels added.
struct IdleSeries {
  std::vector<double> resident, heapIdle, heapPeak;
};

// Cold and warmed, per kind.
constexpr int kNumRows = 2 * kNumKinds;
int rowKind(int row) { return row / 2; }
bool rowWarm(int row) { return row % 2 == 1; }

// What the rounds measured, one entry per round.
struct Results {
  IdleSeries idleThis[kNumRows], idleRef[kNumRows];
  std::vector<double> direct, splice, pooled, spliceCpu, pooledCpu, late, lateMax, alone, crowded, idleKiB, idleHeapKiB,
      dialPeakHeapKiB;
  std::vector<double> directDanteCpu, spliceDanteCpu, pooledDanteCpu, pooledLate;
  long spliceRss = 0, pooledRss = 0;
  double splicePipes = 0, spliceBuffers = 0;
  double crowdedPipes = 0, crowdedBuffers = 0;
};

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

// What every round runs against: the relay program, danted, the sink and the idle tunnels' origin,
// and the HTTP and https upstreams for them.
struct Bench {
  const char* self;
  const vh::test::Peer& dante;
  const AcceptLoop& sink;
  Holder& holder;
  const Settings& s;
  const HttpsUpstream& https;
  int upstreamPort(int kind) const {
    return kind == 0 ? dante.port() : kind == 1 ? https.tinyproxy.port() : https.stunnel.port();
  }
};

// Ends the rounds; thrown rather than ending the program there, so that the peers stop.
struct IdleFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One idle child of program (this one or the reference) for a row: a kind of upstream, cold or warmed.
IdleMemory runIdle(const Bench& b, const std::string& program, int row) {
  const int kind = rowKind(row);
  auto r = vh::test::run({program, "--idle-child", kKinds[kind], std::to_string(b.upstreamPort(kind)),
                          std::to_string(b.holder.port()), std::to_string(b.s.idle), b.s.user.empty() ? "-" : b.s.user,
                          rowWarm(row) ? "warm" : "cold"},
                         {}, "", std::chrono::seconds(120));
  b.holder.release();
  IdleMemory m;
  m.idleKiB = field(r.out, "idleKiB");
  m.idleHeapKiB = field(r.out, "idleHeapKiB");
  m.dialPeakHeapKiB = field(r.out, "dialPeakHeapKiB");
  m.failed = static_cast<int>(field(r.out, "failed"));
  if (r.status != 0 || m.failed != 0)
    throw IdleFailed(program + ": idle tunnels through " + kKindNames[kind] + " did not all open: " + r.out + r.err);
  return m;
}

void addIdle(IdleSeries& s, const IdleMemory& m) {
  s.resident.push_back(m.idleKiB);
  s.heapIdle.push_back(m.idleHeapKiB);
  s.heapPeak.push_back(m.dialPeakHeapKiB);
}

// Every row through this build and the reference, the one that goes first alternating by round.
void runIdleRound(const Bench& b, Results& res, int round) {
  for (int k = 0; k < kNumRows; ++k) {
    const bool refFirst = !b.s.reference.empty() && round % 2 == 1;
    if (refFirst) addIdle(res.idleRef[k], runIdle(b, b.s.reference, k));
    addIdle(res.idleThis[k], runIdle(b, b.self, k));
    if (!b.s.reference.empty() && !refFirst) addIdle(res.idleRef[k], runIdle(b, b.s.reference, k));
    std::printf("round %d (load %s): idle %s, %s: resident %.2f KiB per tunnel", round + 1, loadAverage().c_str(),
                kKindNames[rowKind(k)], rowWarm(k) ? "warmed" : "cold", res.idleThis[k].resident.back());
    if (!b.s.reference.empty()) std::printf(", reference %.2f KiB", res.idleRef[k].resident.back());
    std::printf("\n");
    std::fflush(stdout);
  }
}

// The latest direct, splice and pooled runs: the machine is shared, so each with its load.
void printRound(const Settings& st, const Results& res) {
  const double gib = static_cast<double>(st.bytes) / static_cast<double>(1ull << 30);
  const double mib = static_cast<double>(st.bytes) / (1 << 20);
  const double d = res.direct.back(), s = res.splice.back(), p = res.pooled.back();
  std::printf("round %zu (load %s): direct %.1f MiB/s; splice %.1f MiB/s ratio %.3f CPU %.2f s/GiB; pooled %.1f MiB/s"
              " ratio %.3f CPU %.2f s/GiB; danted CPU s/GiB direct %.2f splice %.2f pooled %.2f\n",
              res.direct.size(), loadAverage().c_str(), mib / d, mib / s, d / s, res.spliceCpu.back() / gib, mib / p,
              d / p, res.pooledCpu.back() / gib, res.directDanteCpu.back() / gib, res.spliceDanteCpu.back() / gib,
              res.pooledDanteCpu.back() / gib);
  std::fflush(stdout);
}

// Direct, splice and pooled one after another, then, with --idle, alone against crowded.
void runRound(const Bench& b, Results& res) {
  if (b.s.memoryOnly) return;
  const double dante0 = treeCpuSeconds(b.dante.pid());
  res.direct.push_back(runDirect(b.dante, b.sink, b.s.bytes));
  res.directDanteCpu.push_back(treeCpuSeconds(b.dante.pid()) - dante0);
  auto s = runRelay(b.self, b.dante, b.sink, b.s.bytes, ChildOpts{false, 0, 0, b.s.user});
  res.splice.push_back(s.secs);
  res.spliceCpu.push_back(s.cpu);
  res.spliceDanteCpu.push_back(s.danteCpu);
  res.spliceRss = std::max(res.spliceRss, s.maxRssKiB);
  res.splicePipes = std::max(res.splicePipes, s.pipes);
  res.spliceBuffers = std::max(res.spliceBuffers, s.buffers);
  res.late.push_back(s.lateP95Ms);
  res.lateMax.push_back(s.lateMaxMs);
  auto p = runRelay(b.self, b.dante, b.sink, b.s.bytes, ChildOpts{true, 0, 0, b.s.user});
  res.pooled.push_back(p.secs);
  res.pooledCpu.push_back(p.cpu);
  res.pooledLate.push_back(p.lateP95Ms);
  res.pooledDanteCpu.push_back(p.danteCpu);
  res.pooledRss = std::max(res.pooledRss, p.maxRssKiB);
  printRound(b.s, res);
  if (b.s.idle <= 0) return;
  auto a = runRelay(b.self, b.dante, b.sink, b.s.bytes, ChildOpts{false, 0, b.holder.port(), b.s.user});
  res.alone.push_back(a.secs);
  auto c = runRelay(b.self, b.dante, b.sink, b.s.bytes, ChildOpts{false, b.s.idle, b.holder.port(), b.s.user});
  b.holder.release();
  res.crowded.push_back(c.secs);
  res.idleKiB.push_back(c.idleKiB);
  res.idleHeapKiB.push_back(c.idleHeapKiB);
  res.dialPeakHeapKiB.push_back(c.dialPeakHeapKiB);
  res.crowdedPipes = std::max(res.crowdedPipes, c.pipes);
  res.crowdedBuffers = std::max(res.crowdedBuffers, c.buffers);
}

void printBulk(const Settings& st, const Results& res) {
  const double gib = static_cast<double>(st.bytes) / static_cast<double>(1ull << 30);
  const double mib = static_cast<double>(st.bytes) / (1 << 20);
  double d = median(res.direct), s = median(res.splice), p = median(res.pooled);
  std::printf("transfer: %.2f GiB per run, %d rounds, medians shown, relay as %s\n", gib, st.rounds,
              st.user.empty() ? "this user" : st.user.c_str());
  std::printf("direct through danted:  %8.1f MiB/s  danted CPU %.2f s/GiB\n", mib / d,
              median(res.directDanteCpu) / gib);
  std::printf("relay, splice:          %8.1f MiB/s  ratio %.3f  peak RSS %ld KiB  CPU %.2f s/GiB"
              "  danted CPU %.2f s/GiB\n",
              mib / s, d / s, res.spliceRss, median(res.spliceCpu) / gib, median(res.spliceDanteCpu) / gib);
  std::printf("relay, pooled buffers:  %8.1f MiB/s  ratio %.3f  peak RSS %ld KiB  CPU %.2f s/GiB"
              "  danted CPU %.2f s/GiB\n",
              mib / p, d / p, res.pooledRss, median(res.pooledCpu) / gib, median(res.pooledDanteCpu) / gib);
  std::printf("  (the splice runs made at most %.0f pipes and %.0f pool buffers; buffers mean the copy fell back)\n",
              res.splicePipes, res.spliceBuffers);
  std::printf("loop timer lateness during the splice transfer: p95 %.3f ms (worst run %.3f ms), max %.3f ms;"
              " pooled: p95 %.3f ms (worst run %.3f ms)\n",
              median(res.late), *std::max_element(res.late.begin(), res.late.end()),
              *std::max_element(res.lateMax.begin(), res.lateMax.end()), median(res.pooledLate),
              *std::max_element(res.pooledLate.begin(), res.pooledLate.end()));
}

// The idle tunnels' memory through each kind of upstream, this build beside the reference.
void printIdleKinds(const Settings& st, const Results& res) {
  std::printf("idle tunnels, %d dialled at once then held, relay and upstream side, KiB per tunnel, medians of %d"
              " rounds\n",
              st.idle, st.rounds);
  std::printf("  (resident: what the process grew by; heap idle: in use once they are idle; heap peak: in use at the"
              " burst's peak;\n   warmed: after a first burst of %d held apart)\n",
              kWarmTunnels);
  const bool ref = !st.reference.empty();
  std::printf("%-36s %9s %9s %9s", "upstream", "resident", "heap idle", "heap peak");
  if (ref) std::printf(" | %9s %9s %9s  %s", "reference", "heap idle", "heap peak", "resident ratio");
  std::printf("\n");
  for (int k = 0; k < kNumRows; ++k) {
    const auto& t = res.idleThis[k];
    const std::string name = std::string(kKindNames[rowKind(k)]) + (rowWarm(k) ? ", warmed" : ", cold");
    std::printf("%-36s %9.2f %9.2f %9.2f", name.c_str(), median(t.resident), median(t.heapIdle), median(t.heapPeak));
    if (ref) {
      const auto& r = res.idleRef[k];
      std::printf(" | %9.2f %9.2f %9.2f  %.3f", median(r.resident), median(r.heapIdle), median(r.heapPeak),
                  median(t.resident) / median(r.resident));
    }
    std::printf("\n");
  }
  if (ref) std::printf("reference: %s\n", st.reference.c_str());
}

void printIdle(const Settings& st, const Results& res) {
  const double mib = static_cast<double>(st.bytes) / (1 << 20);
  double a = median(res.alone), c = median(res.crowded);
  std::printf("as %s: splice alone %8.1f MiB/s, with %d idle tunnels %8.1f MiB/s  ratio %.3f\n",
              st.user.empty() ? "this user" : st.user.c_str(), mib / a, st.idle, mib / c, a / c);
  std::printf("  (the relay with idle tunnels made at most %.0f splice pipes and %.0f pool buffers; buffers mean the"
              " copy fell back from splice)\n",
              res.crowdedPipes, res.crowdedBuffers);
  std::printf("resident memory per idle SOCKS5 tunnel (relay and upstream side): %.2f KiB\n", median(res.idleKiB));
  // The resident figure keeps what the allocator held at the dials' peak, when they all ran at once.
  if (median(res.idleHeapKiB) >= 0)
    std::printf("  of it heap in use once idle %.2f KiB; heap held per tunnel at the peak while all were dialled at once"
                " %.2f KiB\n",
                median(res.idleHeapKiB), median(res.dialPeakHeapKiB));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--relay-child")
    return relayChild(std::atoi(argv[2]), std::atoi(argv[3]), std::string(argv[4]) == "pooled", std::atoi(argv[5]),
                      std::atoi(argv[6]), argv[7]);
  if (argc == 8 && std::string(argv[1]) == "--idle-child") {
    return idleChild(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6],
                     std::string(argv[7]) == "warm");
  }
  const Settings st = parseSettings(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string me = selfPath();

  auto dante = startDante();
  AcceptLoop sink(sinkConn);
  Holder holder;
  // tinyproxy holds every idle tunnel through the http and https upstreams at once.
  HttpsUpstream https(st.idle + 64);
  Results res;
  const Bench b{me.c_str(), dante, sink, holder, st, https};
  try {
    for (int r = 0; r < st.rounds; ++r) {
      runRound(b, res);
      if (st.idle > 0) runIdleRound(b, res, r);
    }
  } catch (const IdleFailed& e) {
    std::fprintf(stderr, "relay_bench: %s\n", e.what());
    return 1;
  }
  if (!st.memoryOnly) printBulk(st, res);
  if (st.idle > 0 && !st.memoryOnly) printIdle(st, res);
  if (st.idle > 0) printIdleKinds(st, res);
  return 0;
}
