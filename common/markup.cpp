/*
 * Escapes text for HTML or XML in a single pass, so output is never escaped twice, while an input
 * of "&lt;" becomes "&amp;lt;". Without quotesToo, quotes and NUL pass through unchanged.
 */
#include "common/markup.hpp"

namespace vh {
namespace {

std::string escape(std::string_view s, bool quotesToo) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; continue;
      case '<': out += "&lt;"; continue;
      case '>': out += "&gt;"; continue;
      default: break;
    }
    if (!quotesToo) out.push_back(c);
    else if (c == '"') out += "&#34;";
    else if (c == '\'') out += "&#39;";
    else if (c == '\0') out += "\xEF\xBF\xBD";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string htmlEsc(std::string_view s) { return escape(s, true); }
std::string xmlEsc(std::string_view s) { return escape(s, false); }

}  // namespace vh
