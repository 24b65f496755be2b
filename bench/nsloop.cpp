#include "nsloop.hpp"

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

namespace bench {

using namespace asio::experimental::awaitable_operators;

void setNoDelay(tcp::socket& s) {
  error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

void closeBoth(tcp::socket& a, tcp::socket& b) {
  error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

tcp::endpoint endpointAt(const std::string& ip, int port) {
  return tcp::endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(port));
}

awaitable<void> readToEnd(tcp::socket& s) {
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
  }
}

namespace {

awaitable<void> pump(tcp::socket& from, tcp::socket& to, OnBytes onBytes) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (rec == asio::error::eof) {
      error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (rec) break;
    if (onBytes && !onBytes(buf.data(), n)) continue;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    if (wec) break;
  }
  closeBoth(from, to);
}

}  // namespace

awaitable<void> relayTo(tcp::socket& client, tcp::endpoint backend, OnBytes fromClient) {
  tcp::socket server(client.get_executor());
  auto [cec] = co_await server.async_connect(backend, kTuple);
  if (!cec) {
    setNoDelay(client);
    setNoDelay(server);
    co_await (pump(client, server, std::move(fromClient)) && pump(server, client, {}));
  }
  closeBoth(client, server);
}

std::vector<std::string> danteArgs(const vh::test::TempDir& dir, const std::string& name, int port, bool login,
                                   const std::string& externalIp) {
  vh::test::danteLogin();  // the account it checks logins against
  const std::string conf = textFile(dir, name + ".conf",
                                    "logoutput: " + (dir / (name + ".log")) + "\n" + "internal: 127.0.0.1 port = " +
                                        std::to_string(port) + "\nexternal: " + externalIp + "\n" +
                                        "socksmethod: " + (login ? "username" : "none") +
                                        "\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                                        "client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
                                        "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect }\n");
  return {"/usr/sbin/danted", "-f", conf, "-p", dir / (name + ".pid"), "-N", "1"};
}

void startInside(vh::test::Child& child, const SlowLink& link, const vh::test::TempDir& dir, const std::string& name,
                 const std::vector<std::string>& argv, const std::string& ip, int port) {
  child = vh::test::Child(link.inside(argv), {}, dir / (name + ".out"));
  if (!link.waitForPort(ip, port, std::chrono::seconds(15)) || !child.running())
    die(name + " did not start: " + vh::test::slurp(dir / (name + ".out")));
}

awaitable<bool> exchange(tcp::socket& s, const std::string& out, unsigned char* in, size_t n) {
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), kTuple);
  if (wec) co_return false;
  auto [rec, r] = co_await asio::async_read(s, asio::buffer(in, n), kTuple);
  co_return !rec;
}

awaitable<std::string> socksOpen(tcp::socket& s, const vh::test::Login& local, const std::string& ip, int port) {
  unsigned char r[262];
  const std::string greeting("\x05\x01\x02", 3);
  const bool greeted = co_await exchange(s, greeting, r, 2);
  if (!greeted || r[1] != 2) co_return "greeting";
  const std::string login = std::string(1, '\x01') + static_cast<char>(local.user.size()) + local.user +
                            static_cast<char>(local.pass.size()) + local.pass;
  const bool loggedIn = co_await exchange(s, login, r, 2);
  if (!loggedIn || r[1] != 0) co_return "local login";
  std::string req("\x05\x01\x00\x01", 4);
  const auto addr = asio::ip::make_address_v4(ip).to_bytes();
  req.append(reinterpret_cast<const char*>(addr.data()), addr.size());
  req.push_back(static_cast<char>(port >> 8));
  req.push_back(static_cast<char>(port & 0xff));
  const bool replied = co_await exchange(s, req, r, 5);
  if (!replied) co_return "request";
  if (r[1] != 0) co_return "SOCKS5 reply " + std::to_string(r[1]);
  // The bound address: its first byte is already in.
  const size_t rest = r[3] == 1 ? 5 : r[3] == 4 ? 17 : r[3] == 3 ? r[4] + 2u : 0;
  if (rest == 0) co_return "reply address type";
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(r, rest), kTuple);
  co_return ec ? "reply address" : "";
}

}  // namespace bench
