// SOCKS5 client handshake against scripted fake proxies: the exact bytes sent, and the code and
// message of every way a proxy can answer.
#include <gtest/gtest.h>

#include <array>

#include "harness.hpp"
#include "upstream/socks.hpp"

namespace vh {
namespace {

using namespace vh::test;

const std::string kOkReply = bytes({5, 0, 0, 1, 198, 51, 100, 9, 0x1f, 0x90});  // bound 198.51.100.9:8080
const std::string kReq192 = bytes({5, 1, 0, 1, 0xc0, 0, 2, 1, 1, 0xbb});         // CONNECT 192.0.2.1:443

std::string login(const std::string& u, const std::string& p) {
  return bytes({1, static_cast<int>(u.size())}) + u + bytes({static_cast<int>(p.size())}) + p;
}

struct Outcome {
  std::optional<UpstreamError> err;
  std::optional<SocksAddr> bound;
  std::string firstRead;  // the proxy's first read
  std::string sent;       // everything the client sent
  std::string after;      // what the client could read after the handshake
  bool replied = false;   // Halves only: the request's reply had begun
};

// Step: socksRequest. Halves: the same in its steps, the greeting and login, then the request
// written and its reply read apart, which says whether the reply began. Pipelined: socksPipelined.
enum class Form { Step, Halves, Pipelined };

Task<SocksReply> greetThenCommand(Conn& c, Upstream u, uint8_t cmd, std::string host, int64_t port) {
  auto greeted = co_await socksGreetLogin(c, u);
  if (!greeted) co_return SocksReply{std::unexpected(greeted.error())};
  auto sent = co_await socksSendCommand(c, cmd, host, port);
  if (!sent) co_return SocksReply{std::unexpected(sent.error())};
  co_return co_await socksCommandReply(c);
}

struct Target {
  uint8_t cmd = 0x01;
  std::string host = "192.0.2.1";
  int64_t port = 443;
};
constexpr std::string_view kTail = "DATA";

// One handshake against a proxy that, after its first read, answers with reply in one piece
// (the step-by-step client still reads it message by message), then records the rest. When
// reply ends with kTail, what the client reads after the handshake is kept.
Outcome handshake(Form form, const Upstream& u, const std::string& reply, bool closeAfterReply = false,
                  const Target& t = {}) {
  const uint8_t cmd = t.cmd;
  const std::string host = t.host;
  const int64_t port = t.port;
  asio::io_context io;
  auto first = std::make_shared<std::string>();
  auto all = std::make_shared<std::string>();
  auto finished = std::make_shared<bool>(false);
  ScriptServer srv(io, [=](tcp::socket s, int) -> Task<void> {
    std::array<char, 1024> buf{};
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tupleAwait);
    first->assign(buf.data(), n);
    *all = *first;
    if (!reply.empty()) co_await writeStr(s, reply);
    if (closeAfterReply) {
      boost::system::error_code ig;
      s.shutdown(tcp::socket::shutdown_both, ig);
      s.close(ig);
    } else {
      *all += co_await readToEnd(s, 5s);
    }
    *finished = true;
  });
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(srv.port())));
  ConnPtr c = Conn::plain(std::move(sock));
  c->setDeadline(5s);
  Outcome out;
  if (form == Form::Step) {
    auto r = runTask(io, socksRequest(*c, u, cmd, host, port));
    if (r && *r) out.bound = **r;
    if (r && !*r) out.err = r->error();
  } else if (form == Form::Halves) {
    auto r = runTask(io, greetThenCommand(*c, u, cmd, host, port));
    if (r && r->bound) out.bound = *r->bound;
    if (r && !r->bound) out.err = r->bound.error();
    out.replied = r && r->heard;
  } else {
    auto r = runTask(io, socksPipelined(*c, u, host, port));
    if (r && !*r) out.err = r->error();
  }
  if (!out.err && reply.ends_with(kTail)) {
    auto rest = runTask(io, [](ConnPtr c) -> Task<std::string> {
      std::array<char, 64> buf{};
      auto r = co_await c->readSome(asio::buffer(buf));
      co_return std::string(buf.data(), r.n);
    }(c), 2s);
    out.after = rest.value_or("");
  }
  c->close();
  io.restart();
  auto end = Clock::now() + 5s;
  while (!*finished && Clock::now() < end) io.run_one_for(20ms);
  out.firstRead = *first;
  out.sent = *all;
  return out;
}

