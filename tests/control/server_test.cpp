// The HTTP server around the handler: connection reuse, limits, time-outs, early refusals, Close.
#include <thread>

#include "fixture.hpp"

namespace vh::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ServerTest : public ControlTest {
 protected:
  ControlLimits limits() const override {
    ControlLimits l;
    l.header = 300ms;
    l.request = 700ms;
    l.write = 700ms;
    l.linger = 100ms;
    return l;
  }
};

TEST_F(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequests) {
  Client c(port);
  const std::string ping = request("GET", "/api/ping");
  for (int i = 0; i < 3; ++i) {
    c.send(ping);
    auto r = c.read();
    ASSERT_TRUE(r) << "request " << i;
    EXPECT_EQ(r->status, 200u);
    EXPECT_FALSE(r->has("connection"));
    EXPECT_FALSE(r->header("date").empty());
  }
  // Several requests in one write, one with a body nobody reads: answers come back in order.
  c.send(ping + request("POST", "/api/quit-not", {}, std::string(3000, 'z')) + request("GET", "/api/status"));
  auto a = c.read(), b = c.read(), d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(b->status, 404u);
  EXPECT_EQ(d->status, 200u);
  EXPECT_NE(d->body.find("\"proxyPort\""), std::string::npos);
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeep) {
  {
    Client c(port);
    c.send("GET /api/ping HTTP/1.0\r\nHost: " + host() + "\r\nX-QV-Token: " + st->token + "\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.waitClosed(2s));
  }
  {
    Client c(port);
    const std::string req = "GET /api/ping HTTP/1.0\r\nHost: " + host() + "\r\nX-QV-Token: " + st->token +
                            "\r\nConnection: keep-alive\r\n\r\n";
    c.send(req);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "keep-alive");
    c.send(req);
    EXPECT_TRUE(c.read().has_value());
  }
  {
    Client c(port);
    c.send(request("GET", "/api/ping", {{"Connection", "close"}}));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.waitClosed(2s));
  }
}

