#pragma once
// Secrets: fresh random tokens, a comparison that does not leak where they differ, and the local
// login checked with it.
#include <cstddef>
#include <string>
#include <string_view>

namespace vh {

// n bytes from the operating system's random source as 2n lower-case hex digits.
// A failing random source ends the process: no secret is better than a guessable one.
std::string randHex(size_t n);

// Equal length and equal bytes; the time taken depends only on the length.
bool constEq(std::string_view a, std::string_view b);

// The login a local client must give; none is asked for while user is empty.
struct LocalLogin {
  std::string user;
  std::string pass;
  // Both parts are compared every time, so the time taken does not tell which one was wrong.
  bool admits(std::string_view givenUser, std::string_view givenPass) const;
};

}  // namespace vh