Upstream socks(std::string user = "", std::string pass = "") {
  return Upstream{"socks5", "127.0.0.1", 1080, std::move(user), std::move(pass)};
}

TEST(SocksBytes, StepByStepNoLogin) {
  auto o = handshake(Form::Step, socks(), bytes({5, 0}) + kOkReply + "DATA");
  ASSERT_FALSE(o.err) << o.err->error();
  EXPECT_EQ(hex(o.sent), hex(bytes({5, 1, 0}) + kReq192));
  EXPECT_EQ(*o.bound, (SocksAddr{"198.51.100.9", 8080}));
  EXPECT_EQ(o.after, "DATA");  // the handshake took only its own bytes
}

TEST(SocksBytes, PipelinedNoLoginIsThirteenBytesBeforeAnyReply) {
  auto o = handshake(Form::Pipelined, socks(), bytes({5, 0}) + kOkReply + "DATA");
  ASSERT_FALSE(o.err) << o.err->error();
  EXPECT_EQ(hex(o.firstRead), "05 01 00 05 01 00 01 c0 00 02 01 01 bb");
  EXPECT_EQ(o.sent, o.firstRead);
  EXPECT_EQ(o.after, "DATA");
}

TEST(SocksBytes, WithLogin) {
  auto step = handshake(Form::Step, socks("alice", "s3cret"), bytes({5, 2, 1, 0}) + kOkReply);
  ASSERT_FALSE(step.err) << step.err->error();
  EXPECT_EQ(hex(step.sent), hex(bytes({5, 2, 2, 0}) + login("alice", "s3cret") + kReq192));

  auto piped = handshake(Form::Pipelined, socks("alice", "s3cret"), bytes({5, 2, 1, 0}) + kOkReply);
  ASSERT_FALSE(piped.err) << piped.err->error();
  EXPECT_EQ(hex(piped.firstRead), hex(bytes({5, 1, 2}) + login("alice", "s3cret") + kReq192));

  // An empty password travels as length 0; method 00 skips the login even when one is set.
  auto empty = handshake(Form::Pipelined, socks("bob", ""), bytes({5, 2, 1, 0}) + kOkReply);
  EXPECT_EQ(hex(empty.firstRead), hex(bytes({5, 1, 2, 1, 3, 'b', 'o', 'b', 0}) + kReq192));
  auto skip = handshake(Form::Step, socks("bob", "pw"), bytes({5, 0}) + kOkReply);
  ASSERT_FALSE(skip.err) << skip.err->error();
  EXPECT_EQ(hex(skip.sent), hex(bytes({5, 2, 2, 0}) + kReq192));
}

