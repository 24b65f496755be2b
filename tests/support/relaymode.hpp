#pragma once
// Readable test names for the relay's copy paths.
#include <ostream>

#include "stream/relay.hpp"

namespace vh {
inline void PrintTo(RelayMode m, std::ostream* os) { *os << (m == RelayMode::Auto ? "splice" : "pooled"); }
}  // namespace vh
