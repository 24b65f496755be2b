#pragma once
// Escaping text for the markup the helper writes: the status page (HTML) and the macOS
// start-on-login property list (XML).
#include <string>
#include <string_view>

namespace vh {

// HTML text and attribute escaping: & < > " ' and NUL.
std::string htmlEsc(std::string_view s);

// "&", "<" and ">" only: for element content that never stands in an attribute.
std::string xmlEsc(std::string_view s);

}  // namespace vh
