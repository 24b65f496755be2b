// Many tunnels at once through the built helper program, as a browser with many open pages would
// hold them: the helper runs with a 20,000-descriptor limit and a dante upstream; N tunnels are
// opened through its SOCKS5 port and all held open, then every tunnel moves --bytes each way to a
// loopback echo site and back, checked byte for byte against a pattern of its own.
//
// Printed: tunnels opened and refused (with the SOCKS5 reply codes seen), byte-exact tunnels,
// descriptors the helper holds per idle tunnel (beside dante's, the reference: a relay that holds
// the two sockets and nothing else), the helper's peak resident memory, and the times taken.
//
// The client side is one Asio loop on one thread; the echo site is another loop on a thread of
// its own. Everything is bounded by --seconds.
//
// A tunnel half-closes once its whole echo is back, then reads to the end of the stream. With
// --early-close it half-closes as soon as it has sent everything, so its echo must come back
// within the relay's bound on a half-closed tunnel (what a browser that half-closes and then
// waits for a long answer meets).
//
// Usage: soak_bench [--tunnels N] [--bytes B] [--seconds S] [--parallel P] [--early-close]
//        (default: 5000 tunnels, 1.5 MiB, 300 s, 256 handshakes in flight)
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.hpp"
#include "helper_process.hpp"

