#pragma once
// What every network harness shares: how a finding is reported, reading a stream to its end, and
// reading HTTP out of raw bytes the way the far end would.
#include <boost/beast/http.hpp>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "stream/conn.hpp"

namespace vhfuzz {

using namespace vh;
namespace beast = boost::beast;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// What the client got, printed with a finding (escaped), for the report.
inline std::string failContext;

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  if (!failContext.empty()) {
    std::string e;
    for (unsigned char c : failContext) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      e += (c >= 0x20 && c < 0x7f && c != '\\') ? std::string(1, static_cast<char>(c)) : c == '\n' ? "\\n\n" : hex;
    }
    std::fprintf(stderr, "the browser got:\n%s\n", e.c_str());
  }
  std::fflush(stderr);
  __builtin_trap();
}

// Reads until the end of the stream or an error, appending to out.
template <class Socket>
Task<void> readAll(Socket& s, std::string& out) {
  char tmp[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), tuple);
    out.append(tmp, n);
    if (ec) co_return;
  }
}

// Puts the front of in into p, with no limit on the body and the body taken as it comes, as the
// peer that reads these bytes would; how many bytes p took, ec why it stopped. A field longer than
// Beast holds makes it throw: such a message is refused, as the head limit refuses one.
template <class Parser>
size_t parseFront(Parser& p, std::string_view in, error_code& ec, std::uint64_t headerLimit = 1 << 20) {
  p.header_limit(headerLimit);
  p.body_limit(boost::none);
  if (in.empty()) return 0;
  try {
    // The head alone first: a string body reserves its whole declared length, and a length past
    // the bytes at hand could only end in need_more anyway.
    p.eager(false);
    size_t used = p.put(asio::buffer(in.data(), in.size()), ec);
    if (ec || !p.is_header_done() || p.is_done()) return used;
    const size_t left = in.size() - used;
    if (auto len = p.content_length(); left == 0 || (len && *len > left)) {
      ec = beast::http::error::need_more;
      return used;
    }
    p.eager(true);
    return used + p.put(asio::buffer(in.data() + used, left), ec);
  } catch (const std::length_error&) {
    ec = beast::http::error::header_limit;
    return 0;
  }
}

}  // namespace vhfuzz
