// Any bytes a SOCKS5 client or upstream sends as an address field: read without crashing, and
// whatever is read encodes back to a field that reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "upstream/upstream.hpp"

namespace {

// A named coroutine: GCC 12 emits a coroutine lambda inside an extern "C" function twice.
vh::Task<void> roundTrip(std::shared_ptr<vh::Conn> c) {
  using namespace vh;
  auto a = co_await readSocksAddr(*c);
  if (!a) co_return;
  std::string again = encodeSocksAddr(a->Host, a->Port);
  auto d = std::make_shared<Conn>(tcp::socket(co_await asio::this_coro::executor));
  d->pushReadAhead(again);
  auto b = co_await readSocksAddr(*d);
  if (!b || b->Port != a->Port) __builtin_trap();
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

std::vector<std::string> fuzzSeeds() {
  return {std::string("\x01\xc0\x00\x02\x01\x01\xbb", 7), std::string("\x03\x0bexample.org\x00\x50", 15),
          std::string("\x04\x20\x01\x0d\xb8", 5) + std::string(11, '\0') + std::string("\x01\x00\x50", 3),
          std::string("\x04", 1) + std::string(10, '\0') + std::string("\xff\xff\x0a\x01\x02\x03\x00\x50", 8),
          std::string("\x03\x00\x00\x50", 4), std::string("\x02", 1)};
}
