#pragma once
// What a peer still sends once it is of no more use (the rest of an upload nobody reads, a body
// before a tunnel, whatever follows a refusal) is read and dropped, never held: so that closing
// with its bytes unread does not reset away the answer it was given, and so that the stream
// stands at what comes next.
#include <chrono>
#include <cstdint>

#include "http/message.hpp"

namespace vh {

// How long a lingering close waits for the peer to stop sending: until it ends, or falls quiet
// this long, or this long in all.
struct Linger {
  std::chrono::steady_clock::duration quiet;
  std::chrono::steady_clock::duration total;
};
// A browser whose upload was left unread.
inline constexpr Linger kBrowserLinger{std::chrono::seconds(5), std::chrono::seconds(30)};

// Ends the sending side, then drops what the peer still sends for as long as l says.
Task<void> lingerClose(Conn& c, Linger l);

// Writes answer while what the peer still sends is dropped (a peer that sends its whole upload
// before it reads would otherwise never read an answer larger than what the sockets between hold);
// then, unless the peer ended or did not take the answer in time, lingers.
Task<void> answerUnread(HttpPeer& peer, Task<void> answer, Linger l = kBrowserLinger);

// Reads and drops the rest of a request's body, at most about limit bytes of it; true when the
// body ended well and the stream stands at the next request.
Task<bool> drainBody(HttpPeer& peer, BodyParser<true>& p, size_t limit);

// Drops the next n bytes of the stream; an error when it ends or fails first.
Task<error_code> discardBytes(Conn& c, uint64_t n);
// Drops a chunked body up to the end of its trailer section, following it with scan; what comes
// after it stays in the read-ahead. bad_chunk when its framing breaks.
Task<error_code> discardChunked(Conn& c, ChunkScan scan);

}  // namespace vh