TEST_F(ServerTest, RefusesBrokenRequestsBeforeTheHandler) {
  const std::string errHead = "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name, raw, status, body;
  } cases[] = {
      {"header too large", "GET /api/ping HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " + std::string(17000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      // Beast throws on a field it cannot hold: such a field never gets that far.
      {"a field longer than a parser holds",
       "GET /api/ping HTTP/1.1\r\nHost: " + host() + "\r\nX-Pad: " + std::string(70000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "400 Bad Request", "400 Bad Request"},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "400 Bad Request", "400 Bad Request"},
      {"relative target", "GET status HTTP/1.1\r\nHost: " + host() + "\r\n\r\n", "400 Bad Request", "400 Bad Request"},
      {"no host", "GET /api/ping HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header",
       "400 Bad Request: missing required Host header"},
      {"two hosts", "GET /api/ping HTTP/1.1\r\nHost: " + host() + "\r\nHost: " + host() + "\r\n\r\n",
       "400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers"},
      {"final coding not chunked",
       "POST /api/ping HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: gzip\r\n\r\nGET /api/quit HTTP/1.1\r\n\r\n",
       "400 Bad Request: bad framing", "400 Bad Request: bad framing"},
      {"chunked twice",
       "POST /api/ping HTTP/1.1\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request: bad framing", "400 Bad Request: bad framing"},
      {"transfer coding in HTTP/1.0",
       "POST /api/ping HTTP/1.0\r\nHost: " + host() + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "400 Bad Request: bad framing", "400 Bad Request: bad framing"},
      {"differing lengths", "POST /api/ping HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 1, 2\r\n\r\nab",
       "400 Bad Request", "400 Bad Request"},
      // An answer to HEAD carries no body.
      {"HEAD without host", "HEAD /api/ping HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(port);
    cl.send(c.raw);
    // No length: the body runs to the close.
    EXPECT_EQ(cl.readToClose(3s), "HTTP/1.1 " + c.status + errHead + c.body);
  }
  // Just under the limit is fine; without Host an HTTP/1.0 request reaches the handler, which
  // refuses it for its host.
  Reply ok = call("GET", "/api/ping", {{"X-Pad", std::string(15000, 'a')}});
  EXPECT_EQ(ok.status, 200u);
  Client old(port);
  old.send("GET /api/ping HTTP/1.0\r\n\r\n");
  auto r = old.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403u);
}

// Head bytes that one reader takes one way and another another are refused as the proxy port
// refuses them, however well-formed the request is otherwise; the same request written cleanly
// is served.
TEST_F(ServerTest, FoldedOrStrayLineBreaksInTheHeadAreRefused) {
  const std::string refused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request";
  const std::string lead = "GET /api/ping HTTP/1.1\r\nHost: " + host() + "\r\n";
  const std::string token = "X-QV-Token: " + st->token + "\r\n";
  const std::string refusedHead = refused.substr(0, refused.find("\r\n\r\n") + 4);
  struct Case {
    std::string name, raw;
    bool head = false;
  } cases[] = {
      {"folded with a space", lead + token + "X-A: 1\r\n 2\r\n\r\n"},
      // The head did parse: an answer to HEAD carries no body, refusal or not.
      {"folded, asking HEAD", "HEAD" + lead.substr(3) + token + "X-A: 1\r\n 2\r\n\r\n", true},
      {"folded with a tab", lead + token + "X-A: 1\r\n\t2\r\n\r\n"},
      {"token folded over two lines",
       lead + "X-QV-Token: " + st->token.substr(0, 32) + "\r\n " + st->token.substr(32) + "\r\n\r\n"},
      {"folded as the last line", lead + token + "X-A: 1\r\n \r\n\r\n"},
      {"bare CR", lead + token + "X-A: 1\rX-B: 2\r\n\r\n"},
      {"bare LF", lead + token + "X-A: 1\nX-B: 2\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(port);
    cl.send(c.raw);
    EXPECT_EQ(cl.readToClose(3s), c.head ? refusedHead : refused);
  }
  Client cl(port);
  cl.send(lead + token + "X-A: 1 2\r\n\r\n");
  auto r = cl.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
}

TEST_F(ServerTest, SlowOrIdleClientsAreDropped) {
  struct Case {
    std::string name;
    std::string first;  // what the client sends before going quiet
    std::chrono::milliseconds limit;
    bool answered;  // one answer comes before the close
  } cases[] = {
      {"never sends", "", 300ms, false},  // a fresh connection waits for its first header
      {"half a header", "GET /api/ping HTTP/1.1\r\nHost: ", 300ms, false},
      {"half a body",
       "POST /api/upstream HTTP/1.1\r\nHost: " + host() + "\r\nX-QV-Token: " + st->token +
           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"type\":",
       700ms, false},
      {"idle after an answer", request("GET", "/api/ping"), 700ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(port, 5s);
    const auto t0 = Clock::now();
    cl.send(c.first);
    if (c.answered) {
      ASSERT_TRUE(cl.read());
    }
    EXPECT_TRUE(cl.waitClosed(5s));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, c.limit - 50ms);
    EXPECT_LT(took, c.limit + 3s);
  }
}

// A chunked body is never drained: its framing alone (a chunk-size line, a trailer section) could
// run without end. The request is answered and the connection closed; a body that a handler
// reads and that runs past the server's buffer is a bad body.
TEST_F(ControlTest, ChunkedBodiesAreAnsweredThenClosed) {
  const std::string endlessLine = "1;" + std::string(300 << 10, 'e');
  const std::string endlessTrailer = "0\r\nX: " + std::string(300 << 10, 't');
  const std::vector<std::pair<std::string, std::string>> chunked = {{"Transfer-Encoding", "chunked"},
                                                                    {"Content-Type", "application/json"}};
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    bool token;
    unsigned status;
    std::string error;  // "error" of the answer, empty for none
  } cases[] = {
      {"small body, unread", "/api/ping", "2\r\n{}\r\n0\r\n\r\n", true, 200, ""},
      {"endless chunk line, unread", "/api/ping", endlessLine, true, 200, ""},
      {"endless chunk line, no token", "/api/ping", endlessLine, false, 401, "unauthorized"},
      {"endless trailer, unread", "/api/status", endlessTrailer, true, 200, ""},
      {"endless chunk line, read", "/api/upstream", endlessLine, true, 400, "bad json"},
      {"endless trailer, read", "/api/upstream", "1\r\n{\r\n0\r\nX: " + std::string(300 << 10, 't'), true, 400,
       "bad json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string raw = request("POST", c.path, chunked, std::nullopt, c.token) + c.body;
    Client cl(port);
    cl.send(raw);
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("connection"), "close");
    if (!c.error.empty()) {
      EXPECT_NE(r->body.find("\"error\":\"" + c.error + "\""), std::string::npos) << r->body;
    }
    EXPECT_TRUE(cl.waitClosed(3s));
  }
}

// Default limits: nothing here may end by a time-out.
TEST_F(ControlTest, CloseEndsListenerAndEveryConnection) {
  Client idle(port, 5s);
  Client halfway(port, 5s);
  halfway.send("GET /api/ping HTTP/1.1\r\nHost: ");
  Client kept(port, 5s);
  kept.send(request("GET", "/api/ping"));
  ASSERT_TRUE(kept.read());
  ASSERT_TRUE(waitFor([&] { return openConnections() == 3; }, 2s));

  const auto t0 = Clock::now();
  onLoop([&] { srv->close(); });
  for (Client* c : {&idle, &halfway, &kept}) EXPECT_TRUE(c->waitClosed(2s));
  EXPECT_LT(Clock::now() - t0, 2s);  // well before the 5 s header limit could have fired
  EXPECT_TRUE(waitFor([&] { return served.load() && openConnections() == 0; }, 2s));
  Client late(port);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace vh::test
