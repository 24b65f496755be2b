#pragma once
// What the benchmarks behind the delay line share: one Asio loop thread whose sockets live in the
// link's namespace, the pieces the servers there are made of (accepting, relaying to a backend),
// dante started inside, and the browser's SOCKS5 handshake with the helper from here.
#include <boost/asio.hpp>
#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.hpp"
#include "support/peers.hpp"
#include "support/proc.hpp"

namespace bench {

// The names the code on the loop is written with.
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void setNoDelay(tcp::socket& s);
void closeBoth(tcp::socket& a, tcp::socket& b);
tcp::endpoint endpointAt(const std::string& ip, int port);

// Serves every connection the acceptor takes, each on a task of its own, until it is closed.
template <class Serve>
awaitable<void> acceptEach(tcp::acceptor& acceptor, Serve serve) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (!ec) asio::co_spawn(ex, serve(std::move(s)), asio::detached);
  }
}

// Reads and drops until the stream ends or fails.
awaitable<void> readToEnd(tcp::socket& s);

// Bytes the client sent, before they go on to the backend; false drops them.
using OnBytes = std::function<bool(const char* p, size_t n)>;
// Connects to backend and copies both ways, each direction's end passed on as a shutdown, until
// both have ended or one fails; closes both.
awaitable<void> relayTo(tcp::socket& client, tcp::endpoint backend, OnBytes fromClient = {});

// One loop thread inside the namespace. What it serves is made before it starts, by the thread
// that makes this, inside the namespace too (SlowLink::Scope).
class NsLoop {
 public:
  explicit NsLoop(const SlowLink& link) : link_(link), guard_(asio::make_work_guard(io_)) {}
  ~NsLoop() { stop(); }
  NsLoop(const NsLoop&) = delete;
  NsLoop& operator=(const NsLoop&) = delete;
  asio::io_context& io() { return io_; }
  void start() {
    thread_ = std::thread([this] {
      link_.enter();  // the relays' connections to their backends are made on this thread
      io_.run();
    });
  }
  void stop() {
    if (!thread_.joinable()) return;
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  // Runs f on the loop and waits for its result.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

 private:
  const SlowLink& link_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// dante's command line, its configuration written to dir as name.conf: it listens on the
// namespace's 127.0.0.1:port and dials out from externalIp, with danteLogin() or no login.
std::vector<std::string> danteArgs(const vh::test::TempDir& dir, const std::string& name, int port, bool login,
                                   const std::string& externalIp);
// argv started inside the link into child, its output to dir as name.out; ends the program unless
// it accepts on ip:port there within 15 s. child holds it before the wait, so that whoever holds
// child stops it then too.
void startInside(vh::test::Child& child, const SlowLink& link, const vh::test::TempDir& dir, const std::string& name,
                 const std::vector<std::string>& argv, const std::string& ip, int port);

// Writes out and reads exactly n bytes into in; whether both went through.
awaitable<bool> exchange(tcp::socket& s, const std::string& out, unsigned char* in, size_t n);
// The browser's SOCKS5 handshake with the helper, step by step as Chromium does it (the local
// login, then a CONNECT to ip:port, an IPv4 address), up to the end of the reply; what failed, or
// empty.
awaitable<std::string> socksOpen(tcp::socket& s, const vh::test::Login& local, const std::string& ip,
                                              int port);

}  // namespace bench
