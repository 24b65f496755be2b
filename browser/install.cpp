#include "browser/install.hpp"

#include <cstdio>
#include <cstdlib>

namespace vh {

std::expected<void, std::string> install(bool) {
  return std::unexpected(std::string("installation is not available in this build"));
}

void uninstall() {
  // Nothing to undo can be claimed as undone yet.
  std::fputs("uninstall is not available in this build\n", stderr);
  std::exit(1);
}

}  // namespace vh
