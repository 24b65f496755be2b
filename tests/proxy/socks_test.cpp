// The SOCKS5 front end byte by byte: greetings, login, requests, replies, and UDP associations
// through a scripted upstream and through dante.
#include <cstdlib>

#include "fake_upstream.hpp"
#include "support/loop.hpp"
#include "proxy/proxy.hpp"
#include "proxy/socksfront.hpp"
#include "support/peers.hpp"
#include "upstream/connector.hpp"

namespace vh::test {
namespace {

using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;

const std::string kUser = "qvvantry";
const std::string kKey = "0123456789abcdef0123456789abcdef0123456789abcdef";

// Variadic rather than a braced list: GCC 12 miscompiles braced-list temporaries in coroutines.
template <class... T>
std::string bytes(T... b) {
  std::string s;
  (s.push_back(static_cast<char>(b)), ...);
  return s;
}

std::string loginMsg(const std::string& u, const std::string& p) {
  return bytes(1, static_cast<int>(u.size())) + u + bytes(static_cast<int>(p.size())) + p;
}

const std::string kGreetLogin = bytes(5, 1, 2);
const std::string kLoginOK = bytes(5, 2, 1, 0);  // method 02, then login accepted
std::string reply(int rep) { return bytes(5, rep, 0, 1, 0, 0, 0, 0, 0, 0); }

class SocksFront : public ProxyOnLoop {
 protected:
  SocksFront() : ProxyOnLoop(kUser, kKey) {}
  void SetUp() override {
    ProxyOnLoop::SetUp();
    if (px) px->handshakeLimit = 5s;
  }
  void setUpstream(const std::string& type, int port, const std::string& user = "", const std::string& pass = "") {
    vh::Upstream u{type, "127.0.0.1", port, user, pass};
    ASSERT_TRUE(u.validate().has_value());
    px->setUpstream(u);
  }
  // Sends script in one write, then reads until the proxy closes (or 5 s pass).
  std::string exchange(const std::string& script) {
    std::string got;
    run([&]() -> Task<void> {
      auto s = co_await connectTo(px->port);
      co_await writeStr(s, script);
      got = co_await readToEnd(s, 5s);
    }());
    return got;
  }
};

TEST_F(SocksFront, HandshakeTable) {
  const std::string login = kGreetLogin + loginMsg(kUser, kKey);
  struct Case {
    const char* name;
    std::string send, want;
    int denied;
  } cases[] = {
      {"no-auth only, login required", bytes(5, 1, 0), bytes(5, 0xFF), 1},
      {"no methods at all", bytes(5, 0), bytes(5, 0xFF), 1},
      {"unknown methods only", bytes(5, 2, 1, 3), bytes(5, 0xFF), 1},
      {"wrong password", kGreetLogin + loginMsg(kUser, kKey + "x"), bytes(5, 2, 1, 1), 1},
      {"wrong user of the same length", kGreetLogin + loginMsg("qvvantrY", kKey), bytes(5, 2, 1, 1), 1},
      {"login offered after no-auth", bytes(5, 2, 0, 2) + loginMsg(kUser, kKey) + bytes(5, 2, 0, 1, 127, 0, 0, 1, 0, 80),
       kLoginOK + reply(7), 0},
      {"BIND", login + bytes(5, 2, 0, 1, 127, 0, 0, 1, 0, 80), kLoginOK + reply(7), 0},
      {"unknown command", login + bytes(5, 9, 0, 1, 127, 0, 0, 1, 0, 80), kLoginOK + reply(7), 0},
      {"CONNECT, address type 5", login + bytes(5, 1, 0, 5, 1, 2, 3, 4), kLoginOK + reply(8), 0},
      {"BIND, address type 5", login + bytes(5, 2, 0, 5), kLoginOK + reply(8), 0},
      {"request version 4", login + bytes(4, 1, 0, 1, 127, 0, 0, 1, 0, 80), kLoginOK, 0},
      {"address cut short", login + bytes(5, 1, 0, 1, 127, 0), kLoginOK, 0},
      {"login cut short", kGreetLogin + bytes(1, 8) + "qvv", bytes(5, 2), 0},
      {"CONNECT by name, no upstream", login + bytes(5, 1, 0, 3, 11) + "example.org" + bytes(1, 187),
       kLoginOK + reply(2), 0},
      {"UDP ASSOCIATE, no upstream", login + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0), kLoginOK + reply(1), 0},
  };
  for (const auto& c : cases) {
    auto before = px->stats();
    EXPECT_EQ(exchange(c.send), c.want) << c.name;
    auto after = px->stats();
    EXPECT_EQ(after.authDenied - before.authDenied, c.denied) << c.name;
  }
  auto st = px->stats();
  EXPECT_EQ(st.failed, 2);  // the two requests that needed an upstream
  EXPECT_EQ(st.lastErrCode, "no-upstream");
  EXPECT_EQ(st.lastErrMsg, "no upstream proxy set: choose one in the Quorvane Vantry extension");
}

TEST_F(SocksFront, WithoutLocalLoginNoAuthIsAccepted) {
  auto p = Proxy::listen(ex(), 0);
  ASSERT_TRUE(p.has_value());
  auto open = *p;
  asio::co_spawn(io, open->serve(), asio::detached);
  std::swap(px, open);
  EXPECT_EQ(exchange(bytes(5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 80)), bytes(5, 0) + reply(7));
  // Any login passes when none is set.
  EXPECT_EQ(exchange(bytes(5, 1, 2) + loginMsg("any", "thing") + bytes(5, 2, 0, 1, 127, 0, 0, 1, 0, 80)),
            kLoginOK + reply(7));
  std::swap(px, open);
  open->close();
}

TEST_F(SocksFront, UdpRefusedForHttpUpstreams) {
  setUpstream("http", 3128);
  std::string login = kGreetLogin + loginMsg(kUser, kKey);
  EXPECT_EQ(exchange(login + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0)), kLoginOK + reply(7));
  EXPECT_EQ(px->stats().failed, 0);  // nothing recorded
}

