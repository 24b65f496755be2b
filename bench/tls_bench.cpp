// An https upstream (stunnel in front of tinyproxy), measured in one run:
//   bulk:   one tunnel through the relay (Proxy::relay over the TLS upstream connection) against
//           the same transfer by a client that speaks TLS and CONNECT to stunnel itself;
//   memory: resident memory added per idle tunnel, https upstream and plain http upstream
//           (tinyproxy straight), each tunnel having carried a few bytes each way.
//
// Usage: tls_bench [--bytes N] [--rounds R] [--idle N]   (default: 512 MiB, 3 rounds, 50 tunnels)
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.hpp"
#include "proxy/proxy.hpp"

namespace {

using namespace bench;

// The two ways to send: a plain socket (to the relay) or TLS (straight to stunnel).
struct Out {
  int fd = -1;
  SSL* ssl = nullptr;
  bool write(const char* p, size_t n) {
    if (!ssl) return writeAll(fd, p, n);
    while (n > 0) {
      int w = SSL_write(ssl, p, static_cast<int>(std::min<size_t>(n, 1 << 20)));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  bool read(char* p, size_t n) {
    if (!ssl) return readAll(fd, p, n);
    while (n > 0) {
      int r = SSL_read(ssl, p, static_cast<int>(n));
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
};

// The destination: reads an 8-byte length, then that many bytes, then answers with the count.
// No half-close is needed, so whatever the proxy does with one does not matter.
void sinkConn(int c) {
  uint64_t want = 0, total = 0;
  if (readAll(c, reinterpret_cast<char*>(&want), sizeof want)) total = drain(c, want);
  writeAll(c, reinterpret_cast<char*>(&total), sizeof total);
  ::close(c);
}

double push(Out& o, uint64_t bytes, Clock::time_point start) {
  const auto& data = payload();
  if (!o.write(reinterpret_cast<const char*>(&bytes), sizeof bytes)) die("send failed");
  uint64_t left = bytes;
  while (left > 0) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, data.size()));
    if (!o.write(data.data(), n)) die("send failed");
    left -= n;
  }
  uint64_t got = 0;
  if (!o.read(reinterpret_cast<char*>(&got), sizeof got)) die("no count from the sink");
  if (got != bytes) die("sink received " + std::to_string(got) + " of " + std::to_string(bytes));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// TLS to stunnel, CONNECT to the sink, then the bytes: what a client straight through it does.
double runDirect(int stunnelPort, int sinkPort, uint64_t bytes) {
  auto start = Clock::now();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_default_verify_paths(ctx);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  int fd = connectLoopback(stunnelPort);
  if (fd < 0) die("connect");
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, "localhost");
  if (SSL_connect(ssl) != 1) die("TLS to stunnel failed");
  Out o{fd, ssl};
  std::string req = "CONNECT 127.0.0.1:" + std::to_string(sinkPort) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                    std::to_string(sinkPort) + "\r\n\r\n";
  if (!o.write(req.data(), req.size())) die("CONNECT not sent");
  std::string head;
  char ch;
  while (head.find("\r\n\r\n") == std::string::npos && o.read(&ch, 1)) head.push_back(ch);
  if (head.find(" 200") == std::string::npos) die("CONNECT refused: " + head);
  double secs = push(o, bytes, start);
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return secs;
}

// One tunnel through the relay: a loopback client, dialled through the upstream to port.
vh::Task<void> tunnel(std::shared_ptr<vh::Proxy> px, vh::Upstream u, int port, vh::tcp::socket& browser, int& ready,
                      bool& failed) {
  using namespace vh;
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor ln(ex, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  co_await browser.async_connect(ln.local_endpoint(), asio::use_awaitable);
  auto s = co_await ln.async_accept(asio::use_awaitable);
  auto c = co_await px->connector().dial(u, Clock::now() + std::chrono::seconds(25), "127.0.0.1", port);
  ++ready;
  if (!c) {
    std::fprintf(stderr, "dial failed: %s\n", c.error().error().c_str());
    failed = true;
    co_return;
  }
  co_await px->relay(Conn::plain(std::move(s)), *c);
}

double runRelay(std::shared_ptr<vh::Proxy> px, vh::asio::io_context& io, int stunnelPort, int sinkPort,
                uint64_t bytes) {
  using namespace vh;
  tcp::socket browser(io);
  int ready = 0;
  bool failed = false;
  auto start = Clock::now();
  asio::co_spawn(io, tunnel(px, upstreamAt("https", stunnelPort), sinkPort, browser, ready, failed), asio::detached);
  io.restart();  // an earlier run_for may have left it stopped
  while (!ready) io.run_one();
  if (failed) die("relay dial failed");
  // The client runs on a thread of its own; the relay on this one.
  double secs = 0;
  int fd = ::dup(browser.native_handle());
  std::thread client([&] {
    Out o{fd, nullptr};
    int off = 0;
    ::ioctl(fd, FIONBIO, &off);
    secs = push(o, bytes, start);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  });
  auto until = Clock::now() + std::chrono::minutes(5);
  io.restart();
  while (secs == 0 && Clock::now() < until) io.run_one_for(std::chrono::milliseconds(50));
  client.join();
  browser.close();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  return secs;
}

// Resident memory added per idle tunnel through u, each having moved a few bytes both ways.
double idleKiB(std::shared_ptr<vh::Proxy> px, vh::asio::io_context& io, const vh::Upstream& u, int echoPort, int n) {
  using namespace vh;
  std::vector<std::unique_ptr<tcp::socket>> browsers;
  int ready = 0;
  bool failed = false;
  long before = residentKiB();
  size_t heapBefore = mallinfo2().uordblks;
  // One after another, as tunnels open over time: what each keeps, not what a burst of
  // handshakes needs at once.
  auto until = Clock::now() + std::chrono::seconds(60);
  io.restart();
  for (int i = 0; i < n; ++i) {
    browsers.push_back(std::make_unique<tcp::socket>(io));
    asio::co_spawn(io, tunnel(px, u, echoPort, *browsers.back(), ready, failed), asio::detached);
    while (ready <= i && Clock::now() < until) io.run_one_for(std::chrono::milliseconds(50));
  }
  if (failed || ready < n) die("idle tunnels did not open");
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  if (std::getenv("TLS_BENCH_DETAIL"))
    std::printf("  %s: after dialling %.2f KiB resident, %.2f KiB allocated per tunnel\n", u.type.c_str(),
                static_cast<double>(residentKiB() - before) / n,
                static_cast<double>(mallinfo2().uordblks - heapBefore) / 1024 / n);
  std::string hello(512, 'h');
  for (auto& b : browsers) asio::write(*b, asio::buffer(hello));
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  for (auto& b : browsers) {
    std::string back(hello.size(), 0);
    b->non_blocking(false);
    asio::read(*b, asio::buffer(back));
  }
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  double per = static_cast<double>(residentKiB() - before) / n;
  for (auto& b : browsers) b->close();
  io.restart();
  io.run_for(std::chrono::milliseconds(300));
  return per;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vh;
  uint64_t bytes = 512ull << 20;
  int rounds = 3, idle = 50;
  parseOptions(argc, argv,
               {{"--bytes", [&](const char* v) { bytes = std::strtoull(v, nullptr, 10); }},
                {"--rounds", [&](const char* v) { rounds = std::max(1, std::atoi(v)); }},
                // tinyproxy serves 64 clients at most
                {"--idle", [&](const char* v) { idle = std::clamp(std::atoi(v), 1, 60); }}},
               "tls_bench [--bytes N] [--rounds R] [--idle N]");
  ::signal(SIGPIPE, SIG_IGN);
  HttpsUpstream https;
  const auto& tiny = https.tinyproxy;
  const auto& stunnel = https.stunnel;
  AcceptLoop sink(sinkConn, 256);
  test::EchoOrigin echo;

  asio::io_context io;
  auto px = Proxy::listen(io.get_executor(), 0);
  if (!px) die("proxy");

  std::vector<double> direct, relay;
  for (int r = 0; r < rounds; ++r) {
    direct.push_back(runDirect(stunnel.port(), sink.port(), bytes));
    relay.push_back(runRelay(*px, io, stunnel.port(), sink.port(), bytes));
  }
  // The plain upstream first: memory freed by the TLS tunnels would otherwise be reused by it.
  double plainIdle = idleKiB(*px, io, upstreamAt("http", tiny.port()), echo.port(), idle);
  double tlsIdle = idleKiB(*px, io, upstreamAt("https", stunnel.port()), echo.port(), idle);

  const double mib = static_cast<double>(bytes) / (1 << 20);
  double d = median(direct), s = median(relay);
  std::printf("https upstream (stunnel + tinyproxy), %.0f MiB per run, %d rounds, medians shown\n", mib, rounds);
  std::printf("client straight through it:  %8.1f MiB/s\n", mib / d);
  std::printf("through the relay:           %8.1f MiB/s  ratio %.3f\n", mib / s, d / s);
  std::printf("resident memory per idle tunnel: https upstream %.2f KiB, http upstream %.2f KiB (%d tunnels)\n",
              tlsIdle, plainIdle, idle);
  return 0;
}
