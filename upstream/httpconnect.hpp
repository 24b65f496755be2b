#pragma once
// The HTTP CONNECT client handshake with the upstream.
#include <string_view>

#include "upstream/upstream.hpp"

namespace vh {

// Sends CONNECT host:port (with u's login) on c and judges the reply head; on success the bytes
// read behind the head stay in c's read-ahead.
Task<UpResult<ConnPtr>> httpConnect(ConnPtr c, const Upstream& u, std::string_view host, int64_t port);
// httpConnect in its two steps, for a caller that watches the wait between them: the request
// written, then its reply read and judged.
Task<std::expected<void, UpstreamError>> httpConnectSend(Conn& c, const Upstream& u, std::string_view host,
                                                         int64_t port);
Task<UpResult<ConnPtr>> httpConnectReply(ConnPtr c);

}  // namespace vh
