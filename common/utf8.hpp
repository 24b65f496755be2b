#pragma once
// UTF-8 sequences one at a time, for code that must treat text and stray bytes apart.
#include <cstddef>
#include <string>
#include <string_view>

namespace vh {

struct Utf8Char {
  char32_t cp = 0;
  size_t len = 0;  // 0: the bytes at the position are not a valid sequence
};

// The sequence at s[i] (i < s.size()). Overlong forms, surrogates and values past U+10FFFF are
// not valid.
Utf8Char decodeUtf8(std::string_view s, size_t i);
void appendUtf8(std::string& out, char32_t cp);

}  // namespace vh