namespace {

using namespace bench;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr rlim_t kHelperFiles = 20000;
constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// The pattern repeats after kPeriod bytes; each tunnel starts at its own place in it. The table
// holds a write chunk more than a period, so every chunk is one contiguous piece of it.
constexpr size_t kPeriod = (1 << 20) + 4093;

const std::vector<char>& patternTable() {
  static const std::vector<char> t = [] {
    std::vector<char> v(kPeriod + kWriteChunk);
    for (size_t k = 0; k < v.size(); ++k) {
      uint32_t x = static_cast<uint32_t>(k % kPeriod) * 2654435761u;
      x ^= x >> 15;
      x *= 2246822519u;
      x ^= x >> 13;
      v[k] = static_cast<char>(x);
    }
    return v;
  }();
  return t;
}
size_t patternStart(int tunnel) { return (static_cast<size_t>(tunnel) * 7919u) % kPeriod; }
const char* patternAt(int tunnel, uint64_t pos) {
  return patternTable().data() + (patternStart(tunnel) + pos) % kPeriod;
}

// Raises this process's soft limit to the hard one (as root the hard one too, when allowed), so
// that the echo site and the peers started from here are not what runs out first.
rlim_t raiseFiles(rlim_t want) {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (::geteuid() == 0 && rl.rlim_max < want) {
    rlimit up{want, want};
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) rl = up;
  }
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

int countFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

int countTreeFds(pid_t root) {
  int n = 0;
  for (pid_t p : processTree(root)) n += std::max(0, countFds(p));
  return n;
}

long statusKiB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// The destination: sends back every byte it reads; at the end of the stream, half-closes.
class EchoSite {
 public:
  EchoSite() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen(4096);
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoSite() {
    io_.stop();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  int acceptErrors() const { return acceptErrors_.load(); }

 private:
  awaitable<void> acceptLoop() {
    asio::steady_timer pause(io_);
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kTuple);
      if (ec) {
        ++acceptErrors_;
        pause.expires_after(std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      asio::co_spawn(io_, echo(std::move(s)), asio::detached);
    }
  }
  static awaitable<void> echo(tcp::socket s) {
    std::vector<char> buf(kReadChunk);
    for (;;) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (rec) break;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
    boost::system::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> acceptErrors_{0};
  std::thread thread_;
};

enum class Moved { None, Exact, Mismatch, Short, Failed };

// What the client side shares: the held tunnels and what happened to them.
struct Client {
  Client(asio::io_context& io, int n) : io(io), deadline(io) {
    socks.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) socks.emplace_back(io);
    moved.assign(static_cast<size_t>(n), Moved::None);
    halfClosedAt.assign(static_cast<size_t>(n), Clock::time_point{});
  }
  asio::io_context& io;
  asio::steady_timer deadline;
  std::vector<tcp::socket> socks;
  std::vector<Moved> moved;
  std::vector<Clock::time_point> halfClosedAt;
  bool earlyClose = false;
  double shortMin = 1e9, shortMax = -1;  // seconds from the half-close to the end of a short echo
  int proxyPort = 0, echoPort = 0;
  std::string user, key;
  int next = 0;
  int pending = 0;  // tasks of the current phase still running
  bool expired = false;
  int opened = 0;
  std::map<int, int> replies;              // SOCKS5 reply codes other than success
  std::map<std::string, int> openFailures;  // failures before any reply
  std::map<std::string, int> moveFailures;
  std::optional<std::pair<int, uint64_t>> firstMismatch;  // tunnel, offset

  void closeAll() {
    boost::system::error_code ignored;
    for (auto& s : socks) s.close(ignored);
  }
};

// Ends a phase when its last task ends.
struct TaskDone {
  Client* c;
  void operator()(std::exception_ptr) const {
    if (--c->pending == 0) c->deadline.cancel();
  }
};

// Arms the overall bound for a phase: when it passes, every tunnel is closed.
void armDeadline(Client& c, Clock::time_point until) {
  c.deadline.expires_at(until);
  c.deadline.async_wait([&c](boost::system::error_code ec) {
    if (ec) return;
    c.expired = true;
    c.closeAll();
  });
}

void noteFailure(std::map<std::string, int>& m, const std::string& step, const boost::system::error_code& ec) {
  ++m[step + ": " + ec.message()];
}

// Greeting and login, step by step; false, with the failure noted, when either fails.
awaitable<bool> socksLogin(Client& c, tcp::socket& s) {
  std::string greet("\x05\x01\x02", 3);
  std::string login = std::string(1, '\x01') + static_cast<char>(c.user.size()) + c.user +
                      static_cast<char>(c.key.size()) + c.key;
  unsigned char r[2];
  auto [w1, n1] = co_await asio::async_write(s, asio::buffer(greet), kTuple);
  if (w1) {
    noteFailure(c.openFailures, "greeting", w1);
    co_return false;
  }
  auto [r1, m1] = co_await asio::async_read(s, asio::buffer(r, 2), kTuple);
  if (r1 || r[1] != 2) {
    if (r1) noteFailure(c.openFailures, "greeting reply", r1);
    else ++c.openFailures["greeting reply: method " + std::to_string(r[1])];
    co_return false;
  }
  auto [w2, n2] = co_await asio::async_write(s, asio::buffer(login), kTuple);
  auto [r2, m2] = co_await asio::async_read(s, asio::buffer(r, 2), kTuple);
  if (w2 || r2 || r[1] != 0) {
    if (w2 || r2) noteFailure(c.openFailures, "login", w2 ? w2 : r2);
    else ++c.openFailures["login refused"];
    co_return false;
  }
  co_return true;
}

// The bound address that ends a success reply, after its first four bytes.
awaitable<bool> readBoundAddress(Client& c, tcp::socket& s, unsigned char type) {
  unsigned char r[262];
  size_t rest = type == 1 ? 6 : type == 4 ? 18 : 0;
  if (type == 3) {
    auto [lec, ln] = co_await asio::async_read(s, asio::buffer(r, 1), kTuple);
    if (lec) {
      noteFailure(c.openFailures, "reply address", lec);
      co_return false;
    }
    rest = r[0] + 2u;
  }
  auto [aec, an] = co_await asio::async_read(s, asio::buffer(r, rest), kTuple);
  if (aec || rest == 0) {
    if (aec) noteFailure(c.openFailures, "reply address", aec);
    else ++c.openFailures["reply address type " + std::to_string(type)];
    co_return false;
  }
  co_return true;
}

// One SOCKS5 CONNECT with the local login, step by step as a browser does it.
awaitable<void> openTunnel(Client& c, int i) {
  auto& s = c.socks[static_cast<size_t>(i)];
  auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(),
                                                      static_cast<unsigned short>(c.proxyPort)),
                                        kTuple);
  if (cec) {
    noteFailure(c.openFailures, "connect", cec);
    co_return;
  }
  const bool in = co_await socksLogin(c, s);
  if (!in) co_return;
  std::string req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
  req.push_back(static_cast<char>(c.echoPort >> 8));
  req.push_back(static_cast<char>(c.echoPort & 0xff));
  unsigned char r[4];
  auto [w3, n3] = co_await asio::async_write(s, asio::buffer(req), kTuple);
  auto [r3, m3] = co_await asio::async_read(s, asio::buffer(r, 4), kTuple);
  if (w3 || r3) {
    noteFailure(c.openFailures, "request", w3 ? w3 : r3);
    co_return;
  }
  if (r[1] != 0) {
    ++c.replies[r[1]];
    boost::system::error_code ignored;
    s.close(ignored);
    co_return;
  }
  const bool bound = co_await readBoundAddress(c, s, r[3]);
  if (bound) ++c.opened;
}

