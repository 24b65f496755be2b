#include "proxy/udp.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "proxy/loopback.hpp"
#include "proxy/socksfront.hpp"
#include "upstream/socks.hpp"
#include "upstream/socks5.hpp"

namespace vh {
namespace {

using udp = asio::ip::udp;
constexpr size_t kDatagramMax = 65535;

// The association is over for a receive or send that was cancelled or met a closed socket.
bool over(error_code ec, const udp::socket& s) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !s.is_open();
}

Task<void> clientToRelay(UdpAssociation& a, int64_t& up) {
  std::vector<char> buf(kDatagramMax);
  for (;;) {
    udp::endpoint src;
    auto [ec, n] = co_await a.clientSide.async_receive_from(asio::buffer(buf), src, asTuple);
    if (over(ec, a.clientSide)) break;
    if (ec) continue;
    if (!isLoopbackAddr(src.address())) continue;
    // The named sender, or else the first loopback one (from the named address, if one was), holds
    // the association.
    if ((a.named || a.haveClient) && src != a.client) continue;
    if (a.namedAddress && src.address() != *a.namedAddress) continue;
    a.client = src;
    a.haveClient = true;
    if (n < 4 || buf[2] != 0) continue;
    auto [sec, sent] = co_await a.upstreamSide.async_send_to(asio::buffer(buf.data(), n), a.relay, asTuple);
    if (over(sec, a.upstreamSide)) break;
    if (!sec) up += static_cast<int64_t>(sent);
  }
}

Task<void> relayToClient(UdpAssociation& a, int64_t& down) {
  std::vector<char> buf(kDatagramMax);
  for (;;) {
    udp::endpoint src;
    auto [ec, n] = co_await a.upstreamSide.async_receive_from(asio::buffer(buf), src, asTuple);
    if (over(ec, a.upstreamSide)) break;
    if (ec) continue;  // e.g. an ICMP error for an earlier send
    if (src.address() != a.relay.address()) continue;
    if (!a.haveClient) continue;
    auto [sec, sent] = co_await a.clientSide.async_send_to(asio::buffer(buf.data(), n), a.client, asTuple);
    if (over(sec, a.clientSide)) break;
    if (!sec) down += static_cast<int64_t>(sent);
  }
}

// Reads and drops whatever arrives until the connection ends.
Task<void> watch(Conn& c) {
  std::array<char, 512> sink;
  for (;;) {
    auto r = co_await c.readSome(asio::buffer(sink));
    if (r.ec || r.n == 0) break;
  }
}

bool unspecified(const std::string& host) {
  if (host.empty()) return true;
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_unspecified();
}

// The sender an association is bound to from the start, when the client named one: its address
// as named, or the control connection's own for the unspecified address (or a name, which is not
// looked up), with the port named; port 0 names the address alone. The unspecified address with
// port 0 names nothing: the first loopback sender is taken.
std::optional<udp::endpoint> namedClient(const SocksAddr& named, const Conn& control) {
  error_code ec;
  auto ip = asio::ip::make_address(named.host, ec);
  const bool noAddress = ec || ip.is_unspecified();
  if (noAddress && named.port == 0) return std::nullopt;
  const auto port = static_cast<unsigned short>(named.port);
  const auto peerEnd = control.remoteEndpoint();
  const bool havePeer = peerEnd.has_value();
  const tcp::endpoint peer = peerEnd.value_or(tcp::endpoint());
  // Datagrams arrive on an IPv4 socket: an IPv4 address written in IPv6 form is the same sender.
  auto asV4 = [](asio::ip::address a) {
    return a.is_v6() && a.to_v6().is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()))
                                                 : a;
  };
  // The IPv6 loopback cannot reach that socket; a client that names it means this host, which it
  // reached us from.
  if (noAddress || (ip.is_v6() && ip.to_v6().is_loopback())) {
    // No peer to be had: nothing may pass rather than anyone.
    if (!havePeer) return udp::endpoint(asio::ip::address_v6::any(), port);
    ip = peer.address();
  }
  return udp::endpoint(asV4(ip), port);
}

