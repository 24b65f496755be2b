// Every answer a site gives reaches the browser, and nothing a peer sends makes the proxy throw,
// wait for what will not come, or write to the log: fields longer than a parser can hold, interim
// answers around a held-back body, answers that come before an upload's end, HTTP/1.0 browsers,
// fields that a Connection field names, chunk lines with a bare LF. The site here is the upstream
// proxy itself: it answers the CONNECT, then plays the site on the same socket, so that a site
// that resets, stalls or stops reading does so right at the proxy.
#include <thread>

#include "http_peers.hpp"
#include "support/loop.hpp"
#include "common/log.hpp"
#include "proxy/http.hpp"
#include "http/framing.hpp"
#include "support/proc.hpp"

namespace vh::test {
namespace {

const std::string kKey = "6978879695a5b4c3d2e1f00112233445566778800f1e2d3c";

std::string authLine() { return "Proxy-Authorization: Basic " + encodeBase64("qvvantry:" + kKey) + "\r\n"; }

// A site that is the HTTP upstream proxy too: every CONNECT is answered 200, then the site's
// script runs on the same connection.
class SiteAsUpstream : public Site {
 public:
  SiteAsUpstream(asio::io_context& io, Script script) : Site(io, behindConnect(std::move(script))) {}

 private:
  static Script behindConnect(Script script) {
    return [script = std::move(script)](SiteConn& c, SiteLog& log) -> Task<void> {
      auto connect = co_await c.head();
      if (!connect) co_return;
      bool sent = co_await c.send("HTTP/1.1 200 Connection established\r\n\r\n");
      if (sent) co_await script(c, log);
    };
  }
};

// The path of the request line, after the host: which case a script plays.
std::string pathOf(const std::string& head) {
  std::string line = firstLine(head);
  size_t from = line.find(' ') + 1;
  return line.substr(from, line.rfind(' ') - from);
}

// Ends a connection with a reset rather than a close, as a site that goes away hard does.
void resetHard(tcp::socket& s) {
  error_code ignored;
  s.set_option(asio::socket_base::linger(true, 0), ignored);
  s.close(ignored);
}

class HttpAnswers : public ::testing::Test, public ProxyOnThread {
 protected:
  static void SetUpTestSuite() {
    ::setenv("QVVH_ALLOW_LOCAL_UPSTREAM", "1", 1);
    // Every connection the site sees is one that a request opened.
    ::setenv("QVVH_NO_STANDBY", "1", 1);
  }
  static void TearDownTestSuite() { ::unsetenv("QVVH_NO_STANDBY"); }

  // The proxy, with site as its upstream.
  void startWith(const SiteAsUpstream& site) {
    vh::Upstream u;
    u.type = "http";
    u.host = "127.0.0.1";
    u.port = site.port();
    ASSERT_TRUE(u.validate().has_value());
    auto failed = start(kKey, u);
    ASSERT_FALSE(failed) << *failed;
  }