TEST(SocksCodeFor, Table) {
  struct Case {
    UpstreamCode code;
    std::optional<uint8_t> socksReply;
    const char* msg;
    int rep;
  } cases[] = {
      {UpstreamCode::auth, {}, "upstream SOCKS5 proxy rejected the username or password", 2},
      {UpstreamCode::noUpstream, {}, "no upstream proxy set: choose one in the Quorvane Vantry extension", 2},
      {UpstreamCode::target, {}, "upstream HTTP proxy answered 403", 4},
      {UpstreamCode::target, {}, "destination is not a valid host name", 4},
      {UpstreamCode::timeout, {}, "upstream proxy did not answer", 1},
      {UpstreamCode::unreachable, {}, "cannot reach upstream proxy", 1},
      {UpstreamCode::protocol, {}, "bad SOCKS5 reply", 1},
      {UpstreamCode::pipeline, {}, "no reply to the request", 1},
      {UpstreamCode::protocol, 5, "a reply byte outside a target error", 1},
  };
  for (const auto& c : cases) {
    UpstreamError e{c.code, c.msg, c.socksReply, {}};
    EXPECT_EQ(socksCodeFor(e), c.rep) << codeText(c.code) << " / " << c.msg;
  }
  // The upstream's refusal and "network unreachable" pass through; every other reply byte reads
  // as "host unreachable".
  for (int b = 1; b < 256; ++b) {
    const auto rep = static_cast<uint8_t>(b);
    UpstreamError e{UpstreamCode::target, socksReplyText(rep), rep, {}};
    EXPECT_EQ(socksCodeFor(e), b == 5 ? 5 : b == 3 ? 3 : 4) << e.msg;
  }
}

