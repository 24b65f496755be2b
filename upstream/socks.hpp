#pragma once
// The SOCKS5 client handshake with the upstream (RFC 1928, login of RFC 1929): step by step, its
// request apart for a caller that watches the wait for the reply, and pipelined in two halves for
// a caller that watches the time between the method reply and the replies that follow it.
#include <string_view>

#include "upstream/upstream.hpp"

namespace vh {

// The reply to a request: the address the upstream bound, or what failed, and whether any byte of
// it came.
struct SocksReply {
  UpResult<SocksAddr> bound;
  bool heard = false;
};

// Greeting, login when u has one, then the request; the address the upstream bound.
Task<UpResult<SocksAddr>> socksRequest(Conn& c, const Upstream& u, uint8_t cmd, std::string_view host, int64_t port);
// The two halves of socksRequest: greeting and login, then the request on a connection already
// past them.
Task<std::expected<void, UpstreamError>> socksGreetLogin(Conn& c, const Upstream& u);
Task<UpResult<SocksAddr>> socksCommand(Conn& c, uint8_t cmd, std::string_view host, int64_t port);
// socksCommand in its two steps, for a caller that watches the wait between them: the request
// written, then its reply read, with whether any byte of it came.
Task<std::expected<void, UpstreamError>> socksSendCommand(Conn& c, uint8_t cmd, std::string_view host,
                                                         int64_t port);
Task<SocksReply> socksCommandReply(Conn& c);

// Writes greeting, login and CONNECT request in one write, then reads and checks the method reply.
Task<std::expected<void, UpstreamError>> socksPipelinedSend(Conn& c, const Upstream& u, std::string_view host,
                                                            int64_t port);
// What follows the method reply, in its two parts: the login reply (nothing to read without a
// login), then the request reply.
Task<std::expected<void, UpstreamError>> socksPipelinedLogin(Conn& c, const Upstream& u);
Task<std::expected<void, UpstreamError>> socksPipelinedReply(Conn& c);
// Both halves at once.
Task<std::expected<void, UpstreamError>> socksPipelined(Conn& c, const Upstream& u, std::string_view host,
                                                        int64_t port);

}  // namespace vh
