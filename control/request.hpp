#pragma once
// One control request as the handler sees it: the head as received, the decoded target, and the
// part of the body the server read for it; and the answer's common forms.
#include <boost/beast/http.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/jsontext.hpp"

namespace vh {

namespace beast = boost::beast;
namespace http = beast::http;

// The answer being built: status, headers, body. The server writes it once the handler returns.
using Answer = http::response<http::string_body>;

// "text/plain" as every text answer names it.
inline constexpr const char* kTextPlain = "text/plain; charset=utf-8";

// Status, "application/json", "no-store", and the value as one compact line.
void writeJSON(Answer& w, http::status code, const Json& v);
void writeJSON(Answer& w, http::status code, const OrderedJson& v);

// The plain-text error answer: the text and a line feed.
void writeError(Answer& w, http::status code, std::string_view text);

// The request target split the way the handler compares it.
struct Target {
  std::string path;      // percent-decoded
  std::string rawQuery;  // as received, without "?"
  std::string host;      // authority of an absolute-form target, else empty
};

// Origin form ("/p?q"), absolute form ("http://h/p?q") or "*". Empty on anything else or on
// broken percent-encoding in the path.
std::optional<Target> parseTarget(std::string_view target);

// First value of key in a query string ("a=1&b=2"), decoded with "+" as a blank; pairs that
// cannot be decoded or contain ";" are skipped. Empty when absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);

// Percent-decoding; plusIsSpace for query parts. Empty on a bad escape.
std::optional<std::string> unescapeURL(std::string_view s, bool plusIsSpace);

struct ControlRequest {
  std::string method;
  std::string host;  // the Host header, or the authority of an absolute-form target
  Target target;
  const http::fields* headers = nullptr;
  // Read only for a handler that wants it, and then at most as far as it needs.
  std::string body;

  // First value of a header (names match without regard to case); empty when absent.
  std::string_view header(std::string_view name) const;
};

}  // namespace vh
