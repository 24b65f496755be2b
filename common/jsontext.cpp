/*
 * Turns nlohmann JSON values into text and reads one value back. encode walks a value recursively
 * and appends to a single output string, sending keys and strings through quoteInto and leaving
 * numbers, booleans and null to the library's dump. The compact and indented writers differ only
 * in the indent they pass, 0 or 2. parseFirstJson stands apart from these and reports a syntax
 * error as an empty optional, not as an exception.
 */
#include "common/jsontext.hpp"

#include "common/utf8.hpp"

namespace vh {
namespace {

void quoteInto(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '<': case '>': case '&':
        out += "\\u00"; out.push_back(hex[c >> 4]); out.push_back(hex[c & 15]); ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00"; out.push_back(hex[c >> 4]); out.push_back(hex[c & 15]);
      ++i;
      continue;
    }
    const auto [cp, n] = decodeUtf8(s, i);
    if (n == 0) {  // not UTF-8: stand-in character, as a reader would show it
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid unescaped in JSON, but JavaScript before ES2019 read them as line ends, which broke a
    // string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

template <class J>
void encode(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent <= 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  // value_t is one enum shared by json and ordered_json, so these labels serve both
  // instantiations.
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Returns before any newline is written, so an empty object stays {} in the indented form
      // too.
      if (v.empty()) { out += "{}"; return; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        quoteInto(out, it.key());
        out.push_back(':');
        if (indent > 0) out.push_back(' ');
        encode(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        encode(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      quoteInto(out, v.template get_ref<const std::string&>());
      return;
    default:
      out += v.dump();  // numbers, booleans, null
      return;
  }
}

}  // namespace

std::string jsonQuote(std::string_view s) {
  std::string out;
  quoteInto(out, s);
  return out;
}

std::string jsonCompact(const Json& v) { std::string o; encode(o, v, 0, 0); return o; }
std::string jsonCompact(const OrderedJson& v) { std::string o; encode(o, v, 0, 0); return o; }
std::string jsonIndented(const Json& v) { std::string o; encode(o, v, 2, 0); return o; }
std::string jsonIndented(const OrderedJson& v) { std::string o; encode(o, v, 2, 0); return o; }

}  // namespace vh

namespace vh {
std::optional<Json> parseFirstJson(std::string_view s) {
  Json result;
  nlohmann::detail::json_sax_dom_parser<Json> sdp(result, false);
  // The last false drops the check for end of input, so {"a":1} followed by other text still
  // yields {"a":1}.
  bool ok = Json::sax_parse(s.begin(), s.end(), &sdp, nlohmann::json::input_format_t::json, false);
  if (!ok || result.is_discarded()) return std::nullopt;
  return result;
}
}  // namespace vh
