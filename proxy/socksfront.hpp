#pragma once
// The SOCKS5 server side of the local proxy port (RFC 1928, with the RFC 1929 login): the
// greeting and the login, the request, and the replies. What a request leads to is the proxy's.
#include <cstdint>
#include <expected>
#include <variant>

#include "proxy/frontlogin.hpp"
#include "stream/conn.hpp"
#include "upstream/upstream.hpp"

namespace vh {

// What a client asked for once it logged in.
struct SocksConnect {
  SocksAddr dst;
};
struct SocksAssociate {
  SocksAddr named;  // where the client says it will send datagrams from
};
using SocksAsk = std::variant<SocksConnect, SocksAssociate>;

// Why a handshake ended without a request to serve.
enum class SocksEnd {
  gone,      // the client left, broke the protocol or ran out of time: nothing more is said
  refused,   // its login was refused, and it was told
  answered,  // it asked for what is not served here, and was told
};

// The greeting, the login when one is chosen, and the request, on an admitted connection whose
// read-ahead holds the first byte. Bytes sent behind the request stay in c's read-ahead.
Task<std::expected<SocksAsk, SocksEnd>> socksHandshake(Conn& c, const FrontLogin& login);

// The reply code for a failed connection attempt.
uint8_t socksCodeFor(const UpstreamError& e);
// Writes a reply with the bound address ip:port (0.0.0.0:0 unless given).
Task<error_code> writeSocksReply(Conn& c, uint8_t rep, asio::ip::address_v4 ip = {}, uint16_t port = 0);

}  // namespace vh
