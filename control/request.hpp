#pragma once
// One control request as the handler sees it: the head as received, the decoded target, and a
// way to pull the body on demand (so a handler reads only what it needs).
#include <boost/beast/http.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "upstream/conn.hpp"

namespace vh {

namespace beast = boost::beast;
namespace http = beast::http;

// The answer being built: status, headers, body. The server writes it once the handler returns.
using Answer = http::response<http::string_body>;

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

// Next piece of the body into buf: bytes placed there, 0 once the body has ended.
using BodyReader = std::function<Task<std::expected<size_t, error_code>>(asio::mutable_buffer buf)>;

struct ControlRequest {
  std::string method;
  std::string host;  // the Host header, or the authority of an absolute-form target
  Target target;
  const http::fields* headers = nullptr;
  BodyReader readBody;

  // First value of a header (names match without regard to case); empty when absent.
  std::string_view header(std::string_view name) const;
};

}  // namespace vh
