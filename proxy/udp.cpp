// SOCKS5 UDP ASSOCIATE: datagrams pass unchanged between a loopback socket the client talks to and
// a socket facing the upstream proxy's own UDP relay. The SOCKS5 UDP header is the upstream's
// business; only its length and FRAG byte are looked at here.
#include <algorithm>
#include <array>
#include <vector>

#include "proxy/proxy.hpp"
#include "upstream/socks.hpp"

namespace vh {
namespace {

using udp = asio::ip::udp;
constexpr size_t kDatagramMax = 65535;
constexpr uint8_t kCmdUdpAssociate = 0x03;
constexpr uint8_t kRepGeneral = 0x01, kRepCommand = 0x07;

Task<void> failReply(Conn& c, uint8_t rep) {
  std::array<uint8_t, 10> r{0x05, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  co_await c.writeAll(asio::buffer(r));
}

// Everything the association's tasks share; they hold it until they end.
struct Association {
  explicit Association(const asio::any_io_executor& ex) : clientSide(ex), upstreamSide(ex), ended(ex) {
    ended.expires_at(asio::steady_timer::time_point::max());
  }
  udp::socket clientSide;
  udp::socket upstreamSide;
  udp::endpoint relay;
  udp::endpoint client;
  std::atomic<bool> haveClient{false};  // client is written once, before this turns true
  asio::steady_timer ended;
  bool over = false;

  void end() {
    over = true;
    ended.cancel();
  }
};

Task<void> clientToRelay(std::shared_ptr<Association> a, std::atomic<int64_t>& up) {
  std::vector<char> buf(kDatagramMax);
  for (;;) {
    udp::endpoint src;
    auto [ec, n] = co_await a->clientSide.async_receive_from(asio::buffer(buf), src, asTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !a->clientSide.is_open()) break;
    if (ec) continue;
    if (!isLoopbackAddr(src.address())) continue;
    if (!a->haveClient.load()) {
      a->client = src;
      a->haveClient.store(true);
    } else if (src != a->client) {
      continue;
    }
    if (n < 4 || buf[2] != 0) continue;
    auto [sec, sent] = co_await a->upstreamSide.async_send_to(asio::buffer(buf.data(), n), a->relay, asTuple);
    if (!sec) up.fetch_add(static_cast<int64_t>(sent));
  }
}

Task<void> relayToClient(std::shared_ptr<Association> a, std::atomic<int64_t>& down) {
  std::vector<char> buf(kDatagramMax);
  for (;;) {
    udp::endpoint src;
    auto [ec, n] = co_await a->upstreamSide.async_receive_from(asio::buffer(buf), src, asTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !a->upstreamSide.is_open())
      break;
    if (ec) continue;  // e.g. an ICMP error for an earlier send
    if (src.address() != a->relay.address()) continue;
    if (!a->haveClient.load()) continue;
    auto [sec, sent] = co_await a->clientSide.async_send_to(asio::buffer(buf.data(), n), a->client, asTuple);
    if (!sec) down.fetch_add(static_cast<int64_t>(sent));
  }
}

// Reads and drops whatever arrives until the connection ends, then ends the association.
Task<void> watch(std::shared_ptr<Association> a, ConnPtr c) {
  std::array<char, 512> sink;
  for (;;) {
    auto r = co_await c->readSome(asio::buffer(sink));
    if (r.ec || r.n == 0) break;
  }
  a->end();
}

bool unspecified(const std::string& host) {
  if (host.empty()) return true;
  error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_unspecified();
}

}  // namespace

Task<void> Proxy::udpAssociate(ConnPtr c, Deadline until) {
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  auto up = upstream();
  if (!up) {
    noteResult(&errNoUpstream);
    co_await failReply(*c, kRepGeneral);
    co_return;
  }
  if (up->type != "socks5") {
    co_await failReply(*c, kRepCommand);
    co_return;
  }
  // Every step of the set-up ends by the client's deadline: past it, no reply can reach it.
  auto dialed = co_await connector_->dialProxy(*up, std::min(Clock::now() + dialLimit, until));
  if (!dialed) {
    noteResult(&dialed.error());
    co_await failReply(*c, kRepGeneral);
    co_return;
  }
  ConnPtr ctl = *dialed;
  struct Closer {
    Conn& c;
    ~Closer() { c.close(); }
  } closeCtl{*ctl};

  ctl->setDeadline(std::clamp<Clock::duration>(until - Clock::now(), Clock::duration::zero(), udpHandshakeLimit));
  auto bound = co_await socksRequest(*ctl, *up, kCmdUdpAssociate, "0.0.0.0", 0);
  if (!bound) {
    noteResult(&bound.error());
    co_await failReply(*c, socksCodeFor(&bound.error()));
    co_return;
  }
  ctl->clearDeadline();

  // The relay address: an unspecified host means "where you reached me".
  auto a = std::make_shared<Association>(ex);
  {
    std::string host = bound->host;
    if (unspecified(host)) {
      tcp::endpoint peer;
      if (ctl->remoteEndpoint(peer)) {
        co_await failReply(*c, kRepGeneral);
        co_return;
      }
      host = peer.address().to_string();
    }
    // A name goes through the same lookup, and the same time limit, as the upstream's own.
    auto found = co_await connector_->resolveProxyHost(std::min(until, Clock::now() + connector_->limits().dial), host);
    const bool none = !found || found->empty();
    error_code aec;
    auto ip = none ? asio::ip::address() : asio::ip::make_address(found->front(), aec);
    if (none || aec) {
      co_await failReply(*c, kRepGeneral);
      co_return;
    }
    a->relay = udp::endpoint(ip, static_cast<unsigned short>(bound->port));
  }

  error_code ec;
  auto family = a->relay.address().is_v6() ? udp::v6() : udp::v4();
  a->upstreamSide.open(family, ec);
  if (!ec) a->upstreamSide.bind(udp::endpoint(family, 0), ec);
  if (ec) {
    co_await failReply(*c, kRepGeneral);
    co_return;
  }
  a->clientSide.open(udp::v4(), ec);
  if (!ec) a->clientSide.bind(udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) {
    a->upstreamSide.close(ec);
    co_await failReply(*c, kRepGeneral);
    co_return;
  }

  uint16_t port = a->clientSide.local_endpoint(ec).port();
  std::array<uint8_t, 10> ok{0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8),
                             static_cast<uint8_t>(port & 0xFF)};
  auto w = co_await c->writeAll(asio::buffer(ok));
  // The upstream's part worked either way; it is counted once.
  noteResult(nullptr);
  if (w.ec) {
    // The client never learnt the relay's port: nothing may go on in its name.
    a->clientSide.close(ec);
    a->upstreamSide.close(ec);
    co_return;
  }
  c->clearDeadline();

  asio::co_spawn(ex, clientToRelay(a, bytesUp_), asio::detached);
  asio::co_spawn(ex, relayToClient(a, bytesDown_), asio::detached);
  asio::co_spawn(ex, watch(a, ctl), asio::detached);
  asio::co_spawn(ex, watch(a, c), asio::detached);
  if (!a->over) co_await a->ended.async_wait(asTuple);

  a->clientSide.close(ec);
  a->upstreamSide.close(ec);
  // ctl is closed by closeCtl; the caller closes c, which ends the client watcher.
}

}  // namespace vh