// Through microsocks to an echo origin: data pipelined behind the request arrives first, and the
// upstream's refusal of a closed target comes back as 0x05.
TEST_F(SocksFront, ConnectThroughMicrosocks) {
  if (!haveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
  ::setenv("QVVH_NO_PIPELINE", "1", 1);
  Login up{"mu", "mp"};
  auto socks = startMicrosocks(up);
  ASSERT_TRUE(socks.ok()) << socks.error();
  EchoOrigin origin;
  setUpstream("socks5", socks.port(), up.user, up.pass);
  const std::string login = kGreetLogin + loginMsg(kUser, kKey);
  auto connectTo = [](int port) { return bytes(5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF); };

  run([&]() -> Task<void> {
    auto s = co_await test::connectTo(px->port);
    const std::string early = "first bytes, sent with the request";
    co_await writeStr(s, login + connectTo(origin.port()) + early);
    auto head = co_await readN(s, kLoginOK.size() + 10);
    EXPECT_EQ(head, kLoginOK + reply(0));  // success names 0.0.0.0:0
    auto echoed = co_await readN(s, early.size());
    EXPECT_EQ(echoed, early);
    const std::string later = pattern(1 << 20, 3);
    co_await writeStr(s, later);
    auto back = co_await readN(s, later.size());
    EXPECT_TRUE(back == later);
  }(), 30s);

  int closed = freePort();
  EXPECT_EQ(exchange(login + connectTo(closed)), kLoginOK + reply(5));
  auto st = px->stats();
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(st.lastErrAt, 0);  // a "target" failure is not the upstream's fault
  EXPECT_GT(st.lastOK, 0);
  ::unsetenv("QVVH_NO_PIPELINE");
}

std::string connectByName(const std::string& name, int port) {
  return bytes(5, 1, 0, 3, static_cast<int>(name.size())) + name + bytes(port >> 8, port & 0xFF);
}

const std::string kIssueName = "a.test:80 HTTP/1.1\r\nHost: a\r\n\r\nGET http://evil.test/ HTTP/1.1\r\nX:";

// A name that no host has, and port 0 whatever the address, are answered "host unreachable"
// before anything is dialled, whatever the upstream's protocol.
TEST_F(SocksFront, ConnectToWhatIsNoHostNameReachesNoUpstream) {
  const std::string names[] = {
      kIssueName, "a\r\nX: 1", std::string("a\0b", 3), "a b", "a/b", "user@a.test", "a%0d%0a.test",
      "fe80::1%en0", "a.test:80", "[::1]", "", "\xc3\xbc.example",
  };
  // Address fields (ATYP onwards) of destinations on port 0.
  const std::string portZero[] = {
      bytes(1, 127, 0, 0, 1, 0, 0),
      bytes(1, 192, 0, 2, 1, 0, 0),
      bytes(3, 11) + "example.com" + bytes(0, 0),
      bytes(4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0),
  };
  const std::string login = kGreetLogin + loginMsg(kUser, kKey);
  int64_t failed = 0;
  for (const char* type : {"http", "socks5"}) {
    FakeConnectUpstream up(io);
    setUpstream(type, up.port());
    for (const auto& name : names) {
      EXPECT_EQ(exchange(login + connectByName(name, 80)), kLoginOK + reply(4)) << type << " " << name;
      ++failed;
    }
    for (const auto& addr : portZero) {
      EXPECT_EQ(exchange(login + bytes(5, 1, 0) + addr), kLoginOK + reply(4)) << type << " port 0, ATYP " << int(addr[0]);
      ++failed;
    }
    EXPECT_EQ(up.accepted, 0) << type;
  }
  auto st = px->stats();
  EXPECT_EQ(st.failed, failed);
  EXPECT_EQ(st.lastErrAt, 0);  // the upstream is not to blame
}

// The gate lets real names through, byte for byte.
TEST_F(SocksFront, ConnectByNameReachesTheUpstreamUnchanged) {
  FakeConnectUpstream up(io);
  setUpstream("http", up.port());
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "example.com:443"},
      {"_srv.Mixed-Case.example.", "_srv.Mixed-Case.example.:443"},
      {"2001:db8::1", "[2001:db8::1]:443"},  // an IPv6 literal sent as a name
  };
  const std::string login = kGreetLogin + loginMsg(kUser, kKey);
  for (const auto& [name, target] : cases) {
    run([&]() -> Task<void> {
      auto s = co_await connectTo(px->port);
      co_await writeStr(s, login + connectByName(name, 443));
      auto head = co_await readN(s, kLoginOK.size() + 10);
      EXPECT_EQ(head, kLoginOK + reply(0)) << name;
    }());
  }
  ASSERT_EQ(up.heads.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& target = cases[i].second;
    EXPECT_TRUE(up.heads[i].starts_with("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n"))
        << up.heads[i];
  }
}

