#pragma once
// Moving one HTTP message from one end of an exchange to the other through Beast: its head read
// and checked byte by byte, its body parsed and written on piece by piece, its framing headers
// made to say one thing. Beast parses the bytes in place in the connection's read-ahead, and what
// it leaves there is the stream's: a relay or the next reader gets it first. What the message
// means for the exchange is the caller's business.
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "http/framing.hpp"
#include "http/keyless.hpp"
#include "http/limits.hpp"
#include "stream/conn.hpp"

namespace vh {

namespace http = boost::beast::http;

// When a head whose bytes break the byte rules (a folded line, a stray CR or LF, a NUL) is
// refused.
enum class ByteFaults {
  // At the first such byte: whatever stands between may read them another way (the proxy port).
  atOnce,
  // Once the head has parsed whole, so that its start line still says what was asked (an answer
  // to HEAD carries no body, a refusal included).
  onceParsed,
};

// One end of an exchange (the browser, the site, a local client): the connection, from whose
// read-ahead heads and bodies are parsed, and what reading them needs to know.
struct HttpPeer {
  ConnPtr conn;
  bool sawBytes = false;  // a read since the last reset brought anything
  std::string head;       // raw bytes of the last head read, when keepsHead
  bool keepsHead = true;
  ByteFaults faults = ByteFaults::atOnce;
  // While set, heads are read within the limits of this share (the peer has not logged in).
  KeylessShare* keyless = nullptr;
  // The raw bytes are checked before the parser sees them: the last `unchecked` bytes of the
  // read-ahead are new to the check of the head or of the chunked body now being read.
  size_t unchecked = 0;
  ChunkScan chunks{kChunkMetaLimit};

  explicit HttpPeer(ConnPtr c) : conn(std::move(c)) {}

  std::string_view takeUnchecked();
  // One read of at most max bytes into the read-ahead.
  Task<error_code> readMore(size_t max = kPeerReadSize);
  // Drops what was read ahead and not parsed (a drain has no use for it), and its buffer.
  void dropReadAhead();
};

template <bool isRequest>
using BodyParser = http::parser<isRequest, http::buffer_body>;

// Reads one head into p, and its raw bytes into s.head. Every byte is checked before Beast sees
// it: folded lines and stray CR or LF are read one way by Beast and another by others (refused as
// s.faults says), and a field line longer than Beast can hold would make it throw. Under
// s.keyless, a head that reaches its share's head limit, or needs more than the share may hold,
// ends as one over Beast's limit.
template <bool isRequest>
Task<error_code> readHead(HttpPeer& s, BodyParser<isRequest>& p);

// Parses body bytes into out[0, cap). Returns once the piece is full, the message is complete, or
// everything at hand was parsed and some body came of it; the count is what arrived in out.
// Without wait it also returns, with nothing, when it would have to wait for the peer's first
// body byte; once part of the framing is at hand it waits as ever, for a piece or a fault.
template <bool isRequest>
Task<IoResult> readBody(HttpPeer& s, BodyParser<isRequest>& p, char* out, size_t cap, bool wait = true);

// Writes what the serializer holds now: the head, the current body piece, the final chunk.
// Stops when it needs the next piece, when done, or after the head when headOnly; the count is
// what reached dst.
template <bool isRequest>
Task<IoResult> writeSome(http::serializer<isRequest, http::buffer_body>& sr, Conn& dst, int64_t* counter,
                         bool headOnly = false);

// How a streamed message went: which end failed, if any.
struct StreamResult {
  error_code readErr;
  error_code writeErr;
  size_t written = 0;  // bytes that reached dst
  bool ok() const { return !readErr && !writeErr; }
};

// Awaited once the head has gone alone, before the wait for the body's first byte.
using BeforeBody = std::function<Task<void>()>;

// Writes msg (whose head is ready) to dst and its body as it is parsed from src by p, through
// piece (kBodyPiece bytes). counter, when given, adds up the bytes written.
template <bool isRequest>
Task<StreamResult> streamMessage(const http::message<isRequest, http::buffer_body>& msg, HttpPeer& src,
                                 BodyParser<isRequest>& p, Conn& dst, int64_t* counter, char* piece,
                                 const BeforeBody& beforeBody = {});

// Holds the framing headers against what Beast made of them, then rewrites them as one line
// each, so that what is written on describes exactly the bytes that follow. False: the framing
// can be read more than one way, and the message is refused.
template <bool isRequest>
bool normalizeFraming(BodyParser<isRequest>& p);

// A whole message as it goes on the wire, or only its head: for answers and requests that are
// made here, written with one write.
template <bool isRequest, class Body>
std::string wireBytes(const http::message<isRequest, Body>& m, bool headOnly = false) {
  http::serializer<isRequest, Body> sr(m);
  if (headOnly) sr.split(true);
  std::string out;
  error_code ec;
  while (!ec && !sr.is_done() && !(headOnly && sr.is_header_done())) {
    sr.next(ec, [&](error_code&, const auto& bufs) {
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(bufs)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

// Head faults that a client is told about; anything else unreadable ends the connection quietly.
bool clientHeadFault(error_code ec);
// A request body that broke its own framing or a limit (not a lost connection).
bool clientBodyFault(error_code ec);

}  // namespace vh
