// The tunnel kept for a browser's next plain request to the same site, through each kind of
// upstream: what the site leaves on it while it sits idle (an answer nobody asked for, a 408 and
// its close, a body behind its answer to HEAD, a bare close) never becomes the answer to the
// next request, which goes on a new tunnel instead; a tunnel the site left quiet is reused.
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "http_peers.hpp"
#include "support/loop.hpp"
#include "support/peers.hpp"

namespace vh::test {
namespace {

const Login kUpLogin{"kept", "kept-pass-7"};
const std::string kKey = "88796a5b4c3d2e1f00112233445566778800f1e2d3c4b5a6";
// What a site leaves behind crosses the upstream (one or two relays on loopback) in far less.
constexpr auto kSettle = 200ms;

std::string authLine() { return "Proxy-Authorization: Basic " + encodeBase64("qvvantry:" + kKey) + "\r\n"; }

std::string okWith(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kHeadAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";

// What the site does on a connection once it has answered /a.
struct AfterFirst {
  std::string answer;  // its answer to /a
  std::string stray;   // sent behind that answer, unasked
  bool sameWrite = false;  // the stray bytes leave with the answer, else a moment later
  bool thenClose = false;
};

// Answers /a as told and every other request with its own request line; notes each request line,
// and "stray" once the stray bytes are out.
Site::Script playing(AfterFirst what) {
  return [what](SiteConn& c, SiteLog& log) -> Task<void> {
    for (;;) {
      auto h = co_await c.head();
      if (!h) co_return;
      auto b = co_await c.body(*h);
      if (!b) co_return;
      const std::string line = firstLine(*h);
      log.note(line);
      if (line.find(" /a ") == std::string::npos) {
        bool sent = co_await c.send(okWith(line));
        if (!sent) co_return;
        continue;
      }
      std::string out = what.answer;
      if (what.sameWrite) out += what.stray;
      bool sent = co_await c.send(std::move(out));
      if (!sent) co_return;
      if (!what.sameWrite && !what.stray.empty()) {
        co_await sleepFor(50ms);
        sent = co_await c.send(what.stray);
        if (!sent) co_return;
      }
      log.note("stray");
      if (what.thenClose) co_return;
    }
  };
}

class KeptTunnel : public ThroughRealUpstream {
 protected:
  KeptTunnel() : ThroughRealUpstream(kUpLogin, kKey) {}
  static void SetUpTestSuite() {
    ThroughRealUpstream::SetUpTestSuite();
    // Every connection the site sees is one that a request opened.
    ::setenv("QVVH_NO_STANDBY", "1", 1);
  }
  static void TearDownTestSuite() { ::unsetenv("QVVH_NO_STANDBY"); }

  // One browser connection: `first` /a, what the site does meanwhile, then `second` (method,
  // path and body: "POST /b data") and a GET for /c, each of which must get the site's own answer.
  void play(const std::string& first, const AfterFirst& what, const std::string& second, int tunnels) {
    Site site(io, playing(what));
    const std::string url = "http://" + site.hostPort();
    Browser b(px->port);
    ASSERT_TRUE(b.send(first + " " + url + "/a HTTP/1.1\r\n" + authLine() + "\r\n"));
    auto a = b.reply(first == "HEAD");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->raw, first == "HEAD" ? kHeadAnswer : okWith("A"));
    // The browser sends nothing while the site leaves what it leaves.
    ASSERT_TRUE(waitFor(
        [&] {
          auto n = site.notes();
          return std::find(n.begin(), n.end(), "stray") != n.end();
        },
        5s));
    std::this_thread::sleep_for(kSettle);

    const size_t sp = second.find(' '), sp2 = second.find(' ', sp + 1);
    const std::string method = second.substr(0, sp);
    const std::string path = second.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
    const std::string body = sp2 == std::string::npos ? "" : second.substr(sp2 + 1);
    const std::string framing = body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    ASSERT_TRUE(b.send(method + " " + url + path + " HTTP/1.1\r\n" + framing + authLine() + "\r\n" + body));
    auto r = b.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->raw, okWith(method + " " + path + " HTTP/1.1"));
    EXPECT_EQ(site.accepted(), tunnels);
    // Nothing the site left behind reaches the browser later either: the stream stays in step.
    ASSERT_TRUE(b.send("GET " + url + "/c HTTP/1.1\r\n" + authLine() + "\r\n"));
    auto next = b.reply();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->raw, okWith("GET /c HTTP/1.1"));
    EXPECT_EQ(site.accepted(), tunnels);
  }
};

TEST_P(KeptTunnel, WhatTheSiteLeavesIsNoAnswer) {
  const std::string kEvil = okWith("EVIL!");
  struct Case {
    const char* name;
    std::string first;  // method of the request for /a
    AfterFirst site;
    std::string second;  // method, path and body of the next request ("POST /b data")
    int tunnels;         // connections the site sees in all
  } cases[] = {
      {"a second answer, unasked, with the first", "GET", {okWith("A"), kEvil, true}, "GET /b", 2},
      {"a second answer, unasked, a moment later", "GET", {okWith("A"), kEvil}, "GET /b", 2},
      {"408 and close while idle", "GET",
       {okWith("A"), "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false, true},
       "GET /b", 2},
      {"a body behind the answer to HEAD", "HEAD", {kHeadAnswer + "hello", "", true}, "GET /b", 2},
      {"a body behind the answer to HEAD, a moment later", "HEAD", {kHeadAnswer, "hello"}, "GET /b", 2},
      // Not even a request that could not be sent again meets the closed tunnel.
      {"closed while idle, then a request with a body", "GET", {okWith("A"), "", false, true}, "POST /b data", 2},
      {"closed while idle, then PATCH", "GET", {okWith("A"), "", false, true}, "PATCH /b", 2},
      {"nothing left behind: the tunnel is reused", "GET", {okWith("A")}, "GET /b", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // stunnel keeps its TLS side open once the proxy behind it has closed (its socket there sits
    // in CLOSE-WAIT): an end without a word never reaches us through it.
    if (GetParam() == "https" && c.site.thenClose && c.site.stray.empty()) continue;
    play(c.first, c.site, c.second, c.tunnels);
  }
}

INSTANTIATE_TEST_SUITE_P(Upstreams, KeptTunnel, ::testing::Values("socks5", "http", "https"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vh::test
