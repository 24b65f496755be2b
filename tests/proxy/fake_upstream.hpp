#pragma once
// Pieces the proxy's tests on the test's loop share: a loopback server that hands each
// connection to a script, a request head read to its blank line, a scripted HTTP upstream proxy,
// and the Proxy under test serving behind a local login.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/proxy.hpp"
#include "support/loop.hpp"

namespace vh::test {

// Listens on a loopback port the system picks; each connection it accepts goes to serveOne.
class LoopbackServer {
 public:
  explicit LoopbackServer(asio::io_context& io) : ln(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  virtual ~LoopbackServer() {
    error_code ignored;
    ln.close(ignored);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  int port() const { return ln.local_endpoint().port(); }

  tcp::acceptor ln;
  int accepted = 0;

 protected:
  virtual Task<void> serveOne(tcp::socket s) = 0;

 private:
  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await ln.async_accept(tupleAwait);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(ln.get_executor(), serveOne(std::move(s)), asio::detached);
    }
  }
};

// A message head up to and with its blank line, read a byte at a time so that nothing behind it
// is taken; at most limit bytes. Nothing when the connection ended first.
inline Task<std::optional<std::string>> readHead(tcp::socket& s, size_t limit = 8192) {
  std::string head;
  char ch = 0;
  while (head.size() < limit && !head.ends_with("\r\n\r\n")) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&ch, 1), tupleAwait);
    if (ec) co_return std::nullopt;
    head.push_back(ch);
  }
  co_return head;
}

// A scripted HTTP upstream proxy: answers every CONNECT with 200 after a delay, then records
// what the tunnel carries and whether the helper ended the connection.
struct FakeConnectUpstream : LoopbackServer {
  FakeConnectUpstream(asio::io_context& io, std::chrono::milliseconds answerAfter = 0ms,
                      std::chrono::milliseconds holdAfterEnd = 0ms)
      : LoopbackServer(io), delay(answerAfter), hold(holdAfterEnd) {}

  std::chrono::milliseconds delay, hold;
  std::vector<std::string> heads;  // request heads, in order of arrival
  std::string tunnel;              // bytes that came after a head, all connections
  int ended = 0;                   // connections the helper ended after the answer

 protected:
  Task<void> serveOne(tcp::socket s) override {
    auto head = co_await readHead(s);
    if (!head) co_return;
    heads.push_back(*head);
    co_await sleepFor(delay);
    co_await writeStr(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    tunnel += co_await readToEnd(s, 10s);
    ++ended;
    // Kept open a while: a relay that wrongly started would now wait on this side.
    co_await sleepFor(hold);
  }
};

// The Proxy under test, serving on the test's loop from SetUp on, behind the local login user /
// key. A loopback upstream is allowed for the whole suite.
class ProxyOnLoop : public ::testing::Test, public Loop {
 protected:
  ProxyOnLoop(std::string user, std::string key) : user_(std::move(user)), key_(std::move(key)) {}
  static void SetUpTestSuite() { ::setenv("QVVH_ALLOW_LOCAL_UPSTREAM", "1", 1); }
  void SetUp() override {
    auto p = Proxy::listen(ex(), 0);
    ASSERT_TRUE(p.has_value()) << p.error();
    px = *p;
    px->setLocalKey(user_, key_);
    asio::co_spawn(io, px->serve(), asio::detached);
  }
  void TearDown() override {
    if (px) px->close();
  }

  std::shared_ptr<Proxy> px;

 private:
  std::string user_, key_;
};

}  // namespace vh::test
