#pragma once
// JSON text as every peer of this program reads it: "<", ">", "&", U+2028 and U+2029 escaped,
// "/" left alone. nlohmann::json objects keep their keys sorted (byte order); ordered_json keeps
// the order in which members were added, for records with a declared field order.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vh {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact form: no blanks at all.
std::string jsonCompact(const Json& v);
std::string jsonCompact(const OrderedJson& v);

// Two-space indented form ("key": value), with no newline after the last brace.
std::string jsonIndented(const Json& v);
std::string jsonIndented(const OrderedJson& v);

// The JSON string literal for s, quotes included.
std::string jsonQuote(std::string_view s);

}  // namespace vh

namespace vh {
// The first JSON value at the start of s; whatever follows it is not looked at.
// Empty when s does not begin with a complete JSON value.
std::optional<Json> parseFirstJson(std::string_view s);
}  // namespace vh
