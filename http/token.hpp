#pragma once
// The lexical rules of HTTP/1.1 field lines that both sides of the program read by: what a token
// is, and the optional white space around a field value or a list element. One set, so that the
// reader of an upstream's reply and the front end judge a name or a coding alike.
#include <string_view>

namespace vh {

inline bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Non-empty and nothing but token characters.
inline bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

inline bool isOws(char c) { return c == ' ' || c == '\t'; }

// Spaces and tabs only: a CR, LF or any other control left here is the caller's fault to find.
inline std::string_view trimOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

// Calls each(element) for every comma-separated element of a list value, trimmed; empty
// elements are passed on too, for the caller to skip or refuse.
template <class F>
void forEachListElement(std::string_view v, F each) {
  for (;;) {
    size_t comma = v.find(',');
    each(trimOws(v.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

}  // namespace vh
