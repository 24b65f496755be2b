// Any bytes on the native host's standard input: a message or an error, never a crash; an
// accepted message is an object.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "browser/nativehost.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = vh::parseNativeMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m && !m->is_object()) __builtin_trap();
  if (m) (void)vh::frameNativeMsg(*m);
  return 0;
}

std::vector<std::string> fuzzSeeds() {
  auto frame = [](std::string p) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((p.size() >> (8 * i)) & 0xFF));
    return out + p;
  };
  return {frame(R"({"cmd":"hello"})"), frame(R"({"cmd":"set","upstream":{"type":"socks5","host":"h","port":1}})"),
          frame("null"), frame("[1,2]"), frame(R"({"a":"\u2028<&>"})"), std::string(4, '\0')};
}
