#include "control/request.hpp"

#include <algorithm>
#include <cctype>

namespace vh {
namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescapeURL(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? hexVal(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexVal(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<Target> parseTarget(std::string_view t) {
  Target out;
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  if (t == "*") {
    out.path = "*";
    return out;
  }
  std::string_view rest = t;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest.front() != '/') {
    // Absolute form: a scheme, then "//" and an authority, then the path.
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(rest[0])))
      return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
      char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      size_t end = std::min(rest.find('/'), rest.size());
      std::string_view authority = rest.substr(0, end);
      if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      out.host = std::string(authority);
      rest.remove_prefix(end);
    } else if (rest.empty() || rest.front() != '/') {
      return out;  // opaque ("mailto:x"): no path at all
    }
  }
  std::string_view path = rest;
  auto decoded = unescapeURL(path, false);
  if (!decoded) return std::nullopt;
  out.path = std::move(*decoded);
  return out;
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  while (!rawQuery.empty()) {
    size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery.remove_prefix(amp == std::string_view::npos ? rawQuery.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto k = unescapeURL(pair.substr(0, eq), true);
    if (!k) continue;
    auto v = unescapeURL(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    if (*k == key) return *v;
  }
  return {};
}

std::string_view ControlRequest::header(std::string_view name) const {
  if (!headers) return {};
  auto it = headers->find(name);
  if (it == headers->end()) return {};
  return it->value();
}

namespace {

template <class J>
void writeJSONText(Answer& w, http::status code, const J& v) {
  w.set(http::field::content_type, "application/json");
  w.set(http::field::cache_control, "no-store");
  w.result(code);
  w.body() = jsonCompact(v);
  w.body() += '\n';
}

}  // namespace

void writeJSON(Answer& w, http::status code, const Json& v) { writeJSONText(w, code, v); }
void writeJSON(Answer& w, http::status code, const OrderedJson& v) { writeJSONText(w, code, v); }

void writeError(Answer& w, http::status code, std::string_view text) {
  w.set(http::field::content_type, kTextPlain);
  w.set("X-Content-Type-Options", "nosniff");
  w.result(code);
  w.body() = std::string(text) + "\n";
}

}  // namespace vh
