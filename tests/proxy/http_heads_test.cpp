// Heads go on as soon as they are read and checked: a site that holds back its body after its
// head (an event stream, a long poll) and a browser that holds back its upload after its request
// head, through each kind of upstream. Every hold is ended by the test, or by a bound of its own.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>

#include "http_peers.hpp"
#include "support/loop.hpp"
#include "proxy/http.hpp"
#include "support/peers.hpp"

namespace vh::test {
namespace {

const Login kUpLogin{"heads", "heads-pass-5"};
const std::string kKey = "5a69788796a5b4c3d2e1f001122334450f1e2d3c4b5a6978";

std::string authLine() { return "Proxy-Authorization: Basic " + encodeBase64("qvvantry:" + kKey) + "\r\n"; }

// Opened by the test's thread; a script waiting on it gives up after its bound.
struct Gate {
  std::atomic<bool> open{false};
  Task<bool> wait(std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!open.load()) {
      if (std::chrono::steady_clock::now() >= end) co_return false;
      co_await sleepFor(5ms);
    }
    co_return true;
  }
};

// Answers each request with head, then (once the gate opens) rest, then closes when asked to.
Site::Script holdingBack(std::string head, std::string rest, bool thenClose, std::shared_ptr<Gate> gate) {
  return [=](SiteConn& c, SiteLog& log) -> Task<void> {
    for (;;) {
      auto h = co_await c.head();
      if (!h) co_return;
      auto b = co_await c.body(*h);
      if (!b) co_return;
      log.note(firstLine(*h));
      bool sent = co_await c.send(head);
      if (!sent) co_return;
      bool opened = co_await gate->wait();
      if (!opened) co_return;
      if (!rest.empty()) {
        sent = co_await c.send(rest);
        if (!sent) co_return;
      }
      if (thenClose) co_return;
    }
  };
}

class HeadsAtOnce : public ThroughRealUpstream {
 protected:
  HeadsAtOnce() : ThroughRealUpstream(kUpLogin, kKey) {}

