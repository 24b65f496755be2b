#include "benchutil.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace bench {

void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

namespace {
std::atomic<bool> interruptedFlag{false};
}  // namespace

void catchInterrupts() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, [](int) { interruptedFlag = true; });
  ::signal(SIGTERM, [](int) { interruptedFlag = true; });
}

bool interrupted() { return interruptedFlag; }

void setFileLimit(rlim_t files) {
  rlimit rl{files, files};
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) die("cannot raise the descriptor limit");
}

Option numberOption(const char* name, int& into, int low, int high) {
  return {name, [&into, low, high](const char* v) { into = std::clamp(std::atoi(v), low, high); }};
}

void parseOptions(int argc, char** argv, const std::vector<Option>& options, const std::string& usage) {
  for (int i = 1; i < argc; ++i) {
    auto o = std::find_if(options.begin(), options.end(), [&](const Option& x) { return x.name == std::string(argv[i]); });
    if (o == options.end() || (o->takesValue && i + 1 >= argc)) die("usage: " + usage);
    o->set(o->takesValue ? argv[++i] : nullptr);
  }
}

int listenLoopback(int& port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) die("listen");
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

uint64_t drain(int fd, uint64_t most) {
  thread_local std::vector<char> buf(kChunk);
  uint64_t total = 0;
  while (total < most) {
    ssize_t r = ::recv(fd, buf.data(), std::min<uint64_t>(buf.size(), most - total), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    total += static_cast<uint64_t>(r);
  }
  return total;
}

std::string textFile(const vh::test::TempDir& dir, const std::string& name, const std::string& text) {
  const std::string path = dir / name;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) die("cannot write " + path);
  return path;
}

const std::vector<char>& payload() {
  static const std::vector<char> data = [] {
    std::vector<char> v(kChunk);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i * 131 + (i >> 9));
    return v;
  }();
  return data;
}

AcceptLoop::AcceptLoop(std::function<void(int)> onConn, int backlog) : onConn_(std::move(onConn)) {
  fd_ = listenLoopback(port_, backlog);
  thread_ = std::thread([this] {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      onConn_(c);
    }
  });
}

void AcceptLoop::stop() {
  if (!thread_.joinable()) return;
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

long residentKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

long heapInUse() {
#ifdef __GLIBC__
  return static_cast<long>(mallinfo2().uordblks);
#else
  return -1;
#endif
}

std::string selfPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program");
  return std::string(self, static_cast<size_t>(n));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::vector<pid_t> processTree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  DIR* d = ::opendir("/proc");
  if (!d) return {root};
  while (dirent* e = ::readdir(d)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(f, s);
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, pid);
  }
  ::closedir(d);
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i) {
    auto [b, e] = children.equal_range(tree[i]);
    for (auto it = b; it != e; ++it) tree.push_back(it->second);
  }
  return tree;
}

double treeCpuSeconds(pid_t root) {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (pid_t p : processTree(root)) {
    std::ifstream f("/proc/" + std::to_string(p) + "/stat");
    std::string s;
    std::getline(f, s);
    auto close = s.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: state, fields 4 to 13, then its own user and system time and those of its
    // children that have ended.
    std::istringstream rest(s.substr(close + 2));
    std::string skip;
    for (int k = 0; k < 11; ++k) rest >> skip;
    double utime = 0, stime = 0, cutime = 0, cstime = 0;
    rest >> utime >> stime >> cutime >> cstime;
    total += (utime + stime + cutime + cstime) / tick;
  }
  return total;
}

HttpsUpstream::HttpsUpstream(int maxClients) {
  if (!ca.ok()) die("test CA: " + ca.error());
  auto cert = ca.issue({"localhost"}, {"127.0.0.1"});
  if (!cert) die("no server certificate");
  ca.trustInThisProcess();
  tinyproxy = vh::test::startTinyproxy({}, maxClients);
  if (!tinyproxy.ok()) die("tinyproxy: " + tinyproxy.error());
  stunnel = vh::test::startStunnel(tinyproxy.port(), *cert);
  if (!stunnel.ok()) die("stunnel: " + stunnel.error());
}

vh::Upstream upstreamAt(const std::string& type, int port) {
  return vh::Upstream{type, type == "https" ? "localhost" : "127.0.0.1", port};
}

const char* delayLineScript() { return VH_DELAYLINE; }

namespace {

int openNetns(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path);
  return fd;
}

void enterNetns(int fd, const std::string& what) {
  if (::setns(fd, CLONE_NEWNET) != 0) die("cannot enter the network namespace " + what);
}

}  // namespace

SlowLink::SlowLink(SlowLinkSettings s) : s_(std::move(s)) {
  if (::geteuid() != 0) die("the delay line needs root");
  if (::access(s_.script.c_str(), R_OK) != 0) die("no delay line at " + s_.script);
  if (::access(("/run/netns/" + s_.ns).c_str(), F_OK) == 0)
    die("network namespace " + s_.ns + " exists: another run, or a leftover (ip netns del " + s_.ns + ")");
  auto add = vh::test::run({"/usr/bin/ip", "netns", "add", s_.ns});
  if (add.status != 0) die("ip netns add " + s_.ns + ": " + add.err);
  made_ = true;
  vh::test::run({"/usr/bin/ip", "-n", s_.ns, "link", "set", "lo", "up"});
  const std::string log = dir_ / "delayline.out";
  line_ = vh::test::Child({"/usr/bin/python3", s_.script, "--ns", s_.ns, "--host-dev", s_.hostDev, "--ns-dev", s_.nsDev,
                           "--host-ip", s_.hostIp, "--ns-ip", s_.nsIp, "--delay-ms", std::to_string(s_.delayMs),
                           "--max-seconds", std::to_string(s_.maxSeconds)},
                          {}, log);
  if (!vh::test::waitFor([&] { return vh::test::slurp(log).find("ready") != std::string::npos || !line_.running(); },
                         std::chrono::seconds(10)) ||
      !line_.running())
    die("the delay line did not start: " + vh::test::slurp(log));
}

SlowLink::~SlowLink() {
  if (line_.pid() > 0) line_.stop(SIGTERM);
  if (made_) vh::test::run({"/usr/bin/ip", "netns", "del", s_.ns});
}

std::vector<std::string> SlowLink::inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> in{"/usr/bin/ip", "netns", "exec", s_.ns};
  in.insert(in.end(), argv.begin(), argv.end());
  return in;
}

void SlowLink::enter() const {
  int fd = openNetns("/run/netns/" + s_.ns);
  enterNetns(fd, s_.ns);
  ::close(fd);
}

SlowLink::Scope::Scope(const SlowLink& link) : home_(openNetns("/proc/thread-self/ns/net")) { link.enter(); }

SlowLink::Scope::~Scope() {
  enterNetns(home_, "of this program");
  ::close(home_);
}

bool SlowLink::waitForPort(const std::string& ip, int port, std::chrono::milliseconds timeout) const {
  Scope in(*this);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return false;
  return vh::test::waitFor(
      [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
      },
      timeout, std::chrono::milliseconds(50));
}

}  // namespace bench
