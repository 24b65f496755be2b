#pragma once
// ASCII white space as C's isspace sees it in the "C" locale, and trimming it: for texts that
// belong to no protocol's own rules (a key file's line, a login's Base64 text).
#include <string_view>

namespace vh {

inline bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

inline std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vh