// An upstream slower than the client's handshake deadline: the client is answered (or closed)
// by its deadline, the connection that arrives later is closed, and nothing is relayed.
TEST_F(SocksFront, DialEndsByTheClientsHandshakeDeadline) {
  px->handshakeLimit = 300ms;
  FakeConnectUpstream up(io, 2500ms);
  setUpstream("http", up.port());
  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 1, 0, 1, 127, 0, 0, 1, 0, 80) + "early");
    auto start = std::chrono::steady_clock::now();
    auto got = co_await readToEnd(s, 1500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "not closed by the deadline";
    EXPECT_TRUE(got == kLoginOK || got == kLoginOK + reply(1)) << got.size();
    for (int i = 0; i < 400 && up.ended == 0; ++i) co_await sleepFor(10ms);
    EXPECT_EQ(up.ended, 1);  // the late connection was closed
    EXPECT_EQ(up.tunnel, "");
  }(), 20s);
  auto st = px->stats();
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(st.lastErrCode, "timeout");
  EXPECT_EQ(st.lastOK, 0);  // the late success is not counted
}

// A client gone while its CONNECT was dialled: the success reply fails, so no relay starts and
// the upstream connection is closed at once (the upstream keeps its side open meanwhile).
TEST_F(SocksFront, SuccessReplyThatCannotBeWrittenStartsNoRelay) {
  FakeConnectUpstream up(io, 400ms, 5s);
  setUpstream("http", up.port());
  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 1, 0, 1, 127, 0, 0, 1, 0, 80));
    auto head = co_await readN(s, kLoginOK.size());
    EXPECT_EQ(head, kLoginOK);
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();  // a reset: later writes to it fail
    for (int i = 0; i < 300 && up.ended == 0; ++i) co_await sleepFor(10ms);
    EXPECT_EQ(up.ended, 1);
    for (int i = 0; i < 100 && px->stats().active != 0; ++i) co_await sleepFor(10ms);
    EXPECT_EQ(px->stats().active, 0);
    EXPECT_EQ(up.tunnel, "");
  }(), 20s);
  auto st = px->stats();
  EXPECT_EQ(st.failed, 0);
  EXPECT_GT(st.lastOK, 0);  // the dial itself worked, and is counted once
}

// A scripted SOCKS5 upstream for UDP: answers UDP ASSOCIATE (after replyDelay) with BND
// 0.0.0.0:relayPort, or relayName:relayPort when one is set, then its relay echoes every
// datagram from another port of the same address.
struct FakeUdpUpstream {
  tcp::acceptor ln;
  udp::socket relayIn, relayOut;
  std::vector<std::string> received;  // datagrams the relay got
  tcp::socket control;
  std::string relayName;
  std::chrono::milliseconds replyDelay{0};
  explicit FakeUdpUpstream(asio::io_context& io)
      : ln(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        relayIn(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        relayOut(io, udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        control(io) {}
  int port() { return ln.local_endpoint().port(); }
  Task<void> serve() {
    auto [ec, s] = co_await ln.async_accept(tupleAwait);
    if (ec) co_return;
    control = std::move(s);
    auto greet = co_await readN(control, 3);
    if (greet != bytes(5, 1, 0)) co_return;
    co_await writeStr(control, bytes(5, 0));
    auto req = co_await readN(control, 10);
    if (req != bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0)) co_return;
    int p = relayIn.local_endpoint().port();
    co_await sleepFor(replyDelay);
    if (relayName.empty())
      co_await writeStr(control, bytes(5, 0, 0, 1, 0, 0, 0, 0, p >> 8, p & 0xFF));
    else
      co_await writeStr(control, bytes(5, 0, 0, 3, static_cast<int>(relayName.size())) + relayName +
                                     bytes(p >> 8, p & 0xFF));
    std::vector<char> buf(2048);
    for (;;) {
      udp::endpoint from;
      auto [rec, n] = co_await relayIn.async_receive_from(asio::buffer(buf), from, tupleAwait);
      if (rec) break;
      received.emplace_back(buf.data(), n);
      co_await relayOut.async_send_to(asio::buffer(buf, n), from, tupleAwait);
    }
  }
};

// Waits for one datagram on s, or gives "" after the limit.
Task<std::string> recvOne(udp::socket& s, std::chrono::milliseconds limit) {
  std::vector<char> buf(2048);
  udp::endpoint from;
  asio::steady_timer t(s.get_executor(), limit);
  auto r = co_await (s.async_receive_from(asio::buffer(buf), from, tupleAwait) || t.async_wait(tupleAwait));
  if (r.index() == 1) co_return std::string();
  auto [ec, n] = std::get<0>(r);
  co_return ec ? std::string() : std::string(buf.data(), n);
}

TEST_F(SocksFront, UdpAssociationThroughScriptedUpstream) {
  FakeUdpUpstream up(io);
  asio::co_spawn(io, up.serve(), asio::detached);
  setUpstream("socks5", up.port());
  const std::string login = kGreetLogin + loginMsg(kUser, kKey);
  const std::string header = bytes(0, 0, 0, 1, 127, 0, 0, 1, 0, 9);

  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    // Names no sender (0.0.0.0 port 0): the first one from loopback holds the association.
    co_await writeStr(s, login + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    auto head = co_await readN(s, kLoginOK.size() + 10);
    CO_ASSERT_TRUE(head.size() == kLoginOK.size() + 10);
    EXPECT_EQ(head.substr(0, kLoginOK.size() + 8), kLoginOK + bytes(5, 0, 0, 1, 127, 0, 0, 1));
    int port = (static_cast<uint8_t>(head[head.size() - 2]) << 8) | static_cast<uint8_t>(head.back());
    udp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));

    // An answer from the relay before the client spoke goes nowhere.
    udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    udp::socket other(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));

