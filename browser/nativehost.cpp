#include "browser/nativehost.hpp"

#include <cstdio>

namespace vh {

int runNativeHost(const std::vector<std::string>&) {
  std::fputs("native messaging host not available in this build\n", stderr);
  return 1;
}

}  // namespace vh
