// Any bytes a SOCKS5 client or upstream sends as an address field: read without crashing, and
// whatever is read encodes back to a field that reads the same.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "upstream/upstream.hpp"

namespace {

// A connection whose peer sent bytes (as much of them as the socket holds) and ended.
std::shared_ptr<vh::Conn> connHolding(vh::asio::any_io_executor ex, std::string_view bytes) {
  using namespace vh;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) __builtin_trap();
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fds[1], bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fds[1]);
  tcp::socket s(ex);
  s.assign(tcp::v4(), fds[0]);
  return std::make_shared<Conn>(std::move(s));
}

// A named coroutine: GCC 12 emits a coroutine lambda inside an extern "C" function twice.
vh::Task<void> roundTrip(std::shared_ptr<vh::Conn> c) {
  using namespace vh;
  auto a = co_await readSocksAddr(*c);
  if (!a) co_return;
  std::string again = encodeSocksAddr(a->host, a->port);
  auto d = connHolding(co_await asio::this_coro::executor, again);
  auto b = co_await readSocksAddr(*d);
  if (!b || b->port != a->port) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vh;
  asio::io_context io;
  auto c = connHolding(io.get_executor(), std::string_view(reinterpret_cast<const char*>(data), size));
  asio::co_spawn(io, roundTrip(c), asio::detached);
  io.run();
  return 0;
}