  static std::string request(const std::string& method, const std::string& path, const std::string& fields = "",
                             const std::string& version = "HTTP/1.1") {
    return method + " http://site.test" + path + " " + version + "\r\n" + fields + authLine() + "\r\n";
  }
};

// Beast keeps a field's length in 16 bits and throws past it. A longer field is refused the way a
// head past the limit is (431, before the login as after it; the 502 page in a site's answer), the
// longest it can hold goes through both ways, and none of it writes a line to the log.
TEST_F(HttpAnswers, FieldsLongerThanAParserHolds) {
  const size_t longest = kFieldLineMax - std::string_view("X-Big: ").size();
  // "/answer/N": an answer with an X-Big field of N bytes; anything else: the size of the
  // request's X-Big field.
  SiteAsUpstream site(io, [](SiteConn& c, SiteLog& log) -> Task<void> {
    for (;;) {
      auto h = co_await c.head();
      if (!h) co_return;
      std::string path = pathOf(*h);
      std::string answer;
      if (path.starts_with("/answer/")) {
        answer = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(std::stoul(path.substr(8)), 'b') +
                 "\r\nContent-Length: 2\r\n\r\nok";
      } else {
        std::string body = std::to_string(headerOf(*h, "X-Big").value_or("").size());
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      }
      log.note(path);
      bool sent = co_await c.send(answer);
      if (!sent) co_return;
    }
  });
  startWith(site);
  TempDir dir;
  ASSERT_TRUE(openLogFile(dir / "helper.log"));
  const std::string tooLarge = refusedPage(431, "request head too large");
  struct Case {
    const char* name;
    std::string bytes;  // what the browser sends
    std::string want;   // all the browser gets; empty: a 200 whose body is wantBody
    std::string wantBody = "";
    // A small request logs the connection in first: the first head of a connection is read
    // under the tighter limits of one that has not logged in yet.
    bool loggedInFirst = false;
  } cases[] = {
      {"a field one byte too long, without the login",
       "GET http://site.test/ HTTP/1.1\r\nX-Big: " + std::string(longest + 1, 'b') + "\r\n\r\n", tooLarge},
      {"a field of 70,000 bytes, without the login",
       "GET http://site.test/ HTTP/1.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", tooLarge},
      {"a field of 70,000 bytes, with the login", request("GET", "/", "X-Big: " + std::string(70000, 'b') + "\r\n"),
       tooLarge, "", true},
      {"a name of 70,000 bytes", request("GET", "/", std::string(70000, 'n') + ": 1\r\n"), tooLarge, "", true},
      // Larger than the sockets on the way hold: unread, it would reset the refusal away.
      {"a head of 32 MiB, without the login",
       "GET http://site.test/ HTTP/1.1\r\n" + [] {
         std::string pad;
         for (int i = 0; i < 4096; ++i) pad += "X-Pad: " + std::string(8192, 'p') + "\r\n";
         return pad;
       }() + "\r\n",
       tooLarge},
      {"the longest field a parser holds", request("GET", "/", "X-Big: " + std::string(longest, 'b') + "\r\n"), "",
       std::to_string(longest), true},
      {"a field of 70,000 bytes in the answer", request("GET", "/answer/70000"),
       badAnswerPage("http_response_header_section_size")},
      {"the longest field in the answer", request("GET", "/answer/" + std::to_string(longest)), "", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b(px->port, 5s);
    if (c.loggedInFirst) {
      ASSERT_TRUE(b.send(request("GET", "/")));
      auto first = b.reply();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->body, "0");
    }
    ASSERT_TRUE(b.send(c.bytes));
    if (!c.want.empty()) {
      EXPECT_EQ(b.rest(), c.want);
      continue;
    }
    auto r = b.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.wantBody);
  }
  // A flood of them writes nothing either.
  for (int i = 0; i < 50; ++i) {
    Browser b(px->port, 5s);
    ASSERT_TRUE(b.send(cases[1].bytes));
    EXPECT_EQ(b.rest(), tooLarge);
  }
  closeLogFile();
  EXPECT_EQ(slurp(dir / "helper.log"), "");
}

// A port written with many leading zeros still names a port, but the host part then does not
// fit the Host field the site would get. (A first request logs the connection in: its first head
// is read under tighter limits.)
TEST_F(HttpAnswers, HostPartLongerThanAHostFieldHolds) {
  SiteAsUpstream site(io, [](SiteConn& c, SiteLog& log) -> Task<void> {
    for (;;) {
      auto h = co_await c.head();
      if (!h) co_return;
      log.note(pathOf(*h));
      bool sent = co_await c.send("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      if (!sent) co_return;
    }
  });
  startWith(site);
  Browser b(px->port, 5s);
  ASSERT_TRUE(b.send(request("GET", "/first")));
  auto first = b.reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  ASSERT_TRUE(b.send("GET http://site.test:" + std::string(70000, '0') + "80/ HTTP/1.1\r\n" + authLine() + "\r\n"));
  EXPECT_EQ(b.rest(), refusedPage(400, "bad target"));
  EXPECT_EQ(site.notes(), std::vector<std::string>{"/first"});
}

// A browser that holds its body back behind Expect: 100-continue hears every interim answer as
// it comes; only 100 lets the body go, and a final answer after other interim ones is not held
// back for a body that will never come. An HTTP/1.0 browser gets no interim answer at all.
TEST_F(HttpAnswers, InterimAnswersAroundAHeldBackBody) {
  const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
  const std::string cont = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string processing = "HTTP/1.1 102 Processing\r\n\r\n";
  const std::string refusal = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
  // "/refuse": 103 then 417, and the end. "/hints": 103, 102 and 100, then the body is read and
  // echoed. "/old": 100 and 103 before reading the body, then the echo.
  SiteAsUpstream site(io, [&](SiteConn& c, SiteLog& log) -> Task<void> {
    auto h = co_await c.head();
    if (!h) co_return;
    log.note(*h);
    const std::string path = pathOf(*h);
    std::string before = path == "/refuse" ? hints + refusal : path == "/hints" ? hints + processing + cont : cont + hints;
    // One answer at a time, so that each is read on its own.
    for (size_t at = 0; at < before.size();) {
      size_t end = before.find("\r\n\r\n", at) + 4;
      bool sent = co_await c.send(before.substr(at, end - at));
      if (!sent) co_return;
      co_await sleepFor(50ms);
      at = end;
    }
    if (path == "/refuse") co_return;
    auto body = co_await c.body(*h);
    if (!body) co_return;
    co_await c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body);
    co_await c.waitEnd();
  });
  startWith(site);
  struct Case {
    const char* name;
    std::string path, version;
    std::vector<std::string> interim;  // what the browser reads before it sends its body
    std::string final;                 // then, exactly; empty: a 200 echoing the body
  } cases[] = {
      {"103 then a refusal", "/refuse", "HTTP/1.1", {hints}, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"103 and 102, then the go-ahead", "/hints", "HTTP/1.1", {hints, processing, cont}, ""},
      {"HTTP/1.0: no interim answer", "/old", "HTTP/1.0", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b(px->port, 3s);
    const bool http11 = c.version == "HTTP/1.1";
    // An HTTP/1.0 browser may send it too; the site, asked in HTTP/1.1, must not wait for a
    // go-ahead that the browser never waits for.
    const size_t seen = site.notes().size();
    ASSERT_TRUE(b.send(request("POST", c.path, "Content-Length: 5\r\nExpect: 100-continue\r\n", c.version)));
    ASSERT_TRUE(waitFor([&] { return site.notes().size() > seen; }, 3s));
    EXPECT_EQ(headerOf(site.notes().back(), "Expect"), http11 ? std::optional<std::string>("100-continue") : std::nullopt);
    for (const auto& want : c.interim) {
      auto r = b.reply();
      ASSERT_TRUE(r) << "an interim answer was held back";
      EXPECT_EQ(r->raw, want);
    }
    if (!c.final.empty()) {
      auto r = b.reply();
      ASSERT_TRUE(r) << "the final answer waited for a body that the browser held back";
      EXPECT_EQ(r->raw, c.final);
      EXPECT_TRUE(b.ended());
      continue;
    }
    ASSERT_TRUE(b.send("hello"));
    auto r = b.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
  }
}

// A site that answers an upload before it has all of it: the browser gets that answer, whether
// the site then closes, resets, or just stops reading; the rest of the upload is read and dropped
// (also while a large answer goes out, for a browser that reads only once its upload is sent) and
// the connection closed. The error page for a site that breaks off into garbage gets out the same
// way. Only a site that went away without a word leaves the browser without an answer.
TEST_F(HttpAnswers, EarlyAnswerToAnUploadReachesTheBrowser) {
  const std::string tooLarge = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\n\r\ntoo large";
  const std::string bigBody = pattern(1 << 20, 7);
  const std::string bigHead = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: " + std::to_string(bigBody.size());
  SiteAsUpstream site(io, [&](SiteConn& c, SiteLog& log) -> Task<void> {
    auto h = co_await c.head();
    if (!h) co_return;
    const std::string path = pathOf(*h);
    log.note(path);
    if (path == "/silent") co_return;
    // The proxy's writes fill the window meanwhile and wait there.
    if (path == "/late-stall") co_await sleepFor(300ms);
    if (path == "/later" || path == "/garbage") {
      // Part of the body first.
      while (c.pending().size() < (256u << 10)) {
        bool more = co_await c.fill();
        if (!more) co_return;
      }
    }
    const std::string answer =
        path == "/garbage" ? "garbage\r\n\r\n" : path == "/big-stall" ? bigHead + "\r\n\r\n" + bigBody : tooLarge;
    bool sent = co_await c.send(answer);
    if (!sent) co_return;
    if (path.ends_with("stall") || path == "/garbage") {
      // Reads nothing more: the proxy's writes fill the window and stay there.
      co_await sleepFor(8s);
      co_return;
    }
    if (path == "/later") resetHard(c.socket());
    // "/close": closed with the upload unread, which resets the connection too.
  });
  startWith(site);
  const std::string answer = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large";
  const std::string bigAnswer = bigHead + "\r\nConnection: close\r\n\r\n" + bigBody;
  struct Case {
    const char* name;
    std::string path;
    std::string want;          // everything the browser gets
    bool writesFirst = false;  // the browser sends its whole upload before it reads a byte
  } cases[] = {
      {"answered at once, then closed", "/close", answer},
      {"answered, then no more read", "/stall", answer},
      {"nothing read, answered once the window is full", "/late-stall", answer},
      {"answered after part of it, then reset", "/later", answer},
      {"garbage after part of it", "/garbage", badAnswerPage("http_protocol_error")},
      {"closed without an answer", "/silent", ""},
      {"answered, to a browser that reads after its upload", "/stall", answer, true},
      {"a large answer, to a browser that reads after its upload", "/big-stall", bigAnswer, true},
      {"garbage after part of it, to a browser that reads after its upload", "/garbage",
       badAnswerPage("http_protocol_error"), true},
  };
  // More than the sockets on the way hold, so that none of it ends in a buffer unread.
  const std::string upload(64u << 20, 'u');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b(px->port, 5s);
    ASSERT_TRUE(b.send(request("POST", c.path, "Content-Length: " + std::to_string(upload.size()) + "\r\n")));
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    if (c.writesFirst) {
      // A reset would cut the upload short, and take the answer with it.
      EXPECT_TRUE(b.send(upload)) << "the proxy reset the connection under the upload";
      got = b.rest();
    } else {
      // The body goes from a thread of its own, as far as the proxy takes it.
      std::thread sender([&] { b.send(upload); });
      got = b.rest();
      b.hangUp();  // the sender stops, whatever the proxy did
      sender.join();
    }
    EXPECT_TRUE(got == c.want) << got.size() << " bytes: " << got.substr(0, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "the answer waited for the upload";
  }
}

// An HTTP/1.0 browser: no protocol switch is asked for it, and a body whose length the site did
// not say comes without chunk framing, byte for byte, ended by the close.
TEST_F(HttpAnswers, Http10BrowserGetsWhatHttp10Reads) {
  SiteAsUpstream site(io, [](SiteConn& c, SiteLog& log) -> Task<void> {
    auto h = co_await c.head();
    if (!h) co_return;
    log.note(*h);
    const std::string path = pathOf(*h);
    std::string answer;
    if (path == "/chunked")
      answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n";
    else if (path == "/gzip")
      answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nzz\r\n0\r\n\r\n";
    else
      answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nframe";
    co_await c.send(answer);
    co_await c.waitEnd();
  });
  startWith(site);
  struct Case {
    const char* name;
    std::string path, fields;
    std::string want;  // all the browser gets
  } cases[] = {
      {"chunked answer", "/chunked", "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nhello, world"},
      {"a coding it cannot undo", "/gzip", "", badAnswerPage("http_response_transfer_coding")},
      {"an upgrade asked for, switched by the site", "/upgrade", "Upgrade: websocket\r\nConnection: Upgrade\r\n",
       badAnswerPage("http_protocol_error")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b(px->port, 5s);
    ASSERT_TRUE(b.send(request("GET", c.path, c.fields, "HTTP/1.0")));
    EXPECT_EQ(b.rest(), c.want);
    auto notes = site.notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(headerOf(notes.back(), "Upgrade"), std::nullopt) << "the site was asked to switch";
    EXPECT_EQ(headerOf(notes.back(), "Connection"), "close");
  }
}

// Fields that a Connection field names are for one hop: they go neither to the site nor to the
// browser, however the list is spelt, over as many Connection lines as there are. Framing and Host
// stay, whatever Connection names, and so do an upgrade's own two. A list that is no list of
// names is refused in either direction, so nothing it might name goes on.
TEST_F(HttpAnswers, ConnectionNamedFieldsStayOnTheirHop) {
  struct Spelling {
    const char* name;
    std::vector<std::string> lines;  // the Connection lines
    bool wellFormed = true;
    bool chunked = false;  // the messages that carry it are chunked
  } spellings[] = {
      {"one line", {"keep-alive, X-Hop"}},
      {"in another case", {"x-hop"}},
      {"empty elements around it", {", x-hop ,"}},
      {"tabs and empty elements", {"\t,,X-HOP\t"}},
      {"on a second line", {"keep-alive", "X-Hop"}},
      {"framing and Host named too", {"X-Hop, Content-Length, Host, Transfer-Encoding"}},
      {"framing named, chunked", {"Transfer-Encoding, X-Hop"}, true, true},
      {"an element with a parameter", {"X-A;x=1, X-Hop"}, false},
      {"two names without a comma", {"X-A X-B, X-Hop"}, false},
      {"a quoted name", {"\"X-A\", X-Hop"}, false},
  };
  auto fieldsOf = [](const Spelling& sp) {
    std::string f;
    for (const auto& l : sp.lines) f += "Connection: " + l + "\r\n";
    return f + "X-Hop: 1\r\nX-End: 2\r\n";
  };
  // "/ask/N": the request carried spelling N, the answer is plain; "/answer/N": the answer
  // carries it.
  SiteAsUpstream site(io, [&](SiteConn& c, SiteLog& log) -> Task<void> {
    for (;;) {
      auto h = co_await c.head();
      if (!h) co_return;
      auto body = co_await c.body(*h);
      if (!body) co_return;
      log.note(*h);
      const std::string path = pathOf(*h);
      std::string answer;
      if (path == "/upgrade") {
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      } else if (path.starts_with("/answer/")) {
        const auto& sp = spellings[std::stoul(path.substr(8))];
        answer = "HTTP/1.1 200 OK\r\n" + fieldsOf(sp) +
                 (sp.chunked ? "Transfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" : "Content-Length: 2\r\n\r\nok");
      } else {
        answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      }
      bool sent = co_await c.send(answer);
      if (!sent) co_return;
    }
  });
  startWith(site);
  for (size_t i = 0; i < std::size(spellings); ++i) {
    const auto& sp = spellings[i];
    SCOPED_TRACE(sp.name);
    const std::string framing = sp.chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: 3\r\n";
    const std::string body = sp.chunked ? "3\r\nabc\r\n0\r\n\r\n" : "abc";
    const std::string ask = "/ask/" + std::to_string(i);
    {
      const size_t seen = site.notes().size();
      Browser b(px->port, 5s);
      ASSERT_TRUE(b.send(request("POST", ask, fieldsOf(sp) + framing) + body));
      if (!sp.wellFormed) {
        EXPECT_EQ(b.rest(), refusedPage(400, "bad request"));
        EXPECT_EQ(site.notes().size(), seen);
      } else {
        auto r = b.reply();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->raw, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        auto notes = site.notes();
        ASSERT_EQ(notes.size(), seen + 1);
        EXPECT_EQ(notes.back(), "POST " + ask + " HTTP/1.1\r\nHost: site.test\r\nX-End: 2\r\n" + framing + "\r\n");
      }
    }
    Browser b(px->port, 5s);
    ASSERT_TRUE(b.send(request("GET", "/answer/" + std::to_string(i))));
    if (!sp.wellFormed) {
      EXPECT_EQ(b.rest(), badAnswerPage("http_protocol_error"));
      continue;
    }
    auto r = b.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->head, "HTTP/1.1 200 OK\r\nX-End: 2\r\n" +
                           std::string(sp.chunked ? "Transfer-Encoding: chunked" : "Content-Length: 2") + "\r\n\r\n");
    EXPECT_EQ(r->body, "ok");
  }

  // An upgrade: Connection and Upgrade go on, the field they name with them does not.
  Browser b(px->port, 5s);
  ASSERT_TRUE(b.send(request("GET", "/upgrade", "Upgrade: websocket\r\nConnection: Upgrade, X-Hop\r\nX-Hop: 1\r\n")));
  auto up = b.reply();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 101);
  auto notes = site.notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back(),
            "GET /upgrade HTTP/1.1\r\nHost: site.test\r\nUpgrade: websocket\r\nConnection: Upgrade, X-Hop\r\n\r\n");
}