    const std::string d1 = header + std::string(490, 'a');  // 500 bytes
    co_await client.async_send_to(asio::buffer(d1), relay, tupleAwait);
    EXPECT_EQ(co_await recvOne(client, 3s), d1);  // echoed from the relay's other port
    // Dropped: FRAG set, too short, another local port.
    std::string frag = d1;
    frag[2] = 1;
    co_await client.async_send_to(asio::buffer(frag), relay, tupleAwait);
    co_await client.async_send_to(asio::buffer(std::string(3, '\0')), relay, tupleAwait);
    co_await other.async_send_to(asio::buffer(d1), relay, tupleAwait);
    EXPECT_EQ(co_await recvOne(other, 300ms), "");
    EXPECT_EQ(co_await recvOne(client, 300ms), "");
    const std::string d2 = header + "second";
    co_await client.async_send_to(asio::buffer(d2), relay, tupleAwait);
    EXPECT_EQ(co_await recvOne(client, 3s), d2);

    EXPECT_EQ(up.received.size(), 2u);
    auto st = px->stats();
    EXPECT_EQ(st.bytesUp, static_cast<int64_t>(d1.size() + d2.size()));
    EXPECT_EQ(st.bytesDown, static_cast<int64_t>(d1.size() + d2.size()));
    EXPECT_GT(st.lastOK, 0);

    // The upstream ending its control connection ends the association and the client's.
    up.control.close();
    EXPECT_TRUE(co_await seesEnd(s, 5s));
    co_await client.async_send_to(asio::buffer(d2), relay, tupleAwait);
    EXPECT_EQ(co_await recvOne(client, 300ms), "");
  }(), 30s);
}

