#pragma once
// The pipelined SOCKS5 handshake in its two halves, for a caller that watches the time between
// the method reply and the replies that follow it.
#include <optional>
#include <string_view>

#include "upstream/upstream.hpp"

namespace vh {

// Writes greeting, login and request in one write, then reads and checks the method reply.
Task<std::optional<UpstreamError>> socksPipelinedSend(const Upstream& u, Conn& c, std::string_view host,
                                                      int64_t port);
// Reads and checks the login reply (when a login was sent) and the request reply.
Task<std::optional<UpstreamError>> socksPipelinedRest(const Upstream& u, Conn& c);

}  // namespace vh
