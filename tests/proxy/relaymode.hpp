#pragma once
// Readable test names for the relay's copy paths.
#include <ostream>

#include "proxy/relay.hpp"

namespace vh {
inline void PrintTo(RelayMode m, std::ostream* os) { *os << (m == RelayMode::Auto ? "splice" : "pooled"); }
}  // namespace vh
