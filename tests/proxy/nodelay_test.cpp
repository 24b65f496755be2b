// A site's answer that spans two TCP segments (a TLS certificate chain of real size does) reaches
// the browser whole at once: the helper writes the second segment without waiting for the
// browser's acknowledgement of the first, which a browser that has just written holds back up to
// 40 ms (delayed acknowledgement) while send coalescing would keep the segment queued for it.
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "common/base64.hpp"
#include "fake_upstream.hpp"
#include "stream/conn.hpp"

namespace vh::test {
namespace {

const std::string kUser = "qvvantry";
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr size_t kHello = 517;                   // a ClientHello
constexpr size_t kFirst = 1400, kSecond = 1300;  // ServerHello ... and the rest of the chain
constexpr auto kGap = 3ms;                       // between the site's two writes

void noDelay(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

// An HTTP upstream whose CONNECT tunnels lead straight to a site that answers the browser's
// hello in two writes, kGap apart. The site sends without coalescing, as TLS servers do.
struct TwoSegmentSite : LoopbackServer {
  using LoopbackServer::LoopbackServer;

 protected:
  Task<void> serveOne(tcp::socket s) override {
    noDelay(s);
    auto head = co_await readHead(s);
    if (!head) co_return;
    co_await writeStr(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    auto hello = co_await readN(s, kHello);
    if (hello.size() != kHello) co_return;
    co_await writeStr(s, std::string(kFirst, 'a'));
    co_await sleepFor(kGap);
    co_await writeStr(s, std::string(kSecond, 'b'));
    co_await readToEnd(s, 10s);
  }
};

template <class... T>
std::string bytes(T... b) {
  std::string s;
  (s.push_back(static_cast<char>(b)), ...);
  return s;
}

class NoDelay : public ProxyOnLoop {
 protected:
  NoDelay() : ProxyOnLoop(kUser, kKey) {}
  void SetUp() override {
    ProxyOnLoop::SetUp();
    if (px) px->setUpstream(Upstream{"http", "127.0.0.1", site.port()});
  }

  // The browser's handshake with the helper for a tunnel to 192.0.2.1:443; whether it got through.
  static Task<bool> openTunnel(tcp::socket& s, bool socks) {
    if (socks) {
      const std::string login = bytes(1, kUser.size()) + kUser + bytes(kKey.size()) + kKey;
      co_await writeStr(s, bytes(5, 1, 2));
      auto method = co_await readN(s, 2);
      co_await writeStr(s, login);
      auto loggedIn = co_await readN(s, 2);
      co_await writeStr(s, bytes(5, 1, 0, 1, 192, 0, 2, 1, 1, 187));
      auto reply = co_await readN(s, 10);
      co_return method == bytes(5, 2) && loggedIn == bytes(1, 0) && reply.size() == 10 && reply[1] == 0;
    }
    co_await writeStr(s, "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\nProxy-Authorization: Basic " +
                             encodeBase64(kUser + ":" + kKey) + "\r\n\r\n");
    auto head = co_await readHead(s, 4096);
    co_return head && head->starts_with("HTTP/1.1 200");
  }

  // One tunnel: the hello out, then the time from the answer's first byte to its last, or a
  // negative value when the answer did not come whole.
  Task<double> oneTunnel(bool socks) {
    auto s = co_await connectTo(px->port);
    noDelay(s);  // as browsers do; what matters is the delayed acknowledgement on this side
    if (!co_await openTunnel(s, socks)) co_return -1;
    co_await writeStr(s, std::string(kHello, 'h'));
    std::string got;
    char buf[8192];
    std::chrono::steady_clock::time_point first;
    while (got.size() < kFirst + kSecond) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tupleAwait);
      if (ec) co_return -1;
      if (got.empty()) first = std::chrono::steady_clock::now();
      got.append(buf, n);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - first).count();
    co_return got == std::string(kFirst, 'a') + std::string(kSecond, 'b') ? ms : -1;
  }

  TwoSegmentSite site{io};
};

// The median over several tunnels, against a bound well below a delayed acknowledgement's 40 ms
// and well above the site's own gap: a loaded machine may slow one tunnel, not most of them.
TEST_F(NoDelay, TwoSegmentAnswerIsNotHeldForTheBrowsersAcknowledgement) {
  for (bool socks : {true, false}) {
    SCOPED_TRACE(socks ? "SOCKS5" : "HTTP CONNECT");
    std::vector<double> ms;
    run([&]() -> Task<void> {
      for (int i = 0; i < 7; ++i) {
        double t = co_await oneTunnel(socks);
        CO_ASSERT_TRUE(t >= 0);
        ms.push_back(t);
      }
    }());
    ASSERT_EQ(ms.size(), 7u);
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[ms.size() / 2], 20.0) << "median ms between the answer's first and last byte; slowest " << ms.back();
  }
}

}  // namespace
}  // namespace vh::test
