#pragma once
// How an HTTP/1.1 message's body is delimited, decided from its head alone, so that what a proxy
// writes on can say exactly the same thing as what it read. Pure: no I/O, safe to fuzz.
#include <boost/beast/http/fields.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "http/limits.hpp"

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

// The Content-Length fields of one message, taken one by one. Each value is a list of decimal
// numbers (no sign, at most 18 digits); all of them, on every line, must be the same number.
struct ContentLength {
  bool seen = false;       // a well-formed number was given
  bool bad = false;        // a value or an element that is no such number
  bool differing = false;  // two numbers that differ
  uint64_t length = 0;

  void add(std::string_view value);
  bool ok() const { return !bad && !differing; }
};

// Follows the raw bytes of a message head as they arrive, before a parser sees any of them: finds
// where the head ends, and refuses at once what a parser may take one way and a peer another
// (line folding, a CR not followed by LF, a bare LF, NUL) or cannot hold (a field line longer
// than fieldLineMax). The start line has no limit here.
class HeadScan {
 public:
  explicit HeadScan(size_t fieldLineMax = kFieldLineMax) : lineMax_(fieldLineMax) {}
  // Looks at the next bytes of the stream; returns how many of them belong to the head (all,
  // unless the head ended or a fault was found among them).
  size_t feed(std::string_view bytes);
  bool done() const { return done_; }
  const char* fault() const { return fault_; }
  bool lineTooLong() const { return tooLong_; }
  size_t size() const { return size_; }   // bytes of the head so far
  bool endsInCR() const { return cr_; }   // the last byte seen is a CR still waiting for its LF
  bool inStartLine() const { return first_; }

 private:
  size_t lineMax_;
  size_t size_ = 0;
  size_t line_ = 0;  // bytes of the current line, its CR LF not counted
  bool first_ = true, cr_ = false, done_ = false, tooLong_ = false;
  const char* fault_ = nullptr;
};

// Checks the raw bytes of a whole message head (start line, fields, closing empty line) with
// HeadScan, without its field line limit. Returns a reason, or nullptr when the head is clean.
const char* headBytesFault(std::string_view head);

// How the lines of a chunked body's framing may end.
enum class LineEnds {
  crlf,      // CR LF only: what a proxy writes on must read one way to every recipient
  crlfOrLf,  // an LF alone as well, for a body that is only dropped
};

// Follows the framing of a chunked body over its raw bytes, ahead of the parser, the way HeadScan
// does for heads: every chunk-size line, the end of each chunk's data and every trailer line must
// end in CR LF (or, when told, LF alone), so a bare LF or CR is a fault at once instead of a wait
// for a CR that never comes; a chunk-size line longer than metaMax, or a trailer section longer
// than metaMax, is a fault too.
class ChunkScan {
 public:
  explicit ChunkScan(size_t metaMax, LineEnds ends = LineEnds::crlf) : metaMax_(metaMax), lfEnds_(ends == LineEnds::crlfOrLf) {}
  // Looks at the next bytes of the body; returns how many belong to it (all, unless it ended or
  // a fault was found among them).
  size_t feed(std::string_view bytes);
  bool done() const { return at_ == At::done; }
  const char* fault() const { return fault_; }

 private:
  enum class At { size, ext, data, dataCR, dataLF, trailer, done };
  bool lineByte(char c);  // a byte of a size or trailer line; false on a fault
  void dataEnd(char c);
  void lineEnd(char c);
  void sizeByte(char c);
  size_t metaMax_;
  bool lfEnds_;
  At at_ = At::size;
  uint64_t left_ = 0;  // data bytes of the current chunk still to come; while At::size, its size
  size_t digits_ = 0;  // hexadecimal digits of the current size line
  size_t meta_ = 0;    // bytes of the current size line, or of the trailer section so far
  size_t line_ = 0;    // bytes of the current trailer line
  bool cr_ = false;
  const char* fault_ = nullptr;
};

}  // namespace vh
