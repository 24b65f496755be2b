#pragma once
#include <cstddef>

#include "common/asio.hpp"

namespace vh {

// What a read or a write on a stream came to: the error, and the bytes moved before it (some
// may have moved when it failed part-way).
struct IoResult {
  error_code ec;
  size_t n = 0;
};

}  // namespace vh
