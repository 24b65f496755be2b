// Any bytes a browser sends to the HTTP front end (heads, bodies, pipelined requests, the login,
// absolute and authority targets). The site behind it parses what reaches it as a server would;
// every request it sees must be well formed, in origin form, without the local login, and one
// that the browser sent, in order, with the same body: nothing smuggled, nothing split.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rig.hpp"

namespace {

using namespace vhfuzz;

struct SeenRequest {
  std::string method;
  std::string body;
};

// What the sites saw in this input, connection by connection.
struct SiteLog {
  std::vector<SeenRequest> requests;
  bool broken = false;  // a site could not parse what the proxy sent
  bool loginLeaked = false;
  bool notOriginForm = false;
  bool cut = false;  // a site's stream ended inside a request
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

SiteLog* current = nullptr;

constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A server on the site's end: answers every request it parses; after an upgrade or a request it
// cannot parse, only drains. A tunnel for the browser's own CONNECT carries raw bytes, which it
// cannot tell apart: those findings count only when no tunnel was made (see below).
Task<void> site(std::shared_ptr<tcp::socket> s, std::string early) {
  SiteLog* log = current;
  std::string buf = std::move(early);
  bool raw = false;
  bool eof = false;
  for (;;) {
    while (!raw && !buf.empty()) {
      http::request_parser<http::string_body> p;
      error_code ec;
      size_t used = parseFront(p, buf, ec, 1 << 21);
      if (ec == http::error::need_more || (!ec && !p.is_done())) break;  // wait for the rest
      if (ec) {
        log->broken = true;
        raw = true;
        break;
      }
      buf.erase(0, used);
      auto& m = p.get();
      log->requests.push_back({std::string(m.method_string()), m.body()});
      if (m.count(http::field::proxy_authorization)) log->loginLeaked = true;
      if (!m.target().starts_with("/")) log->notOriginForm = true;
      if (isUpgrade(m)) {
        raw = true;
        break;
      }
      std::string_view a = m.method() == http::verb::head ? kAnswer.substr(0, kAnswer.size() - 2) : kAnswer;
      auto [wec, wn] = co_await asio::async_write(*s, asio::buffer(a), tuple);
      if (wec) co_return;
    }
    if (eof) co_return;
    if (raw) buf.clear();
    char tmp[16384];
    auto [ec, n] = co_await s->async_read_some(asio::buffer(tmp), tuple);
    buf.append(tmp, n);
    if (ec) eof = true;
    if (eof && buf.empty()) co_return;
    if (eof && !raw) {
      // Fine when the browser's own request was cut short; judged against that below.
      log->cut = true;
      co_return;
    }
  }
}

Task<void> browserWrite(Rig* r, std::shared_ptr<local::socket> b, std::string in) {
  co_await asio::async_write(*b, asio::buffer(in), tuple);
  error_code ignored;
  b->shutdown(local::socket::shutdown_send, ignored);
}

Task<void> browserRead(Rig* r, std::shared_ptr<local::socket> b, std::string* out) {
  co_await readAll(*b, *out);
}

// The browser's requests bound for a site, as a server reading its bytes would take them, up to the
// first one that does not parse or an upgrade (after which the bytes are not HTTP any more).
std::vector<SeenRequest> browserRequests(std::string_view in, bool& whole) {
  std::vector<SeenRequest> out;
  whole = false;
  while (!in.empty()) {
    http::request_parser<http::string_body> p;
    error_code ec;
    size_t used = parseFront(p, in, ec);
    if (ec || !p.is_header_done()) break;
    auto& m = p.get();
    // A CONNECT goes to no site here: refused (the login), or the input ends in its tunnel.
    if (m.method() == http::verb::connect && p.is_done()) {
      in.remove_prefix(used);
      continue;
    }
    out.push_back({std::string(m.method_string()), p.is_done() ? m.body() : std::string()});
    if (!p.is_done() || isUpgrade(m)) break;
    in.remove_prefix(used);
  }
  whole = in.empty();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  r.site = site;
  SiteLog log;
  current = &log;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string toBrowser;
  auto pair = makePair(r.io);
  r.spawn(frontEnd(&r, pair.proxySide));
  r.spawn(browserWrite(&r, pair.browser, in));
  r.spawn(browserRead(&r, pair.browser, &toBrowser));
  pair = {};
  r.runInput();
  failContext = toBrowser;
  current = nullptr;

  // The browser's own CONNECT makes a raw tunnel whose bytes a site cannot judge.
  if (toBrowser.find("HTTP/1.1 200 Connection Established\r\n") != std::string::npos) return 0;
  if (log.broken) fail("a site could not parse a forwarded request");
  if (log.loginLeaked) fail("the local login reached a site");
  if (log.notOriginForm) fail("a forwarded request is not in origin form");
  bool whole = false;
  auto sent = browserRequests(in, whole);
  if (log.cut && whole) fail("a site got cut short a request the browser sent whole");
  size_t j = 0;
  for (const auto& got : log.requests) {
    while (j < sent.size() && !(sent[j].method == got.method && sent[j].body == got.body)) ++j;
    if (j == sent.size()) fail("a site got a request the browser did not send (or a different body)");
    ++j;
  }
  return 0;
}
