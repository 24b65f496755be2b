#pragma once
// Moving one HTTP message from one end of an exchange to the other through Beast: its head read
// and checked byte by byte, its body parsed and written on piece by piece, its framing headers
// made to say one thing. What the message means for the exchange is the session's business.
#include <boost/beast/core/flat_buffer.hpp>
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
#include "stream/conn.hpp"

namespace vh {

namespace http = boost::beast::http;

// Beast's 8 KiB default refuses heads that real sites send (long cookies); this only keeps a
// runaway peer from growing the buffer without end. A browser's heads before its login have a
// limit of their own (keyless.hpp).
inline constexpr uint32_t kHeadLimit = 1 << 20;
// Beast buffers a whole chunk-size line (extensions included) and a whole trailer section before
// it parses them, with no limit of its own: this is the most either may hold.
inline constexpr size_t kChunkMetaLimit = 8 * 1024;
// The body piece moved per step: the piece buffer handed to streamMessage holds this much.
inline constexpr size_t kBodyPiece = 32 * 1024;
// What one read from a peer may bring.
inline constexpr size_t kPeerReadSize = 32 * 1024;

// One end of an exchange (the browser or the site): the connection and what was read from it
// but not parsed yet.
struct HttpPeer {
  ConnPtr conn;
  boost::beast::flat_buffer buf;
  bool sawBytes = false;  // a read since the last reset brought anything
  std::string head;       // raw bytes of the last head read, when keepsHead
  bool keepsHead = true;
  // While set, heads are read within the limits of this share (the peer has not logged in).
  KeylessShare* keyless = nullptr;
  // The raw bytes are checked before the parser sees them: the last `unchecked` bytes of buf are
  // new to the check of the head or of the chunked body now being read.
  size_t unchecked = 0;
  ChunkScan chunks{kChunkMetaLimit};

  explicit HttpPeer(ConnPtr c) : conn(std::move(c)) {}

  std::string_view takeUnchecked();
  Task<error_code> readMore(size_t max = kPeerReadSize);
  // Unparsed bytes go back in front of the connection's own, so a raw relay sends them first.
  void giveBack();
};

template <bool isRequest>
using BodyParser = http::parser<isRequest, http::buffer_body>;

// Reads one head into p, and its raw bytes into s.head. Every byte is checked before Beast sees
// it: folded lines and stray CR or LF are read one way by Beast and another by others, and a field
// line longer than Beast can hold would make it throw. Under s.keyless, a head that reaches its
// share's head limit, or needs more than the share may hold, ends as one over Beast's limit.
template <bool isRequest>
Task<error_code> readHead(HttpPeer& s, BodyParser<isRequest>& p);

// Parses body bytes into out[0, cap). Returns once the piece is full, the message is complete, or
// everything at hand was parsed and some body came of it; the count is what arrived in out.
// Without wait it also returns, with nothing, when it would have to wait for the peer's first
// body byte; once part of the framing is at hand it waits as ever, for a piece or a fault.
template <bool isRequest>
Task<std::pair<error_code, size_t>> readBody(HttpPeer& s, BodyParser<isRequest>& p, char* out, size_t cap,
                                             bool wait = true);

// Writes what the serializer holds now: the head, the current body piece, the final chunk.
// Stops when it needs the next piece, when done, or after the head when headOnly.
template <bool isRequest>
Task<error_code> writeSome(http::serializer<isRequest, http::buffer_body>& sr, Conn& dst, int64_t* counter,
                           bool headOnly = false, size_t* written = nullptr);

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

// Head faults that a client is told about; anything else unreadable ends the connection quietly.
bool clientHeadFault(error_code ec);
// A request body that broke its own framing or a limit (not a lost connection).
bool clientBodyFault(error_code ec);

}  // namespace vh
