#include "app/helper.hpp"

#include <cstdio>

namespace vh {

int runHelper(bool) {
  // The helper process is not part of this build yet; say so instead of pretending to run.
  std::fputs("helper process not available in this build\n", stderr);
  return 1;
}

}  // namespace vh
