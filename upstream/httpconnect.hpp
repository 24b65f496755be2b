#pragma once
// The HTTP CONNECT client handshake with the upstream.
#include <string_view>

#include "upstream/upstream.hpp"

namespace vh {

// Sends CONNECT host:port (with u's login) on c and judges the reply head; on success the bytes
// read behind the head stay in c's read-ahead. replied, when given, is set once any byte of the
// reply has arrived.
Task<UpResult<ConnPtr>> httpConnect(ConnPtr c, const Upstream& u, std::string_view host, int64_t port,
                                    bool* replied = nullptr);

}  // namespace vh