// A client that names where it will send from holds the association alone from the start:
// another local process that sends first gets nothing through, and nothing back.
TEST_F(SocksFront, UdpAssociationNamedSenderHoldsIt) {
  enum class Names { itself, zeroAddress, mappedAddress, v6Loopback, otherAddress, addressOnly, nothing };
  struct Case {
    const char* name;
    Names names;
    bool clientPasses, otherPasses;
    const char* otherFrom = "127.0.0.1";  // the other process's address
  } cases[] = {
      {"its own address and port", Names::itself, true, false},
      {"0.0.0.0 and its port: the control connection's address", Names::zeroAddress, true, false},
      {"its address in IPv6 form", Names::mappedAddress, true, false},
      {"::1 and its port: this host in the other family", Names::v6Loopback, true, false},
      {"another loopback address with its port", Names::otherAddress, false, false},
      {"its address, port 0: the first port from that address holds it", Names::addressOnly, true, false, "127.0.0.2"},
      {"0.0.0.0 port 0: the first sender holds it", Names::nothing, false, true},
  };
  const std::string header = bytes(0, 0, 0, 1, 127, 0, 0, 1, 0, 9);
  const std::string fromClient = header + "from the client";
  const std::string fromOther = header + "from another process";
  // Each case its own upstream; all live to the end, as their coroutines do.
  std::vector<std::unique_ptr<FakeUdpUpstream>> ups;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& up = *ups.emplace_back(std::make_unique<FakeUdpUpstream>(io));
    asio::co_spawn(io, up.serve(), asio::detached);
    setUpstream("socks5", up.port());
    run([&]() -> Task<void> {
      const auto lo = asio::ip::address_v4::loopback();
      udp::socket client(io, udp::endpoint(lo, 0));
      udp::socket other(io, udp::endpoint(asio::ip::make_address(c.otherFrom), 0));
      const int p = client.local_endpoint().port(), hi = p >> 8, low = p & 0xFF;
      std::string addr;
      switch (c.names) {
        case Names::itself:
          addr = bytes(1, 127, 0, 0, 1, hi, low);
          break;
        case Names::zeroAddress:
          addr = bytes(1, 0, 0, 0, 0, hi, low);
          break;
        case Names::mappedAddress:
          addr = bytes(4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1, hi, low);
          break;
        case Names::v6Loopback:
          addr = bytes(4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, hi, low);
          break;
        case Names::otherAddress:
          addr = bytes(1, 127, 0, 0, 2, hi, low);
          break;
        case Names::addressOnly:
          addr = bytes(1, 127, 0, 0, 1, 0, 0);
          break;
        case Names::nothing:
          addr = bytes(1, 0, 0, 0, 0, 0, 0);
          break;
      }
      auto s = co_await connectTo(px->port);
      co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 3, 0) + addr);
      auto head = co_await readN(s, kLoginOK.size() + 10);
      CO_ASSERT_TRUE(head.size() == kLoginOK.size() + 10);
      CO_ASSERT_TRUE(head.substr(0, kLoginOK.size() + 2) == kLoginOK + bytes(5, 0));
      const int port = (static_cast<uint8_t>(head[head.size() - 2]) << 8) | static_cast<uint8_t>(head.back());
      udp::endpoint relay(lo, static_cast<unsigned short>(port));

      // Named, not conditionals under co_await: GCC 12 frees such temporaries twice.
      const std::string otherBack = c.otherPasses ? fromOther : std::string();
      const std::string clientBack = c.clientPasses ? fromClient : std::string();
      const std::chrono::milliseconds otherWait = c.otherPasses ? 3s : 300ms;
      const std::chrono::milliseconds clientWait = c.clientPasses ? 3s : 300ms;
      co_await other.async_send_to(asio::buffer(fromOther), relay, tupleAwait);
      std::string got = co_await recvOne(other, otherWait);
      EXPECT_EQ(got, otherBack);
      co_await client.async_send_to(asio::buffer(fromClient), relay, tupleAwait);
      got = co_await recvOne(client, clientWait);
      EXPECT_EQ(got, clientBack);
      std::vector<std::string> relayed;
      if (c.otherPasses) relayed.push_back(fromOther);
      if (c.clientPasses) relayed.push_back(fromClient);
      EXPECT_EQ(up.received, relayed);
      s.close();
    }(), 20s);
  }
}

TEST_F(SocksFront, UdpAssociationEndsWithTheClientConnection) {
  FakeUdpUpstream up(io);
  asio::co_spawn(io, up.serve(), asio::detached);
  setUpstream("socks5", up.port());
  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    auto head = co_await readN(s, kLoginOK.size() + 10);
    CO_ASSERT_TRUE(head.size() == kLoginOK.size() + 10);
    EXPECT_EQ(px->stats().active, 1);
    s.close();
    // The upstream's control connection is closed too.
    EXPECT_TRUE(co_await seesEnd(up.control, 5s));
    for (int i = 0; i < 100 && px->stats().active != 0; ++i) co_await sleepFor(10ms);
    EXPECT_EQ(px->stats().active, 0);
  }(), 20s);
}

// The resolver seam as the UDP tests use it: "relay.test" and "late-relay.test" are 127.0.0.1
// (the latter answered only after its deadline has passed), anything else hangs until its
// deadline. Every lookup is logged.
std::vector<std::pair<std::string, Deadline>> lookups;

