// Resident memory per idle tunnel through the whole local proxy (front end, relay, upstream
// connection), for the SOCKS5 and the CONNECT front end, through a SOCKS5 upstream (dante), an
// http upstream (tinyproxy) and an https upstream (stunnel in front of tinyproxy). Each tunnel
// carries 512 bytes each way, then stays open. Tunnels open one after another, after a few
// warm-up tunnels, each case in a fresh process (memory freed by one case would hide the next).
//
// Usage: front_bench [--tunnels N]   (default 50; tinyproxy serves 64 clients at most)
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.hpp"
#include "proxy/http_peers.hpp"
#include "proxy/proxy.hpp"

namespace {

using namespace bench;

// A blocking client socket with a bound on every read.
int connectTo(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) die("connect");
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

bool sendAll(int fd, const std::string& s) { return writeAll(fd, s.data(), s.size()); }

bool recvN(int fd, std::string& out, size_t n) {
  out.assign(n, '\0');
  return readAll(fd, out.data(), n);
}

const std::string kUser = "qvvantry", kKey = "bench-local-key";

// One tunnel to 127.0.0.1:dest through the proxy; the open descriptor, or -1.
int openTunnel(int proxyPort, int dest, bool socks) {
  int fd = connectTo(proxyPort);
  std::string r;
  if (socks) {
    std::string hello{5, 1, 2};
    std::string login = std::string{1, static_cast<char>(kUser.size())} + kUser + static_cast<char>(kKey.size()) + kKey;
    std::string req{5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(dest >> 8), static_cast<char>(dest & 0xff)};
    if (!sendAll(fd, hello) || !recvN(fd, r, 2) || r[1] != 2) return -1;
    if (!sendAll(fd, login) || !recvN(fd, r, 2) || r[1] != 0) return -1;
    if (!sendAll(fd, req) || !recvN(fd, r, 10) || r[1] != 0) return -1;
  } else {
    std::string target = "127.0.0.1:" + std::to_string(dest);
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: Basic " +
                      vh::encodeBase64(kUser + ":" + kKey) + "\r\n\r\n";
    if (!sendAll(fd, req)) return -1;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head.push_back(c);
    if (head.find(" 200") == std::string::npos) return -1;
  }
  std::string hello(512, 'h');
  if (!sendAll(fd, hello) || !recvN(fd, r, hello.size())) return -1;
  return fd;
}


// One case in this process: the proxy, warm-up tunnels, then n tunnels held open.
double measure(const vh::Upstream& u, bool socks, int echoPort, int n) {
  using namespace vh;
  asio::io_context io;
  auto px = Proxy::listen(io.get_executor(), 0);
  if (!px) die("proxy");
  (*px)->setLocalKey(kUser, kKey);
  if (!(*px)->setUpstream(u)) die("upstream not taken");
  asio::co_spawn(io, (*px)->serve(), asio::detached);
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  int port = (*px)->port;
  // Warm-up: one-time costs (the TLS context and its trust store, the pools) are not per tunnel.
  for (int i = 0; i < 5; ++i) {
    int fd = openTunnel(port, echoPort, socks);
    if (fd < 0) die("warm-up tunnel failed");
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<int> fds;
  long before = residentKiB();
  for (int i = 0; i < n; ++i) {
    int fd = openTunnel(port, echoPort, socks);
    if (fd < 0) die("tunnel failed");
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double per = static_cast<double>(residentKiB() - before) / n;
  for (int fd : fds) ::close(fd);
  asio::post(io, [&] { (*px)->close(); });
  guard.reset();
  io.stop();
  loop.join();
  return per;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vh;
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("QVVH_ALLOW_LOCAL_UPSTREAM", "1", 1);
  // A case: --case TYPE HOST PORT USER PASS FRONT ECHO N
  if (argc == 10 && std::string(argv[1]) == "--case") {
    vh::Upstream u{argv[2], argv[3], std::atoi(argv[4]), std::string(argv[5]) == "-" ? "" : argv[5],
                   std::string(argv[6]) == "-" ? "" : argv[6]};
    if (auto ok = u.validate(); !ok) die("upstream: " + ok.error());
    std::printf("%.2f\n", measure(u, std::string(argv[7]) == "socks", std::atoi(argv[8]), std::atoi(argv[9])));
    return 0;
  }
  int n = 50;
  parseOptions(argc, argv, {{"--tunnels", [&](const char* v) { n = std::clamp(std::atoi(v), 1, 55); }}},
               "front_bench [--tunnels N]");
  HttpsUpstream https;
  const auto& tiny = https.tinyproxy;
  const auto& stunnel = https.stunnel;
  auto dante = test::startDante();
  if (!dante.ok()) die("dante: " + dante.error());
  test::EchoOrigin echo;

  const std::string self = bench::selfPath();
  struct Up {
    const char* name;
    std::string type, host;
    int port;
    std::string user, pass;
  };
  const auto& dl = test::danteLogin();
  std::vector<Up> ups = {{"socks5 (dante)", "socks5", "127.0.0.1", dante.port(), dl.user, dl.pass},
                         {"http (tinyproxy)", "http", "127.0.0.1", tiny.port(), "-", "-"},
                         {"https (stunnel + tinyproxy)", "https", "localhost", stunnel.port(), "-", "-"}};
  std::printf("resident memory per idle tunnel, %d tunnels each, KiB\n", n);
  std::printf("%-30s %10s %10s\n", "upstream", "SOCKS5", "CONNECT");
  for (auto& up : ups) {
    std::string cols[2];
    for (int front = 0; front < 2; ++front) {
      std::string cmd = "'" + self + "' --case " + up.type + " " + up.host + " " + std::to_string(up.port) +
                        " '" + up.user + "' '" + up.pass + "' " + (front == 0 ? "socks" : "connect") + " " +
                        std::to_string(echo.port()) + " " + std::to_string(n);
      FILE* f = ::popen(cmd.c_str(), "r");
      char buf[64] = {0};
      if (!f || !std::fgets(buf, sizeof buf, f)) die("case failed: " + cmd);
      ::pclose(f);
      cols[front] = std::string(buf, std::strcspn(buf, "\n"));
    }
    std::printf("%-30s %10s %10s\n", up.name, cols[0].c_str(), cols[1].c_str());
  }
  return 0;
}
