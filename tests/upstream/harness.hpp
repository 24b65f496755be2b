#pragma once
// The connector's tests: scripted fake upstreams on the test's io_context, and the byte-level
// helpers they read and write with (the loop helpers are the shared ones).
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "stream/conn.hpp"
#include "support/loop.hpp"

namespace vh::test {

inline std::string hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Everything up to and including delim (or up to the end of the stream), one byte at a time so
// that nothing behind delim is taken.
inline Task<std::string> readUntil(tcp::socket& s, std::string_view delim) {
  std::string buf;
  char c;
  while (buf.size() < delim.size() || buf.compare(buf.size() - delim.size(), delim.size(), delim) != 0) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(&c, 1), tupleAwait);
    if (ec || n == 0) break;
    buf.push_back(c);
  }
  co_return buf;
}

// A fake upstream on 127.0.0.1: every accepted connection runs the script with its index
// (0 for the first). The script owns the socket; returning closes it.
class ScriptServer {
 public:
  using Script = std::function<Task<void>(tcp::socket, int)>;

  ScriptServer(asio::io_context& io, Script script, const char* address = "127.0.0.1", uint16_t port = 0)
      : acc_(io, tcp::endpoint(asio::ip::make_address(address), port)),
        script_(std::make_shared<Script>(std::move(script))) {
    port_ = acc_.local_endpoint().port();
    asio::co_spawn(io, loop(), asio::detached);
  }
  ~ScriptServer() { stop(); }
  int port() const { return port_; }
  int accepted() const { return *accepted_; }
  void stop() {
    boost::system::error_code ignored;
    acc_.close(ignored);
  }

 private:
  Task<void> loop() {
    auto count = accepted_;
    auto script = script_;
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(tupleAwait);
      if (ec) co_return;
      int idx = (*count)++;
      auto ex = s.get_executor();
      asio::co_spawn(ex, run(script, std::move(s), idx), asio::detached);
    }
  }

  // A script lambda's captures live in the lambda object: each connection keeps it alive,
  // as the server (and its loop) may go away first.
  static Task<void> run(std::shared_ptr<Script> script, tcp::socket s, int idx) {
    co_await (*script)(std::move(s), idx);
  }

  tcp::acceptor acc_;
  std::shared_ptr<Script> script_;
  std::shared_ptr<int> accepted_ = std::make_shared<int>(0);
  int port_ = 0;
};

// Reads from a socket into a buffer as much as a parser asks for; a tap, when given, keeps
// everything read.
struct Rd {
  tcp::socket& s;
  std::string buf;
  std::string* tap = nullptr;
  Task<bool> need(size_t n) {
    char tmp[512];
    while (buf.size() < n) {
      auto [ec, got] = co_await s.async_read_some(asio::buffer(tmp), tupleAwait);
      if (ec) co_return false;
      buf.append(tmp, got);
      if (tap) tap->append(tmp, got);
    }
    co_return true;
  }
  void take(size_t n) { buf.erase(0, n); }
};

// Writes msg over c and reads as many bytes back: the reply, or what failed.
inline Task<std::string> echoOnce(ConnPtr c, std::string msg) {
  auto w = co_await c->writeAll(asio::buffer(msg));
  if (w.ec) co_return "write: " + w.ec.message();
  std::string got(msg.size(), '\0');
  if (auto ec = co_await c->readExactly(asio::buffer(got))) co_return "read: " + ec.message();
  co_return got;
}

// A connected pair on loopback: the Conn under test and the raw socket of its peer.
inline std::pair<ConnPtr, tcp::socket> connPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  return {Conn::plain(std::move(client)), std::move(server)};
}

}  // namespace vh::test
