#pragma once
// What every reader of HTTP/1.1 in the helper may be made to hold or wait through, one constant
// per bound, named for what it bounds.
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vh {

// Beast keeps the lengths of a field's name and value in 16 bits and throws past them: no field
// line may be longer than this (the two bytes are the colon and a space, at least).
inline constexpr size_t kFieldLineMax = std::numeric_limits<uint16_t>::max() - 2;

// A head the proxy port reads from a logged-in browser or from a site. Beast's 8 KiB default
// refuses heads that real sites send (long cookies); this only keeps a runaway peer from growing
// the buffer without end.
inline constexpr uint32_t kProxyHeadLimit = 1 << 20;
// A request head the proxy port reads before the login: far above a browser's first request (one
// with 32 KiB of cookies passes), far below what the proxy takes once logged in.
inline constexpr uint32_t kKeylessHeadLimit = 64u << 10;
// A request head on the control port.
inline constexpr size_t kControlHeadLimit = 16384;
// The head of the upstream's reply to CONNECT (the handshake's deadline bounds its time).
inline constexpr size_t kConnectReplyHeadLimit = 64 * 1024;
// The head of a running helper's answer to the command line.
inline constexpr uint32_t kHelperAnswerHeadLimit = 64 * 1024;

// Beast buffers a whole chunk-size line (extensions included) and a whole trailer section before
// it parses them, with no limit of its own: this is the most either may hold.
inline constexpr size_t kChunkMetaLimit = 8 * 1024;

// What one read from a peer may bring.
inline constexpr size_t kPeerReadSize = 32 * 1024;
// The first read of a keyless head; later ones grow with what came, up to kPeerReadSize.
inline constexpr size_t kKeylessFirstRead = 4 * 1024;
// One read of the upstream's CONNECT reply.
inline constexpr size_t kConnectReplyRead = 4096;
// The body piece moved per step: the piece buffer handed to streamMessage holds this much.
inline constexpr size_t kBodyPiece = 32 * 1024;
// One read of bytes that are dropped unread (a drain, a lingering close).
inline constexpr size_t kDrainPiece = 16 * 1024;

}  // namespace vh
