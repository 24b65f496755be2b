#pragma once
// A scripted HTTP upstream proxy on the test's loop: answers every CONNECT with 200 after a
// delay, then records what the tunnel carries and whether the helper ended the connection.
#include <string>
#include <vector>

#include "support/loop.hpp"

namespace vh::test {

struct FakeConnectUpstream {
  FakeConnectUpstream(asio::io_context& io, std::chrono::milliseconds answerAfter = 0ms,
                      std::chrono::milliseconds holdAfterEnd = 0ms)
      : ln(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), delay(answerAfter), hold(holdAfterEnd) {
    asio::co_spawn(io, acceptLoop(), asio::detached);
  }
  ~FakeConnectUpstream() {
    error_code ignored;
    ln.close(ignored);
  }
  int port() const { return ln.local_endpoint().port(); }

  tcp::acceptor ln;
  std::chrono::milliseconds delay, hold;
  int accepted = 0;
  std::vector<std::string> heads;  // request heads, in order of arrival
  std::string tunnel;              // bytes that came after a head, all connections
  int ended = 0;                   // connections the helper ended after the answer

 private:
  Task<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await ln.async_accept(tupleAwait);
      if (ec) co_return;
      ++accepted;
      asio::co_spawn(ln.get_executor(), serveOne(std::move(s)), asio::detached);
    }
  }
  Task<void> serveOne(tcp::socket s) {
    std::string head;
    char ch = 0;
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
      auto [ec, n] = co_await asio::async_read(s, asio::buffer(&ch, 1), tupleAwait);
      if (ec) co_return;
      head.push_back(ch);
    }
    heads.push_back(head);
    co_await sleepFor(delay);
    co_await writeStr(s, "HTTP/1.1 200 Connection established\r\n\r\n");
    tunnel += co_await readToEnd(s, 10s);
    ++ended;
    // Kept open a while: a relay that wrongly started would now wait on this side.
    co_await sleepFor(hold);
  }
};

}  // namespace vh::test
