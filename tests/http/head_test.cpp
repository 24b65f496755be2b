// The same head bytes through every reader of HTTP/1.1 heads: where one reads them and another
// refuses them, the difference must be the one each reader is meant to have, never an accident
// of a copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/replyhead.hpp"
#include "support/loop.hpp"

namespace vh::test {
namespace {

enum class Reader { browser, site, control, connectReply };
constexpr Reader kReaders[] = {Reader::browser, Reader::site, Reader::control, Reader::connectReply};

const char* nameOf(Reader r) {
  switch (r) {
    case Reader::browser: return "proxy port, a browser's request";
    case Reader::site: return "proxy port, a site's answer";
    case Reader::control: return "control port, a request";
    case Reader::connectReply: return "the upstream's reply to CONNECT";
  }
  return "?";
}

bool readsRequests(Reader r) { return r == Reader::browser || r == Reader::control; }

// What a reader made of one head: whether it took it, the X field's value, and what stayed in the
// read-ahead behind it.
struct Outcome {
  bool ok = false;
  std::string x;
  std::string after;
};

template <bool isRequest>
Task<Outcome> readWithPeer(ConnPtr c, ByteFaults faults, uint64_t limit) {
  HttpPeer peer(c);
  peer.faults = faults;
  peer.keepsHead = faults == ByteFaults::atOnce;
  BodyParser<isRequest> p;
  p.header_limit(static_cast<uint32_t>(limit));
  p.body_limit(boost::none);
  p.eager(false);
  auto ec = co_await readHead(peer, p);
  Outcome o;
  if (ec) co_return o;
  o.ok = true;
  o.x = std::string(p.get()["X"]);
  co_return o;
}

Task<Outcome> readReply(ConnPtr c) {
  auto head = co_await readReplyHead(*c, kConnectReplyHeadLimit);
  Outcome o;
  if (!head) co_return o;
  o.ok = true;
  auto xs = head->values("X");
  if (!xs.empty()) o.x = xs.front();
  o.after = std::string(c->readAhead());
  co_return o;
}

// Not a coroutine: each reader's own is awaited by the caller.
Task<Outcome> readWith(Reader r, ConnPtr c) {
  switch (r) {
    case Reader::browser: return readWithPeer<true>(c, ByteFaults::atOnce, kProxyHeadLimit);
    case Reader::site: return readWithPeer<false>(c, ByteFaults::atOnce, kProxyHeadLimit);
    case Reader::control: return readWithPeer<true>(c, ByteFaults::onceParsed, kControlHeadLimit);
    case Reader::connectReply: break;
  }
  return readReply(std::move(c));
}

// One field section and what each reader must make of it.
struct Case {
  const char* name;
  std::string fields;  // between the start line and the empty line
  bool proxyTakes;     // the proxy port, both ways
  bool controlTakes;
  bool replyTakes;
  const char* replyX = "1";  // X as the CONNECT reply reader reads it, when it takes the head
};

TEST(HeadReaders, SameBytesEachReadersRules) {
  const std::string part(20 * 1024, 'b');
  const std::string big = "A: " + part + "\r\nB: " + part + "\r\nC: " + part + "\r\nD: " + part + "\r\n";
  const Case cases[] = {
      {"plain", "X: 1\r\n", true, true, true},
      {"value trimmed", "X: \t 1 \t\r\n", true, true, true},
      // A folded line is one field to a reader that unfolds and two to one that does not: where
      // the head is passed on, it is refused; the CONNECT reply is judged here and nowhere else.
      {"folded line", "X: 1\r\n  more\r\n", false, false, true, "1 more"},
      {"folded by a tab", "X: 1\r\n\tmore\r\n", false, false, true, "1 more"},
      {"line ended by LF alone", "X: 1\nY: 2\r\n", false, false, true},
      {"CR alone inside a value", "X: 1\rY: 2\r\n", false, false, false},
      {"NUL in a value", std::string("X: 1\0a\r\n", 8), false, false, false},
      {"DEL in a value", "X: 1\x7f\r\n", false, false, false},
      {"bytes past ASCII in a value", "Y: caf\xc3\xa9\r\nX: 1\r\n", true, true, true},
      {"blank before the colon", "X : 1\r\n", false, false, false},
      {"no colon", "X 1\r\n", false, false, false},
      {"empty name", ": 1\r\nX: 1\r\n", false, false, false},
      {"fold before any field", " X: 1\r\nX: 1\r\n", false, false, false},
      // Over every limit but the proxy port's: the control port and the CONNECT reply hold little.
      {"head of 80 KiB", "X: 1\r\n" + big, true, false, false},
  };
  for (const auto& k : cases) {
    for (Reader r : kReaders) {
      SCOPED_TRACE(std::string(k.name) + " / " + nameOf(r));
      const std::string start = readsRequests(r) ? "GET / HTTP/1.1\r\nHost: a\r\n" : "HTTP/1.1 200 OK\r\n";
      Loop loop;
      loop.run([&]() -> Task<void> {
        auto [a, b] = co_await tcpPair();
        co_await writeStr(b, start + k.fields + "\r\nBEHIND");
        b.shutdown(tcp::socket::shutdown_send);
        auto o = co_await readWith(r, Conn::plain(std::move(a)));
        const bool takes =
            r == Reader::connectReply ? k.replyTakes : r == Reader::control ? k.controlTakes : k.proxyTakes;
        EXPECT_EQ(o.ok, takes);
        if (!o.ok || !takes) co_return;
        EXPECT_EQ(o.x, r == Reader::connectReply ? k.replyX : "1");
        // The reply reader leaves what follows the head to the tunnel.
        if (r == Reader::connectReply) {
          EXPECT_EQ(o.after, "BEHIND");
        }
      }());
    }
  }
}

}  // namespace
}  // namespace vh::test