// Opens tunnels one after another, taking the next index each time.
awaitable<void> opener(Client& c) {
  while (c.next < static_cast<int>(c.socks.size()) && !c.expired) {
    int i = c.next++;
    co_await openTunnel(c, i);
  }
}

void halfClose(Client& c, int i) {
  boost::system::error_code ignored;
  c.socks[static_cast<size_t>(i)].shutdown(tcp::socket::shutdown_send, ignored);
  c.halfClosedAt[static_cast<size_t>(i)] = Clock::now();
}

awaitable<void> sendPattern(Client& c, int i, uint64_t bytes) {
  auto& s = c.socks[static_cast<size_t>(i)];
  uint64_t pos = 0;
  while (pos < bytes) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kWriteChunk, bytes - pos));
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(patternAt(i, pos), n), kTuple);
    if (ec) {
      noteFailure(c.moveFailures, "send", ec);
      co_return;
    }
    pos += n;
  }
  if (c.earlyClose) halfClose(c, i);
}

awaitable<void> checkEcho(Client& c, int i, uint64_t bytes) {
  auto& s = c.socks[static_cast<size_t>(i)];
  std::vector<char> buf(kReadChunk);
  uint64_t pos = 0;
  bool same = true;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec == asio::error::eof) break;
    if (ec) {
      noteFailure(c.moveFailures, "receive", ec);
      c.moved[static_cast<size_t>(i)] = Moved::Failed;
      co_return;
    }
    if (same) {
      size_t cmp = static_cast<size_t>(std::min<uint64_t>(n, pos < bytes ? bytes - pos : 0));
      if (cmp < n || std::memcmp(buf.data(), patternAt(i, pos), cmp) != 0) {
        same = false;
        if (!c.firstMismatch) c.firstMismatch = std::make_pair(i, pos);
      }
    }
    pos += n;
    if (pos == bytes && !c.earlyClose) halfClose(c, i);
  }
  c.moved[static_cast<size_t>(i)] = !same ? Moved::Mismatch : pos == bytes ? Moved::Exact : Moved::Short;
  if (c.moved[static_cast<size_t>(i)] == Moved::Short && c.halfClosedAt[static_cast<size_t>(i)] != Clock::time_point{}) {
    double after = std::chrono::duration<double>(Clock::now() - c.halfClosedAt[static_cast<size_t>(i)]).count();
    c.shortMin = std::min(c.shortMin, after);
    c.shortMax = std::max(c.shortMax, after);
  }
}

std::string joinCounts(const std::map<std::string, int>& m) {
  std::string out;
  for (auto& [k, v] : m) out += (out.empty() ? "" : "; ") + k + " x" + std::to_string(v);
  return out;
}

struct Settings {
  int n = 5000, seconds = 300, parallel = 256;
  uint64_t bytes = 3 << 19;
  bool earlyClose = false;
};

