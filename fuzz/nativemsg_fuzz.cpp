// Any bytes on the native host's standard input: a message or an error, never a crash; an
// accepted message is an object.
#include <cstddef>
#include <cstdint>
#include <string>

#include "browser/nativehost.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = vh::parseNativeMsg(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m && !m->is_object()) __builtin_trap();
  if (m) (void)vh::frameNativeMsg(*m);
  return 0;
}