TEST(SocksBytes, UdpAssociateAndNameTargets) {
  auto udp = handshake(Form::Step, socks(), bytes({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0}), false, {0x03, "0.0.0.0", 0});
  ASSERT_FALSE(udp.err) << udp.err->error();
  EXPECT_EQ(hex(udp.sent), hex(bytes({5, 1, 0, 5, 3, 0, 1, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(*udp.bound, (SocksAddr{"0.0.0.0", 0}));

  auto name = handshake(Form::Pipelined, socks(), bytes({5, 0}) + kOkReply, false, {1, "www.example.com", 80});
  EXPECT_EQ(hex(name.firstRead), hex(bytes({5, 1, 0, 5, 1, 0, 3, 15}) + "www.example.com" + bytes({0, 80})));
}

struct ReplyCase {
  const char* name;
  Form form;
  bool withLogin;
  std::string reply;
  bool close;  // the proxy ends the connection after its reply
  std::string code, msg;  // empty code: success
};

TEST(SocksReplies, Table) {
  const auto S = Form::Step, P = Form::Pipelined;
  const std::string ok4 = bytes({5, 0, 0, 1, 1, 2, 3, 4, 0, 80});
  const ReplyCase cases[] = {
      {"silent close", S, false, "", true, "protocol", "upstream is not a SOCKS5 proxy (no greeting reply)"},
      {"half a greeting reply", S, false, bytes({5}), true, "protocol", "upstream is not a SOCKS5 proxy (no greeting reply)"},
      {"not version 5", S, false, bytes({4, 0}), true, "protocol", "upstream is not a SOCKS5 proxy"},
      {"an HTTP proxy", S, false, "HTTP/1.1 400 Bad Request\r\n\r\n", true, "protocol", "upstream is not a SOCKS5 proxy"},
      {"method 02 without login", S, false, bytes({5, 2}), false, "auth", "upstream SOCKS5 proxy requires a username and password"},
      {"FF without login", S, false, bytes({5, 0xff}), false, "auth", "upstream SOCKS5 proxy requires a username and password"},
      {"FF with login", S, true, bytes({5, 0xff}), false, "auth", "upstream SOCKS5 proxy refused all login methods"},
      {"method 01", S, true, bytes({5, 1}), false, "protocol", "upstream chose an unsupported SOCKS5 method"},
      {"close during login", S, true, bytes({5, 2}), true, "auth", "upstream closed the connection during login"},
      {"login rejected", S, true, bytes({5, 2, 1, 1}), false, "auth", "upstream SOCKS5 proxy rejected the username or password"},
      {"login reply version ignored", S, true, bytes({5, 2, 5, 0}) + ok4, false, "", ""},
      {"close after request", S, false, bytes({5, 0}), true, "protocol", "upstream closed the connection after the request"},
      {"reply 5", S, false, bytes({5, 0, 5, 5, 0}), false, "target", "upstream: connection refused by target"},
      {"reply 3", S, false, bytes({5, 0, 5, 3, 0}), false, "target", "upstream: network unreachable"},
      {"reply 9", S, false, bytes({5, 0, 5, 9, 0}), false, "target", "upstream: SOCKS5 error 9"},
      {"bad address type", S, false, bytes({5, 0, 5, 0, 0, 5}), false, "protocol", "bad SOCKS5 reply"},
      {"cut address", S, false, bytes({5, 0, 5, 0, 0, 1, 1, 2}), true, "protocol", "bad SOCKS5 reply"},
      {"reply head version ignored", S, false, bytes({5, 0, 0, 0, 0, 1, 1, 2, 3, 4, 0, 80}), false, "", ""},
      {"reply head version ignored, code read", S, false, bytes({5, 0, 4, 5, 0}), false, "target", "upstream: connection refused by target"},
      {"half a reply head", S, false, bytes({5, 0, 5, 0}), true, "protocol", "upstream closed the connection after the request"},

      {"pipelined silent close", P, false, "", true, "pipeline", "no greeting reply"},
      {"pipelined not version 5", P, false, bytes({4, 0}), true, "protocol", "upstream is not a SOCKS5 proxy"},
      {"pipelined FF without login", P, false, bytes({5, 0xff}), false, "auth", "upstream SOCKS5 proxy requires a username and password"},
      {"pipelined FF with login", P, true, bytes({5, 0xff}), false, "auth", "upstream SOCKS5 proxy refused all login methods"},
      {"pipelined 00 with login", P, true, bytes({5, 0}) + ok4, false, "pipeline", "unexpected method"},
      {"pipelined 02 without login", P, false, bytes({5, 2, 1, 0}) + ok4, false, "pipeline", "unexpected method"},
      {"pipelined no login reply", P, true, bytes({5, 2}), true, "pipeline", "no login reply"},
      {"pipelined login reply 05 00", P, true, bytes({5, 2, 5, 0}) + ok4, false, "pipeline", "bad login reply"},
      {"pipelined login rejected", P, true, bytes({5, 2, 1, 1}), false, "auth", "upstream SOCKS5 proxy rejected the username or password"},
      {"pipelined no request reply", P, false, bytes({5, 0}), true, "pipeline", "no reply to the request"},
      {"pipelined reply head 00", P, false, bytes({5, 0, 0, 0, 0, 1, 1, 2, 3, 4, 0, 80}), false, "pipeline", "bad reply"},
      {"pipelined reply version before its code", P, false, bytes({5, 0, 4, 5, 0}), false, "pipeline", "bad reply"},
      {"pipelined half a reply head", P, false, bytes({5, 0, 5, 0}), true, "pipeline", "no reply to the request"},
      {"pipelined reply 5", P, false, bytes({5, 0, 5, 5, 0}), false, "target", "upstream: connection refused by target"},
      {"pipelined reply 200", P, true, bytes({5, 2, 1, 0, 5, 200, 0}), false, "target", "upstream: SOCKS5 error 200"},
      {"pipelined bad address type", P, false, bytes({5, 0, 5, 0, 0, 7}), false, "protocol", "bad SOCKS5 reply"},
      {"pipelined IPv6 bound", P, false, bytes({5, 0, 5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = handshake(c.form, c.withLogin ? socks("u", "p") : socks(), c.reply, c.close);
    if (c.code.empty()) {
      EXPECT_FALSE(o.err) << o.err->error();
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_EQ(codeText(o.err->code), c.code);
      EXPECT_EQ(o.err->msg, c.msg);
    }
  }
}

// The request's reply as the two-call form reads it: the same judgement as in one call, and the
// caller told whether any byte of it came, which decides a retry.
TEST(SocksReplies, HalvesSayWhetherTheReplyBegan) {
  const struct {
    const char* name;
    std::string reply;
    bool close, replied;
    std::string msg;  // empty: success
  } cases[] = {
      {"whole reply", bytes({5, 0}) + kOkReply, false, true, ""},
      {"closed before the reply", bytes({5, 0}), true, false, "upstream closed the connection after the request"},
      {"closed after its first byte", bytes({5, 0, 5}), true, true, "upstream closed the connection after the request"},
      {"version ignored", bytes({5, 0, 4}) + kOkReply.substr(1), false, true, ""},
      {"refused", bytes({5, 0, 5, 5, 0}), false, true, "upstream: connection refused by target"},
      {"cut address", bytes({5, 0, 5, 0, 0, 1, 1, 2}), true, true, "bad SOCKS5 reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = handshake(Form::Halves, socks(), c.reply, c.close);
    EXPECT_EQ(o.replied, c.replied);
    if (c.msg.empty()) {
      ASSERT_FALSE(o.err) << o.err->error();
      EXPECT_EQ(*o.bound, (SocksAddr{"198.51.100.9", 8080}));
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_EQ(o.err->msg, c.msg);
    }
  }
}

TEST(SocksReplies, WriteOnClosedConnection) {
  asio::io_context io;
  auto [c, peer] = connPair(io);
  c->close();
  auto step = runTask(io, socksRequest(*c, socks(), 1, "192.0.2.1", 443));
  ASSERT_TRUE(step && !*step);
  EXPECT_EQ(step->error(), (UpstreamError{UpstreamCode::unreachable, "upstream closed the connection"}));
  auto piped = runTask(io, socksPipelined(*c, socks("u", "p"), "192.0.2.1", 443));
  ASSERT_TRUE(piped && !*piped);
  EXPECT_EQ(piped->error(), (UpstreamError{UpstreamCode::unreachable, "upstream closed the connection"}));
}

TEST(SocksReplies, SilentProxyEndsByTheDeadline) {
  asio::io_context io;
  ScriptServer srv(io, [](tcp::socket s, int) -> Task<void> { co_await readToEnd(s, 5s); });
  for (auto form : {Form::Step, Form::Pipelined}) {
    tcp::socket sock(io);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(srv.port())));
    ConnPtr c = Conn::plain(std::move(sock));
    c->setDeadline(200ms);
    std::optional<UpstreamError> err;
    if (form == Form::Step) {
      auto r = runTask(io, socksRequest(*c, socks(), 1, "192.0.2.1", 443), 3s);
      ASSERT_TRUE(r && !*r);
      err = r->error();
      EXPECT_EQ(*err, (UpstreamError{UpstreamCode::protocol, "upstream is not a SOCKS5 proxy (no greeting reply)"}));
    } else {
      auto r = runTask(io, socksPipelined(*c, socks(), "192.0.2.1", 443), 3s);
      ASSERT_TRUE(r && !*r);
      EXPECT_EQ(r->error(), (UpstreamError{UpstreamCode::pipeline, "no greeting reply"}));
    }
    EXPECT_TRUE(c->expired());
    c->close();
  }
}

}  // namespace
}  // namespace vh
