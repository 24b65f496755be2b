// HTTP CONNECT client against scripted fake proxies: the request bytes, the reply rules, and
// where the tunnelled stream starts.
#include <gtest/gtest.h>

#include <array>

#include "harness.hpp"
#include "upstream/httpconnect.hpp"

namespace vh {
namespace {

using namespace vh::test;

struct Outcome {
  std::optional<UpstreamError> err;
  std::string request;  // what the proxy read up to the blank line
  std::string after;    // the tunnelled bytes the client read afterwards
  bool readAheadEmpty = true;
};

Upstream http(std::string user = "", std::string pass = "") {
  return Upstream{"http", "127.0.0.1", 3128, std::move(user), std::move(pass)};
}

// The proxy reads the request head, writes reply (split where "|" stands: the parts go out as
// separate writes 50 ms apart), then either ends the connection or, when the client succeeded,
// sends "LATER" and waits for the client to close.
Outcome connect(const Upstream& u, const std::string& reply, bool closeAfter = false,
                std::string host = "192.0.2.1", int64_t port = 443) {
  asio::io_context io;
  auto request = std::make_shared<std::string>();
  auto done = std::make_shared<bool>(false);
  ScriptServer srv(io, [=](tcp::socket s, int) -> Task<void> {
    *request = co_await readUntil(s, "\r\n\r\n");
    std::string_view rest = reply;
    for (;;) {
      size_t bar = rest.find('|');
      co_await writeStr(s, std::string(rest.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
      asio::steady_timer t(s.get_executor(), 50ms);
      co_await t.async_wait(tupleAwait);
    }
    if (!closeAfter) {
      asio::steady_timer t(s.get_executor(), 100ms);
      co_await t.async_wait(tupleAwait);
      co_await writeStr(s, "LATER");
      co_await readToEnd(s, 5s);
    }
    boost::system::error_code ig;
    s.close(ig);
    *done = true;
  });
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(srv.port())));
  ConnPtr c = Conn::plain(std::move(sock));
  c->setDeadline(3s);
  Outcome out;
  auto r = runTask(io, httpConnect(c, u, host, port));
  if (r && !*r) out.err = r->error();
  if (r && *r) {
    EXPECT_EQ(r->value(), c);  // the same connection, its read-ahead holding what came early
    out.readAheadEmpty = c->readAheadEmpty();
    auto rest = runTask(io, [](ConnPtr c) -> Task<std::string> {
      std::string all;
      std::array<char, 64> buf{};
      while (all.size() < 5 || all.compare(all.size() - 5, 5, "LATER") != 0) {
        auto r = co_await c->readSome(asio::buffer(buf));
        if (r.ec || r.n == 0) break;
        all.append(buf.data(), r.n);
      }
      co_return all;
    }(c), 5s);
    out.after = rest.value_or("?");
  }
  c->close();
  io.restart();
  auto end = Clock::now() + 5s;
  while (!*done && Clock::now() < end) io.run_one_for(20ms);
  out.request = *request;
  return out;
}

const std::string kUA = "User-Agent: QuorvaneVantryHelper/1.0.1\r\n";

TEST(HttpConnectRequest, ExactLines) {
  auto o = connect(http(), "HTTP/1.1 200 Connection established\r\n\r\n");
  ASSERT_FALSE(o.err) << o.err->error();
  EXPECT_EQ(o.request, "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\n" + kUA + "\r\n");
  EXPECT_TRUE(o.readAheadEmpty);
  EXPECT_EQ(o.after, "LATER");

  auto v6 = connect(http(), "HTTP/1.1 200 OK\r\n\r\n", false, "2001:db8::1", 443);
  EXPECT_EQ(v6.request, "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n" + kUA + "\r\n");
  auto name = connect(http(), "HTTP/1.1 200 OK\r\n\r\n", false, "Www.Example.com", 8443);
  EXPECT_EQ(name.request, "CONNECT Www.Example.com:8443 HTTP/1.1\r\nHost: Www.Example.com:8443\r\n" + kUA + "\r\n");
}

TEST(HttpConnectRequest, BasicLogin) {
  const std::tuple<std::string, std::string, std::string> logins[] = {
      {"alice", "s3cret", "YWxpY2U6czNjcmV0"},
      {"u", "", "dTo="},
      {"ab", "c", "YWI6Yw=="},
      {"user", "p:w", "dXNlcjpwOnc="},
      {"\xc3\xbc", "\xff", "w7w6/w=="},
  };
  for (const auto& [user, pass, b64] : logins) {
    auto o = connect(http(user, pass), "HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(o.request, "CONNECT 192.0.2.1:443 HTTP/1.1\r\nHost: 192.0.2.1:443\r\nProxy-Authorization: Basic " +
                             b64 + "\r\n" + kUA + "\r\n");
  }
}

struct ReplyCase {
  const char* name;
  std::string reply;
  bool close;
  std::string code, msg;  // empty code: success
  std::string after;      // tunnelled bytes read after success (then "LATER")
  int status = 0;         // the upstream's status kept with a refusal (0: none)
};

TEST(HttpConnectReply, Table) {
  const std::string notHttp = "upstream is not an HTTP proxy (bad CONNECT reply)";
  const std::string kAuth = "upstream HTTP proxy rejected the username or password";
  const ReplyCase cases[] = {
      {"200 bare", "HTTP/1.1 200 Connection established\r\n\r\n", false, "", "", "LATER"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n", false, "", "", "LATER"},
      {"no reason", "HTTP/1.1 200\r\n\r\n", false, "", "", "LATER"},
      {"bare LF lines", "HTTP/1.1 200 OK\nVia: x\n\n", false, "", "", "LATER"},
      {"299", "HTTP/1.1 299 Fine\r\nX-A: 1\r\n\r\n", false, "", "", "LATER"},
      {"head split over writes", "HTTP/1.1 2|00 OK\r\nX|-A: 1\r|\n\r\n", false, "", "", "LATER"},
      {"head with first bytes", "HTTP/1.1 200 OK\r\n\r\nEARLY", false, "", "", "EARLYLATER"},
      {"length body discarded", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345EARLY", false, "", "", "EARLYLATER"},
      {"length body late", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12|345", false, "", "", "LATER"},
      {"chunked body discarded", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n"
                                 "A\r\n0123456789\r\n0\r\nT: 1\r\n\r\nEARLY", false, "", "", "EARLYLATER"},
      {"1.0 length kept (closing reply)", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n12345", false, "", "", "12345LATER"},
      {"1.0 keep-alive length discarded", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nxyE",
       false, "", "", "ELATER"},
      {"close length kept", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nxy", false, "", "", "xyLATER"},
      {"1.0 chunked ignored", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false, "", "",
       "0\r\n\r\nLATER"},
      {"zero length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\nE", false, "", "", "ELATER"},
      {"same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nxE", false, "", "", "ELATER"},
      // Lengths are numbers: the same one written two ways, or in one list, is one length.
      {"same length written two ways", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 01\r\n\r\nxE", false, "",
       "", "ELATER"},
      {"same length in a list", "HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\nxyE", false, "", "", "ELATER"},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  more\r\n\r\n", false, "", "", "LATER"},

      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\nContent-Length: 3\r\n\r\nno!",
       false, "auth", kAuth, "", 407},
      {"407 closing", "HTTP/1.0 407 Auth\r\nConnection: close\r\n\r\n", true, "auth", kAuth, "", 407},
      // A refused login, as tinyproxy answers one: the same as 407, whatever follows it.
      {"401", "HTTP/1.1 401 Unauthorized\r\n\r\n", false, "auth", kAuth, "", 401},
      {"401 with a body", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 4\r\n\r\ndeny", false, "auth", kAuth, "", 401},
      {"401 closing", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n<html>no</html>", true,
       "auth", kAuth, "", 401},
      // A refusal of the destination keeps its meaning; so do the neighbours of 401.
      {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", false, "target", "upstream HTTP proxy answered 403", "", 403},
      {"400", "HTTP/1.1 400 Bad Request\r\n\r\n", false, "target", "upstream HTTP proxy answered 400", "", 400},
      {"402", "HTTP/1.1 402 Payment Required\r\n\r\n", false, "target", "upstream HTTP proxy answered 402", "", 402},
      {"100", "HTTP/1.1 100 Continue\r\n\r\n", false, "target", "upstream HTTP proxy answered 100", "", 100},
      {"502 chunked", "HTTP/1.1 502 Bad Gateway\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
       "target", "upstream HTTP proxy answered 502", "", 502},
      {"300", "HTTP/1.1 300 Multiple\r\n\r\n", false, "target", "upstream HTTP proxy answered 300", "", 300},

      {"SOCKS5 answer", bytes({5, 0}), true, "protocol", notHttp, ""},
      {"closed at once", "", true, "protocol", notHttp, ""},
      {"head cut off", "HTTP/1.1 200 OK\r\nVia: x\r\n", true, "protocol", notHttp, ""},
      {"two-digit status", "HTTP/1.1 20 OK\r\n\r\n", false, "protocol", notHttp, ""},
      {"status glued to reason", "HTTP/1.1 200OK\r\n\r\n", false, "protocol", notHttp, ""},
      {"long version", "HTTP/1.10 200 OK\r\n\r\n", false, "protocol", notHttp, ""},
      {"no version digit", "HTTP/x.1 200 OK\r\n\r\n", false, "protocol", notHttp, ""},
      {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", false, "protocol", notHttp, ""},
      {"letters in status", "HTTP/1.1 2x0 OK\r\n\r\n", false, "protocol", notHttp, ""},
      {"field without colon", "HTTP/1.1 200 OK\r\nBroken\r\n\r\n", false, "protocol", notHttp, ""},
      {"blank in field name", "HTTP/1.1 200 OK\r\nBad Name: 1\r\n\r\n", false, "protocol", notHttp, ""},
      {"fold before any field", "HTTP/1.1 200 OK\r\n folded\r\n\r\n", false, "protocol", notHttp, ""},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, "protocol", notHttp, ""},
      {"two lengths in a list", "HTTP/1.1 200 OK\r\nContent-Length: 1, 2\r\n\r\n", false, "protocol", notHttp, ""},
      {"CR alone in a field", "HTTP/1.1 200 OK\r\nVia: a\rContent-Length: 1\r\n\r\n", false, "protocol", notHttp, ""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, "protocol", notHttp, ""},
      {"negative length", "HTTP/1.1 403 No\r\nContent-Length: -1\r\n\r\n", false, "protocol", notHttp, ""},
      {"unknown coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, "protocol", notHttp, ""},
      {"head over 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", false, "protocol",
       notHttp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = connect(http(), c.reply, c.close);
    if (c.code.empty()) {
      ASSERT_FALSE(o.err) << o.err->error();
      EXPECT_EQ(o.after, c.after);
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_EQ(codeText(o.err->code), c.code);
      EXPECT_EQ(o.err->msg, c.msg);
      EXPECT_EQ(o.err->httpStatus, c.status ? std::optional<int>(c.status) : std::nullopt);
    }
  }
}

TEST(HttpConnectReply, ReadAheadKeptOnlyWhenBytesCameEarly) {
  EXPECT_TRUE(connect(http(), "HTTP/1.1 200 OK\r\n\r\n").readAheadEmpty);
  auto early = connect(http(), "HTTP/1.1 200 OK\r\n\r\nEARLY");
  EXPECT_FALSE(early.readAheadEmpty);
  EXPECT_EQ(early.after, "EARLYLATER");
}

TEST(HttpConnectReply, SilentProxyEndsByTheDeadline) {
  asio::io_context io;
  ScriptServer srv(io, [](tcp::socket s, int) -> Task<void> { co_await readToEnd(s, 5s); });
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(srv.port())));
  ConnPtr c = Conn::plain(std::move(sock));
  c->setDeadline(200ms);
  auto r = runTask(io, httpConnect(c, http(), "192.0.2.1", 443), 3s);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), (UpstreamError{UpstreamCode::protocol, "upstream is not an HTTP proxy (bad CONNECT reply)"}));
  c->close();
}

TEST(HttpConnectReply, WriteOnClosedConnection) {
  asio::io_context io;
  auto [c, peer] = connPair(io);
  c->close();
  auto r = runTask(io, httpConnect(c, http(), "192.0.2.1", 443));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error(), (UpstreamError{UpstreamCode::unreachable, "upstream closed the connection"}));
}

// A destination that could split the request is refused before a byte goes to the proxy.
TEST(HttpConnectRequest, BadDestinationSendsNothing) {
  const std::string hosts[] = {
      "a.test:80 HTTP/1.1\r\nHost: a\r\n\r\nGET http://evil.test/ HTTP/1.1\r\nX:",
      "a\r\nX-Injected: 1",
      std::string("a\0b", 3),
      "a b",
      "user@a.test",
      "",
      std::string(256, 'a'),
  };
  for (const auto& host : hosts) {
    asio::io_context io;
    auto [c, peer] = connPair(io);
    auto r = runTask(io, httpConnect(c, http(), host, 443));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value()) << hex(host.substr(0, 40));
    EXPECT_EQ(r->error(), errBadDestHost);
    c->close();
    auto got = runTask(io, readToEnd(peer, 2s));
    EXPECT_EQ(got.value_or("?"), "") << hex(host.substr(0, 40));
  }
}

}  // namespace
}  // namespace vh