// Where the upstream's relay takes datagrams: bound as it answered, where an unspecified host
// means "where you reached me". A name goes through the same lookup, and the same time limit,
// as the upstream's own.
Task<std::optional<udp::endpoint>> relayEndpoint(Connector& connector, Conn& ctl, const SocksAddr& bound,
                                                 Deadline until) {
  std::string host = bound.host;
  if (unspecified(host)) {
    const auto peer = ctl.remoteEndpoint();
    if (!peer) co_return std::nullopt;
    host = peer->address().to_string();
  }
  // The upstream's word is checked as a browser's would be: no lookup for what is no host name.
  if (!validDestHost(host)) co_return std::nullopt;
  auto found = co_await connector.resolveProxyHost(earlier(until, connector.limits().dial), host);
  if (!found || found->empty()) co_return std::nullopt;
  error_code ec;
  auto ip = asio::ip::make_address(found->front(), ec);
  if (ec) co_return std::nullopt;
  co_return udp::endpoint(ip, static_cast<unsigned short>(bound.port));
}

// The socket towards the relay in its address family, and the client's on 127.0.0.1. On failure
// the association goes, and its sockets with it.
error_code openSockets(UdpAssociation& a) {
  error_code ec;
  auto family = a.relay.address().is_v6() ? udp::v6() : udp::v4();
  a.upstreamSide.open(family, ec);
  if (!ec) a.upstreamSide.bind(udp::endpoint(family, 0), ec);
  if (ec) return ec;
  a.clientSide.open(udp::v4(), ec);
  if (!ec) a.clientSide.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  return ec;
}

// The UDP ASSOCIATE request on the upstream's control connection: the relay's address as bound.
Task<UpResult<SocksAddr>> askForRelay(const Upstream& up, Conn& ctl, Deadline until) {
  ctl.setDeadlineAt(until);
  auto bound = co_await socksRequest(ctl, up, socks5::kCmdUdpAssociate, "0.0.0.0", 0);
  ctl.clearDeadline();
  co_return bound;
}

// A client that said where it sends from holds the association alone from the start (RFC 1928
// lets the server bind it so); another local process cannot take it by sending first.
void bindNamed(UdpAssociation& a, const SocksAddr& named, const Conn& client) {
  auto fixed = namedClient(named, client);
  if (!fixed) return;
  if (fixed->port() != 0) {
    a.client = *fixed;
    a.named = true;
  } else {
    a.namedAddress = fixed->address();
  }
}

}  // namespace

uint16_t UdpAssociation::port() const {
  error_code ec;
  return clientSide.local_endpoint(ec).port();
}

void UdpAssociation::close() {
  error_code ignored;
  clientSide.close(ignored);
  upstreamSide.close(ignored);
}

Task<std::expected<std::unique_ptr<UdpAssociation>, UdpRefusal>> openUdpAssociation(const UdpNeeds& needs,
                                                                                   const SocksAddr& named,
                                                                                   const Conn& client, Deadline until) {
  using Refused = std::unexpected<UdpRefusal>;
  if (!needs.upstream) co_return Refused(UdpRefusal{socks5::kRepGeneral, errNoUpstream});
  const Upstream& up = *needs.upstream;
  if (up.kind() != UpstreamKind::socks5) co_return Refused(UdpRefusal{socks5::kRepCommand, std::nullopt});
  // Every step of the set-up ends by the client's deadline: past it, no reply can reach it.
  auto dialed = co_await needs.connector.dialProxy(up, earlier(until, needs.dialLimit));
  if (!dialed) co_return Refused(UdpRefusal{socks5::kRepGeneral, dialed.error()});
  auto a = std::make_unique<UdpAssociation>(co_await asio::this_coro::executor, *dialed);
  Conn& ctl = **dialed;
  auto bound = co_await askForRelay(up, ctl, earlier(until, needs.handshakeLimit));
  if (!bound) co_return Refused(UdpRefusal{socksCodeFor(bound.error()), bound.error()});
  bindNamed(*a, named, client);
  auto relay = co_await relayEndpoint(needs.connector, ctl, *bound, until);
  if (relay) a->relay = *relay;
  error_code ec = relay ? openSockets(*a) : error_code(asio::error::host_not_found);
  if (ec) co_return Refused(UdpRefusal{socks5::kRepGeneral, std::nullopt});
  co_return a;
}

Task<void> relayDatagrams(UdpAssociation& a, Conn& client, RelayCounts& counts) {
  using namespace asio::experimental::awaitable_operators;
  co_await (watch(*a.control.c) || watch(client) || (clientToRelay(a, counts.up) && relayToClient(a, counts.down)));
  a.close();
}

}  // namespace vh
