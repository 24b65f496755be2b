#pragma once
// A relayed tunnel between loopback sockets, the relay run over it, and a TLS connection to a
// server in this process, for the stream tests.
#include <openssl/ssl.h>

#include <boost/asio/ssl.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "stream/conn.hpp"
#include "stream/relay.hpp"
#include "stream/tls.hpp"
#include "support/loop.hpp"

namespace vh::test {

// browser <-> [client Conn | relay | tunnel Conn] <-> target
struct Tunnel {
  tcp::socket browser;
  ConnPtr client;
  ConnPtr tunnel;
  tcp::socket target;
};

inline Task<Tunnel> makeTunnel() {
  auto [browser, client] = co_await tcpPair();
  auto [tunnel, target] = co_await tcpPair();
  co_return Tunnel{std::move(browser), Conn::plain(std::move(client)), Conn::plain(std::move(tunnel)),
                   std::move(target)};
}

// How the relays of a test run, and what they counted.
struct RelaySetup {
  std::chrono::steady_clock::duration drainLimit = 30s;
  RelayOptions options;
  RelayCounts counts;
};

inline Task<void> runRelay(RelaySetup& rs, ConnPtr client, ConnPtr tunnel, bool& done) {
  co_await relayBoth(std::move(client), std::move(tunnel), rs.drainLimit, rs.options, rs.counts);
  done = true;
}

// A TLS client connection on s (verifying nothing) once its handshake with server, at the other
// end of s, is done on both sides; nothing when either side failed.
template <class Next>
Task<ConnPtr> tlsClientOver(tcp::socket s, asio::ssl::stream<Next>& server) {
  using namespace asio::experimental::awaitable_operators;
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(cctx);
  SSL_CTX_free(cctx);  // the session keeps its own reference
  auto tls = std::make_unique<TlsSession>(s, ssl);
  auto c = std::make_shared<Conn>(std::move(s), std::move(tls));
  auto [cec, sres] = co_await (c->tls()->handshake() && server.async_handshake(asio::ssl::stream_base::server, tupleAwait));
  if (cec || std::get<0>(sres)) co_return nullptr;
  co_return c;
}

inline Task<std::string> sendAllThenEnd(tcp::socket& s, const std::string& data) {
  co_await writeStr(s, data);
  s.shutdown(tcp::socket::shutdown_send);
  co_return std::string();
}

}  // namespace vh::test
