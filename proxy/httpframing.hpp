#pragma once
// How an HTTP/1.1 message's body is delimited, decided from its head alone, so that what a proxy
// writes on can say exactly the same thing as what it read. Pure: no I/O, safe to fuzz.
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vh {

struct Framing {
  enum class Kind {
    none,     // no body follows (a request without framing headers)
    length,   // exactly `length` bytes
    chunked,  // chunked transfer coding is the final one
    close,    // the body runs until the sender closes (responses only)
    bad,      // framing that a recipient must refuse
  };
  Kind kind = Kind::none;
  uint64_t length = 0;
  // For chunked and close: every transfer coding listed, in order, lower case, as one line
  // ("gzip, chunked"). Empty otherwise.
  std::string codings;
  const char* why = "";  // for bad: a short reason, for logs and tests
};

// version is 10 for HTTP/1.0, 11 for HTTP/1.1. For a response, what the status or the request
// method says about a body (HEAD, 1xx, 204, 304) is the caller's business; the headers are judged
// all the same.
Framing httpFraming(const boost::beast::http::fields& f, bool isRequest, unsigned version);

// Checks the raw bytes of a message head (start line, fields, closing empty line) for what a
// parser may take one way and a peer another: line folding, a CR not followed by LF, a bare LF,
// NUL. Returns a reason, or nullptr when the head is clean.
const char* headBytesFault(std::string_view head);

}  // namespace vh
