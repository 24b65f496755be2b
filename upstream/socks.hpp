#pragma once
// The SOCKS5 client handshake with the upstream (RFC 1928, login of RFC 1929): step by step, and
// pipelined in two halves for a caller that watches the time between the method reply and the
// replies that follow it.
#include <string_view>

#include "upstream/upstream.hpp"

namespace vh {

// Greeting, login when u has one, then the request; the address the upstream bound.
Task<UpResult<SocksAddr>> socksRequest(Conn& c, const Upstream& u, uint8_t cmd, std::string_view host, int64_t port);

// Writes greeting, login and CONNECT request in one write, then reads and checks the method reply.
Task<std::expected<void, UpstreamError>> socksPipelinedSend(Conn& c, const Upstream& u, std::string_view host,
                                                            int64_t port);
// Reads and checks the login reply (when a login was sent) and the request reply.
Task<std::expected<void, UpstreamError>> socksPipelinedRest(Conn& c, const Upstream& u);
// Both halves at once.
Task<std::expected<void, UpstreamError>> socksPipelined(Conn& c, const Upstream& u, std::string_view host,
                                                        int64_t port);

}  // namespace vh