Task<ResolvedAddrs> testResolve(std::string host, Deadline until) {
  lookups.emplace_back(host, until);
  std::vector<asio::ip::address> loopback(1, asio::ip::address_v4::loopback());
  if (host == "relay.test") co_return loopback;
  if (host == "late-relay.test") {
    asio::steady_timer t(co_await asio::this_coro::executor, until + 500ms);
    co_await t.async_wait(tupleAwait);
    co_return loopback;
  }
  asio::steady_timer t(co_await asio::this_coro::executor, until);
  co_await t.async_wait(tupleAwait);
  co_return std::unexpected(error_code(asio::error::timed_out));
}

class SocksUdpLookup : public SocksFront {
 protected:
  void SetUp() override {
    SocksFront::SetUp();
    lookups.clear();
    px->connector().setResolver(testResolve);
  }
};

TEST_F(SocksUdpLookup, RelayNamedByTheUpstreamIsLookedUpThroughTheResolver) {
  FakeUdpUpstream up(io);
  up.relayName = "relay.test";
  asio::co_spawn(io, up.serve(), asio::detached);
  setUpstream("socks5", up.port());
  const std::string datagram = bytes(0, 0, 0, 1, 127, 0, 0, 1, 0, 9) + "by name";
  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    auto head = co_await readN(s, kLoginOK.size() + 10);
    CO_ASSERT_TRUE(head.size() == kLoginOK.size() + 10);
    CO_ASSERT_TRUE(head[kLoginOK.size() + 1] == 0);
    int port = (static_cast<uint8_t>(head[head.size() - 2]) << 8) | static_cast<uint8_t>(head.back());
    udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    co_await client.async_send_to(asio::buffer(datagram),
                                  udp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                                  tupleAwait);
    auto back = co_await recvOne(client, 3s);
    EXPECT_EQ(back, datagram);
  }(), 20s);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].first, "relay.test");
}

// A relay named by something that is no host name goes to no lookup: the association ends with
// the reply of a relay that cannot be found, and both control connections close.
TEST_F(SocksUdpLookup, RelayNameThatIsNoHostNameEndsTheAssociation) {
  const std::string names[] = {"relay test", std::string("relay.test\0", 11), "relay.test/x", "relay.test:53",
                               "relay.test\r\nX: y", "r\xc3\xa9lay.test", "%72elay.test", "[127.0.0.1]x"};
  for (const auto& name : names) {
    lookups.clear();
    FakeUdpUpstream up(io);
    up.relayName = name;
    asio::co_spawn(io, up.serve(), asio::detached);
    setUpstream("socks5", up.port());
    run([&]() -> Task<void> {
      auto s = co_await connectTo(px->port);
      co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
      auto got = co_await readToEnd(s, 3s);
      EXPECT_EQ(got, kLoginOK + reply(1)) << name;
      auto ended = co_await seesEnd(up.control, 3s);
      EXPECT_TRUE(ended) << name;
    }(), 20s);
    EXPECT_TRUE(lookups.empty()) << name << ": looked up " << (lookups.empty() ? "" : lookups[0].first);
  }
}

// A lookup that does not finish ends with the client's handshake deadline.
TEST_F(SocksUdpLookup, RelayLookupEndsByTheClientsHandshakeDeadline) {
  px->handshakeLimit = 300ms;
  FakeUdpUpstream up(io);
  up.relayName = "slow-relay.test";
  asio::co_spawn(io, up.serve(), asio::detached);
  setUpstream("socks5", up.port());
  Deadline connectedBy{};
  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    connectedBy = std::chrono::steady_clock::now();
    co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    auto got = co_await readToEnd(s, 1500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - connectedBy, 1500ms) << "not closed by the deadline";
    EXPECT_TRUE(got == kLoginOK || got == kLoginOK + reply(1)) << got.size();
    auto ended = co_await seesEnd(up.control, 3s);
    EXPECT_TRUE(ended);
  }(), 20s);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].first, "slow-relay.test");
  EXPECT_LE(lookups[0].second, connectedBy + 500ms);  // accepted a moment after the connect
  EXPECT_EQ(px->stats().lastOK, 0);
}