  std::string get(const Site& site, const std::string& path) {
    return "GET http://" + site.hostPort() + path + " HTTP/1.1\r\n" + authLine() + "\r\n";
  }
};

// The browser reads the head while the site still holds its body back, on every framing; once
// the body comes it follows the head unchanged, and a kept connection stays in step.
TEST_P(HeadsAtOnce, ResponseHeadGoesBeforeTheBody) {
  struct Case {
    const char* name;
    std::string head;  // as the site sends it
    std::string seen;  // the head as the browser gets it
    std::string rest;  // the body the site sends once the test lets it
    bool thenClose;
  } cases[] = {
      {"chunked event stream", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n",
       "d\r\ndata: first\n\n\r\n0\r\n\r\n", false},
      {"with a length", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n",
       "data: first\n\n", false},
      {"closed at the end", "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n", "data: first\n\n", true},
      {"long poll answered with a length", "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Length: 2\r\n\r\n", "{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    Site site(io, holdingBack(c.head, c.rest, c.thenClose, gate));
    Browser b(px->port, 5s);
    ASSERT_TRUE(b.send(get(site, "/events")));
    EXPECT_EQ(b.read(c.seen.size()), c.seen) << "the head waited for the body";
    gate->open = true;
    if (c.thenClose) {
      EXPECT_EQ(b.rest(), c.rest);
      continue;
    }
    EXPECT_EQ(b.read(c.rest.size()), c.rest);
    // The same connection and tunnel carry the next exchange.
    ASSERT_TRUE(b.send(get(site, "/next")));
    auto next = b.reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->raw, c.seen + c.rest);
    EXPECT_EQ(site.accepted(), 1);
  }
}

// A head and then nothing reaches the browser at once, and the exchange limit still ends it; a
// head and then the end of the stream ends the browser's connection after the head; a head whose
// framing is refused never reaches the browser, which gets the error page while the site holds.
TEST_P(HeadsAtOnce, HeadThenSilenceCloseOrRefusal) {
  callOn(io, [&] { px->httpExchangeLimit = std::chrono::milliseconds(1500); });
  struct Case {
    const char* name;
    std::string head;
    bool thenClose;  // once the browser has the head, the site ends the connection without a body
    bool refused;    // the browser gets the error page alone
    const char* why = "";  // the page's error type
  } cases[] = {
      {"head then nothing", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false, false},
      {"chunked head then nothing", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false},
      {"head then close", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, false},
      {"chunked head then close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, false},
      {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 47\r\n\r\n", false, true,
       "http_protocol_error"},
      {"length and transfer coding", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, true, "http_response_transfer_coding"},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 5\r\n\r\n", false, true,
       "http_protocol_error"},
      {"transfer coding in HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, true,
       "http_protocol_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<Gate>();
    Site site(io, holdingBack(c.head, "", c.thenClose, gate));
    Browser b(px->port, 5s);
    ASSERT_TRUE(b.send(get(site, "/held")));
    if (c.refused) {
      // While the site still holds: nothing of its head, only the page.
      EXPECT_EQ(b.rest(), badAnswerPage(c.why));
    } else {
      EXPECT_EQ(b.read(c.head.size()), c.head) << "the head waited for the body";
      if (c.thenClose) gate->open = true;
      // Then the end: the site's close, or the exchange limit.
      EXPECT_EQ(b.rest(), "");
    }
    EXPECT_TRUE(b.ended());
    gate->open = true;  // the site's script ends now
  }
}

// The site reads the request head while the browser still holds its body back: a body with a
// length, a chunked one, and one behind Expect: 100-continue, where the browser waits for the
// site's word before it sends anything; a site that refuses the upload at once is heard at once.
TEST_P(HeadsAtOnce, RequestHeadGoesBeforeALateBody) {
  struct Case {
    const char* name;
    std::string path;
    std::string framing;  // header lines
    std::string body;     // sent once the site has the head (and, asked for, has said go on)
    std::string siteGot;  // the body as the site reads it; empty: the site refuses it unread
    bool expectContinue;
  } cases[] = {
      {"with a length", "/upload", "Content-Length: 10\r\n", "0123456789", "0123456789", false},
      {"chunked", "/upload", "Transfer-Encoding: chunked\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world", false},
      {"behind 100-continue", "/upload", "Content-Length: 10\r\nExpect: 100-continue\r\n", "0123456789",
       "0123456789", true},
      {"chunked behind 100-continue", "/upload", "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n",
       "5\r\nhello\r\n0\r\n\r\n", "hello", true},
      {"behind 100-continue, refused", "/refuse", "Content-Length: 10\r\nExpect: 100-continue\r\n", "", "", true},
  };
  const std::string refusal = "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n";
  Site site(io, [refusal](SiteConn& c, SiteLog& log) -> Task<void> {
    for (;;) {
      auto h = co_await c.head();
      if (!h) co_return;
      log.note(firstLine(*h));
      if (headerOf(*h, "Expect")) {
        const bool refuse = firstLine(*h).find("/refuse") != std::string::npos;
        // A named string: GCC 12 frees a temporary of a conditional under co_await twice.
        std::string word = refuse ? refusal : std::string("HTTP/1.1 100 Continue\r\n\r\n");
        bool sent = co_await c.send(std::move(word));
        if (!sent || refuse) co_return;
      }
      auto b = co_await c.body(*h);
      if (!b) co_return;
      log.note(*b);
      bool sent = co_await c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b->size()) + "\r\n\r\n" + *b);
      if (!sent) co_return;
    }
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b(px->port, 5s);
    const size_t before = site.notes().size();
    ASSERT_TRUE(b.send("POST http://" + site.hostPort() + c.path + " HTTP/1.1\r\n" + c.framing + authLine() + "\r\n"));
    const bool headArrived = waitFor([&] { return site.notes().size() == before + 1; }, 5s);
    EXPECT_TRUE(headArrived) << "the request head waited for its body";
    auto notes = site.notes();
    if (headArrived) {
      EXPECT_EQ(notes.back(), "POST " + c.path + " HTTP/1.1");
    }
    if (c.siteGot.empty()) {
      // The refusal, marked to close: the body the browser held back is never read as a request.
      auto r = b.reply();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->raw, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(b.rest(), "");
      continue;
    }
    if (c.expectContinue) {
      auto interim = b.reply();
      ASSERT_TRUE(interim) << "the site's go-ahead did not come before the body";
      EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    ASSERT_TRUE(b.send(c.body));
    auto r = b.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.siteGot);
    notes = site.notes();
    ASSERT_EQ(notes.size(), before + 2);
    EXPECT_EQ(notes.back(), c.siteGot);
  }
}

INSTANTIATE_TEST_SUITE_P(Upstreams, HeadsAtOnce, ::testing::Values("socks5", "http", "https"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vh::test
