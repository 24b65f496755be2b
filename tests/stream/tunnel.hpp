#pragma once
// A relayed tunnel between loopback sockets, and the relay run over it, for the relay's tests.
#include <chrono>
#include <string>

#include "stream/relay.hpp"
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

inline Task<std::string> sendAllThenEnd(tcp::socket& s, const std::string& data) {
  co_await writeStr(s, data);
  s.shutdown(tcp::socket::shutdown_send);
  co_return std::string();
}

}  // namespace vh::test