// The upstream answers after the client's deadline: no success reply can reach the client, so
// the association never starts and both control connections end.
TEST_F(SocksUdpLookup, UpstreamAnswerAfterTheClientsDeadlineEndsTheSetUp) {
  px->handshakeLimit = 300ms;
  FakeUdpUpstream up(io);
  up.replyDelay = 2000ms;
  asio::co_spawn(io, up.serve(), asio::detached);
  setUpstream("socks5", up.port());
  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    auto start = std::chrono::steady_clock::now();
    co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    auto got = co_await readToEnd(s, 1500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "not closed by the deadline";
    EXPECT_TRUE(got == kLoginOK || got == kLoginOK + reply(1)) << got.size();
    auto ended = co_await seesEnd(up.control, 3s);
    EXPECT_TRUE(ended);
  }(), 20s);
  auto st = px->stats();
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(st.lastOK, 0);
}

// The set-up succeeds upstream but the client's deadline has passed by the time of the success
// reply: the reply fails, nothing is relayed, and the success is counted once.
TEST_F(SocksUdpLookup, SuccessReplyThatCannotBeWrittenStartsNoAssociation) {
  px->handshakeLimit = 300ms;
  FakeUdpUpstream up(io);
  up.relayName = "late-relay.test";
  asio::co_spawn(io, up.serve(), asio::detached);
  setUpstream("socks5", up.port());
  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    auto start = std::chrono::steady_clock::now();
    co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    auto got = co_await readToEnd(s, 2500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << "association started without a reply";
    EXPECT_EQ(got, kLoginOK);
    auto ended = co_await seesEnd(up.control, 3s);
    EXPECT_TRUE(ended);
    for (int i = 0; i < 100 && px->stats().active != 0; ++i) co_await sleepFor(10ms);
    EXPECT_EQ(px->stats().active, 0);
  }(), 20s);
  auto st = px->stats();
  EXPECT_EQ(st.failed, 0);
  EXPECT_GT(st.lastOK, 0);
}

// A UDP echo destination on the loop.
Task<void> udpEcho(udp::socket& s) {
  std::vector<char> buf(2048);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, tupleAwait);
    if (ec) co_return;
    co_await s.async_send_to(asio::buffer(buf, n), from, tupleAwait);
  }
}

TEST_F(SocksFront, UdpThroughDante) {
  if (!haveProgram("/usr/sbin/danted")) GTEST_SKIP() << "dante-server not installed";
  auto dante = startDante();
  ASSERT_TRUE(dante.ok()) << dante.error();
  setUpstream("socks5", dante.port(), danteLogin().user, danteLogin().pass);
  udp::socket echo(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  asio::co_spawn(io, udpEcho(echo), asio::detached);
  int ep = echo.local_endpoint().port();
  const std::string header = bytes(0, 0, 0, 1, 127, 0, 0, 1, ep >> 8, ep & 0xFF);

  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    co_await writeStr(s, kGreetLogin + loginMsg(kUser, kKey) + bytes(5, 3, 0, 1, 0, 0, 0, 0, 0, 0));
    auto head = co_await readN(s, kLoginOK.size() + 10);
    CO_ASSERT_TRUE(head.size() == kLoginOK.size() + 10);
    CO_ASSERT_TRUE(head[kLoginOK.size() + 1] == 0);
    int port = (static_cast<uint8_t>(head[head.size() - 2]) << 8) | static_cast<uint8_t>(head.back());
    udp::endpoint relay(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    udp::socket client(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::string payload = "datagram through dante";
    std::string back;
    // UDP may be lost even on loopback while dante sets up; a few tries, bounded.
    for (int i = 0; i < 5 && back.empty(); ++i) {
      co_await client.async_send_to(asio::buffer(header + payload), relay, tupleAwait);
      back = co_await recvOne(client, 1s);
    }
    CO_ASSERT_TRUE(!back.empty());
    EXPECT_EQ(back.substr(back.size() - payload.size()), payload);
    EXPECT_EQ(back.substr(0, 3), bytes(0, 0, 0));
    auto st = px->stats();
    EXPECT_GE(st.bytesUp, static_cast<int64_t>(header.size() + payload.size()));
    EXPECT_GE(st.bytesDown, static_cast<int64_t>(back.size()));
  }(), 30s);
}

}  // namespace
}  // namespace vh::test
