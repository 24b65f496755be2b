#include "control/page.hpp"

#include <algorithm>
#include <cctype>

#include "common/jsontext.hpp"

namespace vh {
namespace {

// Placeholder until the real status page lands: same fields, same escaping, almost no markup.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="robots" content="noindex">
<title>{{.App}}</title>
</head>
<body>
<!-- PLACEHOLDER status page: the full page replaces this template. -->
<h1>{{.App}}</h1>
<p>Status page placeholder.</p>
<p>{{.App}} v{{.Version}}</p>
<script>
const T = {{.Token}};
</script>
</body>
</html>
)HTML";

constexpr unsigned char kLogo[] = {
#include "control/logo.inc"
};

bool startsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[at + i])) != prefix[i]) return false;
  return true;
}

// Is the byte after a tag name one that ends the name?
bool nameEnds(std::string_view s, size_t at) {
  if (at >= s.size()) return true;
  char c = s[at];
  return c == '>' || c == '/' || std::isspace(static_cast<unsigned char>(c));
}

}  // namespace

std::string_view pageTemplate() { return kPage; }

std::string_view logoPNG() { return {reinterpret_cast<const char*>(kLogo), sizeof kLogo}; }

std::string htmlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::expected<std::string, RenderError> renderPage(std::string_view tpl,
                                                   const std::map<std::string, std::string>& fields) {
  std::string out;
  out.reserve(tpl.size() + 128);
  bool inScript = false;
  size_t i = 0;
  while (i < tpl.size()) {
    size_t open = tpl.find("{{", i);
    size_t stop = open == std::string_view::npos ? tpl.size() : open;
    // Track whether the text up to the next action leaves us inside a script element.
    for (size_t k = i; k < stop; ++k) {
      if (tpl[k] != '<') continue;
      if (!inScript && startsWithNoCase(tpl, k, "<script") && nameEnds(tpl, k + 7)) inScript = true;
      else if (inScript && startsWithNoCase(tpl, k, "</script") && nameEnds(tpl, k + 8)) inScript = false;
    }
    out.append(tpl.substr(i, stop - i));
    if (open == std::string_view::npos) break;
    size_t close = tpl.find("}}", open + 2);
    if (close == std::string_view::npos) return std::unexpected(RenderError{"unclosed action", out});
    std::string_view action = tpl.substr(open + 2, close - open - 2);
    while (!action.empty() && action.front() == ' ') action.remove_prefix(1);
    while (!action.empty() && action.back() == ' ') action.remove_suffix(1);
    if (action.size() < 2 || action.front() != '.')
      return std::unexpected(RenderError{"bad action {{" + std::string(action) + "}}", out});
    auto it = fields.find(std::string(action.substr(1)));
    if (it == fields.end())
      return std::unexpected(RenderError{"no field " + std::string(action.substr(1)), out});
    out += inScript ? jsonQuote(it->second) : htmlEsc(it->second);
    i = close + 2;
  }
  return out;
}

}  // namespace vh
