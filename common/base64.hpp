#pragma once
// Standard Base64 (the "+/" alphabet, padding required), as Basic logins carry it both ways: the
// login this program sends to an upstream and the one a browser sends to it.
#include <optional>
#include <string>
#include <string_view>

namespace vh {

std::string encodeBase64(std::string_view in);

// Nothing on any fault: a length not a multiple of four, padding missing or out of place, a
// character outside the alphabet (white space and the URL-safe "-_" included).
std::optional<std::string> decodeBase64(std::string_view s);

}  // namespace vh
