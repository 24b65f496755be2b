#pragma once
// The local login as the front ends check it: whom a client must name, and where a refusal is
// counted.
#include <functional>

#include "common/secret.hpp"

namespace vh {

struct FrontLogin {
  const LocalLogin& login;
  // Counts (and logs) a refused login.
  std::function<void()> refused;
};

}  // namespace vh
