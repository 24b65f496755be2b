#pragma once
// UTF-8 as the helper checks it in JSON text and in upstream settings.
#include <cstddef>
#include <string_view>

namespace vh {

// Decodes the sequence at s[i] into cp and returns its length in bytes; 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp);

}  // namespace vh