// "close" on any Connection line ends the exchange's connection, whichever side says it.
TEST_F(HttpAnswers, CloseOnAnyConnectionLine) {
  // "/close-answer": the answer says close on its second Connection line.
  SiteAsUpstream site(io, [](SiteConn& c, SiteLog& log) -> Task<void> {
    for (;;) {
      auto h = co_await c.head();
      if (!h) co_return;
      log.note(*h);
      const bool closes = pathOf(*h) == "/close-answer";
      bool sent = co_await c.send("HTTP/1.1 200 OK\r\n" + std::string(closes ? "Connection: X-B\r\nConnection: close\r\n" : "") +
                                  "Content-Length: 2\r\n\r\nok");
      if (!sent) co_return;
    }
  });
  startWith(site);
  struct Case {
    const char* name;
    std::string path, fields;
    bool siteToldClose;  // the site was asked to close
  } cases[] = {
      {"the browser's second line", "/a", "Connection: X-A\r\nConnection: close\r\n", true},
      {"the browser's second line, after keep-alive", "/b", "Connection: keep-alive\r\nConnection: close\r\n", true},
      {"the site's second line", "/close-answer", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b(px->port, 5s);
    ASSERT_TRUE(b.send(request("GET", c.path, c.fields)));
    auto r = b.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    EXPECT_TRUE(b.ended());
    auto notes = site.notes();
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(headerOf(notes.back(), "Connection"), c.siteToldClose ? std::optional<std::string>("close") : std::nullopt);
  }
}

// A site that floods interim answers at a browser that does not read them is cut at the
// exchange's limit, as a site that sends nothing is.
TEST_F(HttpAnswers, InterimFloodAtABrowserThatDoesNotRead) {
  SiteAsUpstream site(io, [](SiteConn& c, SiteLog& log) -> Task<void> {
    auto h = co_await c.head();
    if (!h) co_return;
    // Large ones, so that the sockets on the way are full long before the limit.
    std::string batch;
    for (int i = 0; i < 16; ++i) batch += "HTTP/1.1 102 Processing\r\nX-Pad: " + std::string(16 << 10, 'p') + "\r\n\r\n";
    // Until the proxy stops taking them; at most 256 MiB.
    for (int i = 0; i < 1024; ++i) {
      bool sent = co_await c.send(batch);
      if (!sent) {
        log.note("cut");
        co_return;
      }
    }
  });
  startWith(site);
  callOn(io, [&] { px->httpExchangeLimit = std::chrono::milliseconds(500); });
  Browser b(px->port, 5s);
  ASSERT_TRUE(b.send(request("GET", "/")));
  // The browser reads nothing meanwhile.
  EXPECT_TRUE(waitFor([&] { return site.finished() == 1; }, 8s)) << "the flood outlived the exchange's limit";
  EXPECT_EQ(site.notes(), std::vector<std::string>{"cut"});
}

// A chunk-size, chunk end or trailer line ended by a bare LF is refused at once, whichever side
// sends it: nothing waits for a CR that will not come.
TEST_F(HttpAnswers, BareLineFeedInChunkFramingIsAFaultAtOnce) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // "/with-head": head and body in one write; "/after-head": the body a moment later. Either way
  // the site keeps the connection open.
  SiteAsUpstream site(io, [&](SiteConn& c, SiteLog& log) -> Task<void> {
    auto h = co_await c.head();
    if (!h) co_return;
    log.note(*h);
    const std::string path = pathOf(*h);
    if (path == "/upload") {
      co_await c.waitEnd();
      co_return;
    }
    std::string body = path.ends_with("/trailer") ? "2\r\nok\r\n0\r\nX-T: 1\n\r\n" : "2\nok\n0\n\n";
    if (path.starts_with("/with-head")) {
      co_await c.send(head + body);
    } else {
      co_await c.send(head);
      co_await sleepFor(100ms);
      co_await c.send(body);
    }
    co_await c.waitEnd();
  });
  startWith(site);
  struct Case {
    const char* name;
    std::string bytes;  // from the browser
    std::string want;   // all it gets
  } cases[] = {
      {"answer with the head", request("GET", "/with-head"), badAnswerPage("http_response_transfer_coding")},
      {"answer, a bare LF in the trailers", request("GET", "/with-head/trailer"),
       badAnswerPage("http_response_transfer_coding")},
      {"answer after the head: the head went, the connection ends", request("GET", "/after-head"), head},
      {"upload", request("POST", "/upload", "Transfer-Encoding: chunked\r\n") + "2\nok\n0\n\n",
       refusedPage(400, "bad request")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b(px->port, 5s);
    ASSERT_TRUE(b.send(c.bytes));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(b.rest(), c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
}

}  // namespace
}  // namespace vh::test
