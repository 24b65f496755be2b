#pragma once
// Secrets: fresh random tokens and a comparison that does not leak where they differ.
#include <cstddef>
#include <string>
#include <string_view>

namespace vh {

// n bytes from the operating system's random source as 2n lower-case hex digits.
// A failing random source ends the process: no secret is better than a guessable one.
std::string randHex(size_t n);

// Equal length and equal bytes; the time taken depends only on the length.
bool constEq(std::string_view a, std::string_view b);

}  // namespace vh
