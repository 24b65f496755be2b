/*
 * Decodes one UTF-8 sequence; i must be below s.size(), and cp may hold a partial value when 0 is
 * returned.
 */
#include "common/utf8.hpp"

namespace vh {

size_t decodeUtf8(std::string_view s, size_t i, char32_t& cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Smallest code point per length, indexed by n: C0 AF decodes to 0x2F, below 0x80, and is
  // refused as overlong.
  static constexpr char32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace vh