Settings parseSettings(int argc, char** argv) {
  Settings s;
  parseOptions(argc, argv,
               {{"--tunnels", [&](const char* v) { s.n = std::max(1, std::atoi(v)); }},
                {"--bytes", [&](const char* v) { s.bytes = std::strtoull(v, nullptr, 10); }},
                {"--seconds", [&](const char* v) { s.seconds = std::max(10, std::atoi(v)); }},
                {"--parallel", [&](const char* v) { s.parallel = std::max(1, std::atoi(v)); }},
                {"--early-close", [&](const char*) { s.earlyClose = true; }, false}},
               "soak_bench [--tunnels N] [--bytes B] [--seconds S] [--parallel P] [--early-close]");
  return s;
}

// One tunnel there and back, so that what the helper makes once is in the baseline.
void warmUp(asio::io_context& io, const Client& c) {
  Client w(io, 1);
  w.proxyPort = c.proxyPort;
  w.echoPort = c.echoPort;
  w.user = c.user;
  w.key = c.key;
  asio::co_spawn(io, openTunnel(w, 0), asio::detached);
  io.run();
  io.restart();
  if (w.opened != 1)
    die("warm-up tunnel failed: " + joinCounts(w.openFailures) + (w.replies.empty() ? "" : " (SOCKS5 reply)"));
  w.closeAll();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Phase 1: all tunnels opened and held, parallel handshakes at a time.
void openAll(asio::io_context& io, Client& c, int parallel, Clock::time_point until) {
  armDeadline(c, until);
  c.pending = std::min(parallel, static_cast<int>(c.socks.size()));
  for (int k = 0, m = c.pending; k < m; ++k) asio::co_spawn(io, opener(c), TaskDone{&c});
  io.run();
  io.restart();
}

// Phase 2: every open tunnel moves its bytes at once.
void moveAll(asio::io_context& io, Client& c, uint64_t bytes, Clock::time_point until) {
  if (c.expired) return;
  armDeadline(c, until);
  for (size_t i = 0; i < c.socks.size(); ++i) {
    if (!c.socks[i].is_open()) continue;
    c.pending += 2;
    asio::co_spawn(io, sendPattern(c, static_cast<int>(i), bytes), TaskDone{&c});
    asio::co_spawn(io, checkEcho(c, static_cast<int>(i), bytes), TaskDone{&c});
  }
  if (c.pending == 0) c.deadline.cancel();
  io.run();
  io.restart();
}

// What was read off the helper and dante between the phases.
struct Measured {
  int helperBase = 0, danteBase = 0, helperIdle = 0, danteIdle = 0;
  long helperIdleKiB = 0, helperPeakKiB = 0;
  double openSecs = 0, moveSecs = 0, allSecs = 0;
};

// Tunnels opened and refused, and how their bytes came back; the number that came back exact.
int printTunnels(const Settings& s, const Client& c) {
  int exact = 0, mismatch = 0, shortened = 0, refused = 0;
  for (auto m : c.moved) {
    exact += m == Moved::Exact;
    mismatch += m == Moved::Mismatch;
    shortened += m == Moved::Short;
  }
  std::string codes;
  for (auto& [code, count] : c.replies) {
    refused += count;
    char b[32];
    std::snprintf(b, sizeof b, "%s0x%02x x%d", codes.empty() ? "" : ", ", code, count);
    codes += b;
  }
  std::printf("tunnels: %d asked, %d opened, %d refused%s%s%s, %d failed before a reply%s%s\n", s.n, c.opened, refused,
              codes.empty() ? "" : " (SOCKS5 replies ", codes.c_str(), codes.empty() ? "" : ")",
              s.n - c.opened - refused, c.openFailures.empty() ? "" : ": ", joinCounts(c.openFailures).c_str());
  std::printf("byte-exact: %d of %d opened (%llu bytes each way); %d mismatched, %d short, %d failed%s%s\n", exact,
              c.opened, static_cast<unsigned long long>(s.bytes), mismatch, shortened,
              c.opened - exact - mismatch - shortened, c.moveFailures.empty() ? "" : ": ",
              joinCounts(c.moveFailures).c_str());
  if (c.shortMax >= 0)
    std::printf("short tunnels ended %.1f to %.1f s after their half-close\n", c.shortMin, c.shortMax);
  if (c.firstMismatch)
    std::printf("first mismatch: tunnel %d at byte %llu\n", c.firstMismatch->first,
                static_cast<unsigned long long>(c.firstMismatch->second));
  return exact;
}

void printCosts(const Client& c, const Measured& m, const EchoSite& site) {
  const int opened = std::max(1, c.opened);
  const double helperPer = static_cast<double>(m.helperIdle - m.helperBase) / opened;
  const double dantePer = static_cast<double>(m.danteIdle - m.danteBase) / opened;
  std::printf("descriptors per idle tunnel: helper %.2f (%d -> %d), dante %.2f (%d -> %d), ratio %.2f\n", helperPer,
              m.helperBase, m.helperIdle, dantePer, m.danteBase, m.danteIdle,
              dantePer > 0 ? helperPer / dantePer : 0.0);
  std::printf("helper memory: %ld KiB resident with the tunnels idle, %ld KiB peak\n", m.helperIdleKiB,
              m.helperPeakKiB);
  if (site.acceptErrors() > 0) std::printf("echo site: %d accept errors\n", site.acceptErrors());
  std::printf("time: %.1f s opening, %.1f s moving, %.1f s in all%s\n", m.openSecs, m.moveSecs, m.allSecs,
              c.expired ? " (stopped at the time bound)" : "");
}

// Both phases against a running helper and dante; what was measured on the way.
Measured runPhases(asio::io_context& io, Client& c, const Settings& s, pid_t helper, pid_t dante,
                   Clock::time_point until) {
  Measured m;
  warmUp(io, c);
  m.helperBase = countFds(helper);
  m.danteBase = countTreeFds(dante);
  const auto openStart = Clock::now();
  openAll(io, c, s.parallel, until);
  m.openSecs = secondsSince(openStart);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  m.helperIdle = countFds(helper);
  m.danteIdle = countTreeFds(dante);
  m.helperIdleKiB = statusKiB(helper, "VmRSS:");
  const auto moveStart = Clock::now();
  moveAll(io, c, s.bytes, until);
  m.moveSecs = secondsSince(moveStart);
  m.helperPeakKiB = statusKiB(helper, "VmHWM:");
  c.closeAll();
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const Settings s = parseSettings(argc, argv);
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(s.seconds);

  rlim_t own = raiseFiles(kHelperFiles + 1024);
  rlim_t helperFiles = std::min<rlim_t>(kHelperFiles, own);
  std::printf("descriptor limits: this process and dante %llu, helper %llu\n",
              static_cast<unsigned long long>(own), static_cast<unsigned long long>(helperFiles));

  auto dante = vh::test::startDante();
  if (!dante.ok()) die("dante: " + dante.error());
  EchoSite site;
  HelperProcess helper(helperFiles);
  const auto& dl = vh::test::danteLogin();
  auto login = helper.setUpstream({{"type", "socks5"}, {"host", "127.0.0.1"}, {"port", dante.port()},
                                   {"username", dl.user}, {"password", dl.pass}});

  asio::io_context io;
  Client c(io, s.n);
  c.proxyPort = helper.proxyPort();
  c.echoPort = site.port();
  c.earlyClose = s.earlyClose;
  c.user = login.user;
  c.key = login.pass;
  Measured m = runPhases(io, c, s, helper.pid(), dante.pid(), until);
  m.allSecs = secondsSince(start);
  const int exact = printTunnels(s, c);
  printCosts(c, m, site);
  helper.stop(SIGTERM);
  return c.opened == s.n && exact == s.n ? 0 : 2;
}
