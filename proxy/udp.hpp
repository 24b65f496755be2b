#pragma once
// SOCKS5 UDP ASSOCIATE: an association made with the upstream proxy's own UDP relay, then
// datagrams passed unchanged between a loopback socket the client talks to and a socket facing
// that relay. The SOCKS5 UDP header is the upstream's business; only its length and FRAG byte
// are looked at here.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "stream/relay.hpp"
#include "upstream/connector.hpp"
#include "upstream/upstream.hpp"

namespace vh {

// What making an association needs of the proxy.
struct UdpNeeds {
  Connector& connector;
  std::optional<Upstream> upstream;
  std::chrono::steady_clock::duration dialLimit;       // reaching the upstream proxy
  std::chrono::steady_clock::duration handshakeLimit;  // its answer to UDP ASSOCIATE
};

// The two datagram sockets and the two addresses the relaying tasks share, and the upstream's
// control connection, which the association lives no longer than.
struct UdpAssociation {
  using udp = asio::ip::udp;
  UdpAssociation(const asio::any_io_executor& ex, ConnPtr ctl) : control(std::move(ctl)), clientSide(ex), upstreamSide(ex) {}

  CloseUnlessKept control;
  udp::socket clientSide;
  udp::socket upstreamSide;
  udp::endpoint relay;
  udp::endpoint client;
  bool haveClient = false;  // client holds the one sender whose datagrams pass, and it has sent
  bool named = false;       // client was named in the request: no other sender may take its place
  // An address named without a port: the first sender from it holds the association.
  std::optional<asio::ip::address> namedAddress;

  // The port the client sends to, on 127.0.0.1.
  uint16_t port() const;
  void close();
};

// Why no association was made: the reply the client gets, and the upstream's failure when it was
// one (the proxy counts it).
struct UdpRefusal {
  uint8_t reply;
  std::optional<UpstreamError> failure;
};

// Makes the association for client, which named where it will send from in its request; every
// step ends by until, the client's deadline.
Task<std::expected<std::unique_ptr<UdpAssociation>, UdpRefusal>> openUdpAssociation(const UdpNeeds& needs,
                                                                                   const SocksAddr& named,
                                                                                   const Conn& client, Deadline until);

// Relays datagrams until either control connection ends; both sockets are closed then.
Task<void> relayDatagrams(UdpAssociation& a, Conn& client, RelayCounts& counts);

}  // namespace vh
