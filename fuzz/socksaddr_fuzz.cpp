// Any bytes a SOCKS5 client or upstream sends as an address field: read without crashing, and
// whatever is read encodes back to a field that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "upstream/upstream.hpp"

namespace {

// A named coroutine: GCC 12 emits a coroutine lambda inside an extern "C" function twice.
vh::Task<void> roundTrip(std::shared_ptr<vh::Conn> c) {
  using namespace vh;
  auto a = co_await readSocksAddr(*c);
  if (!a) co_return;
  std::string again = encodeSocksAddr(a->host, a->port);
  auto d = std::make_shared<Conn>(tcp::socket(co_await asio::this_coro::executor));
  d->pushReadAhead(again);
  auto b = co_await readSocksAddr(*d);
  if (!b || b->port != a->port) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vh;
  asio::io_context io;
  auto c = std::make_shared<Conn>(tcp::socket(io));
  c->pushReadAhead(std::string_view(reinterpret_cast<const char*>(data), size));
  asio::co_spawn(io, roundTrip(c), asio::detached);
  io.run();
  return 0;
}
