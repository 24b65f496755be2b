// Any bytes a site answers a plain request with, and what the browser gets for them. The browser
// must read exactly one final answer (interim ones before it) with nothing after it, framed so that
// the body it reads is the site's body: the same status, the same bytes, or a prefix of them when
// the site broke off; an answer the proxy cannot read becomes its 502.
// Input: one byte choosing the browser's request, then the site's bytes.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "rig.hpp"

namespace {

using namespace vhfuzz;

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

const std::string kAuth = "Proxy-Authorization: Basic dTpw\r\n";
struct Ask {
  std::string bytes;
  bool head;
  std::string held = "";  // a body held back until the browser reads a 100 Continue
};
const Ask kAsks[] = {
    {"GET http://site.test/a HTTP/1.1\r\nHost: site.test\r\n" + kAuth + "\r\n", false},
    {"HEAD http://site.test/a HTTP/1.1\r\nHost: site.test\r\n" + kAuth + "\r\n", true},
    {"GET http://site.test/a HTTP/1.0\r\n" + kAuth + "\r\n", false},
    {"POST http://site.test:8080/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n" + kAuth + "\r\nhello", false},
    {"GET http://site.test/a HTTP/1.1\r\nConnection: close\r\n" + kAuth + "\r\n", false},
    {"POST http://site.test/a HTTP/1.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n" + kAuth + "\r\n", false,
     "hello"},
};

std::string script;  // the site's bytes for the current input

// Waits for the request head, answers with the script, ends its sending side, and drains.
Task<void> site(std::shared_ptr<tcp::socket> s, std::string early) {
  std::string got = std::move(early);
  char tmp[16384];
  while (got.find("\r\n\r\n") == std::string::npos) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(tmp), tuple);
    if (ec) co_return;
    got.append(tmp, n);
  }
  auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(script), tuple);
  error_code ignored;
  s->shutdown(tcp::socket::shutdown_send, ignored);
  if (wec) co_return;
  for (;;) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(tmp), tuple);
    if (ec) co_return;
  }
}

// One answer as a client reads it: interim answers skipped, then the final one.
struct Reading {
  bool parsed = false;    // the final head was read
  bool complete = false;  // and its body ended as its framing says
  bool byClose = false;   // its framing is the end of the stream, which cannot tell a cut body
  bool bad = false;       // bytes that are not HTTP where an answer should be, or in its body
  unsigned status = 0;
  std::string body;
  size_t used = 0;  // bytes taken, interim answers included
  size_t finalAt = 0;  // where the final answer begins, after the interim ones
};

Reading readAnswer(std::string_view in, bool head, bool atEnd) {
  Reading r;
  for (;;) {
    r.finalAt = r.used;
    http::response_parser<http::string_body> p;
    p.skip(head);
    error_code ec;
    size_t n = parseFront(p, in.substr(r.used), ec, 1 << 21);
    const bool broken = ec && ec != http::error::need_more;
    if (broken && !(p.is_header_done() && p.get().result_int() / 100 != 1)) {
      r.bad = true;
      return r;
    }
    if (!p.is_header_done()) return r;
    auto status = p.get().result_int();
    // Framing that breaks after a final head: the head and the body before the break were given,
    // and may have gone on before the break was seen.
    if (broken) {
      r.bad = true;
      r.parsed = true;
      r.status = status;
      r.body = p.get().body();
      r.used += n;
      return r;
    }
    if (status / 100 == 1 && status != 101) {
      r.used += n;
      continue;
    }
    r.used += n;
    if (!p.is_done() && atEnd && p.need_eof()) {
      error_code eec;
      p.put_eof(eec);
      r.byClose = true;
    }
    r.parsed = true;
    r.complete = p.is_done();
    r.status = status;
    r.body = p.get().body();
    return r;
  }
}

Task<void> browser(Rig* r, std::shared_ptr<local::socket> b, const Ask* ask, std::string* out) {
  auto [wec, wn] = co_await asio::async_write(*b, asio::buffer(ask->bytes), tuple);
  if (wec) co_return;
  // Reads until the answer is complete, then says it has no more requests and reads the rest.
  char tmp[16384];
  bool told = false;
  bool held = !ask->held.empty();
  for (;;) {
    auto [ec, n] = co_await b->async_read_some(asio::buffer(tmp), tuple);
    out->append(tmp, n);
    if (ec) co_return;
    if (held && out->find("HTTP/1.1 100 ") != std::string::npos) {
      held = false;
      co_await asio::async_write(*b, asio::buffer(ask->held), tuple);
    }
    if (!told && readAnswer(*out, ask->head, false).complete) {
      told = true;
      error_code ignored;
      b->shutdown(local::socket::shutdown_send, ignored);
    }
  }
}

// Whether answer is the proxy's own page for an answer it could not pass on, whatever cause its
// Proxy-Status field names.
bool isOurPage(std::string answer, bool head) {
  const std::string field = "Proxy-Status: QuorvaneVantryHelper; error=";
  std::string page = vh::httpErrText(502, "bad answer from the site", {"x", "bad answer from the site"});
  if (head) page.resize(page.find("\r\n\r\n") + 4);
  // Both with their Proxy-Status line taken out.
  auto withoutField = [&](std::string& s) {
    size_t at = s.find(field);
    if (at == std::string::npos) return false;
    s.erase(at, s.find("\r\n", at) + 2 - at);
    return true;
  };
  return withoutField(answer) && withoutField(page) && answer == page;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Rig& r = rig();
  r.site = site;
  const Ask& ask = kAsks[data[0] % std::size(kAsks)];
  script.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string toBrowser;
  auto pair = makePair(r.io);
  r.spawn(frontEnd(&r, pair.proxySide));
  r.spawn(browser(&r, pair.browser, &ask, &toBrowser));
  pair = {};
  r.runInput();
  failContext = toBrowser;

  // A site that went away without a word while the browser still held its body back gave no
  // answer, and none is made up for it: the browser sees the site's silence.
  if (toBrowser.empty() && script.empty() && !ask.held.empty()) return 0;
  Reading got = readAnswer(toBrowser, ask.head, true);
  if (got.bad || !got.parsed) fail("the browser got no readable answer");
  if (got.complete && got.used != toBrowser.size()) fail("bytes follow the browser's answer");
  // The site's answer read the same way, its stream having ended after the script.
  Reading sent = readAnswer(script, ask.head, true);
  // The proxy's own page for an answer it could not pass on may share the status of the site's
  // answer (a 502 cut short): it is no copy of the site's body.
  if (sent.parsed && got.status == sent.status && !isOurPage(std::string(toBrowser.substr(got.finalAt)), ask.head)) {
    if (sent.body.compare(0, got.body.size(), got.body) != 0 || got.body.size() > sent.body.size())
      fail("the browser's body is not the site's");
    // An HTTP/1.0 browser gets a chunked body ended by the close, where a cut looks like the end:
    // for it the prefix is all that can hold.
    if (got.complete && (sent.complete || !got.byClose) && !(sent.complete && got.body == sent.body))
      fail("the browser's answer looks whole but is not the site's whole answer");
  } else if (got.status != 502) {
    fail("an answer the site did not give");
  }
  return 0;
}
