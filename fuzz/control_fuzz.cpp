// Any bytes a local client sends to the control server. What comes back must read as whole HTTP
// answers, one per request in order (plus at most one refusal of a request that does not parse),
// with nothing after them; an API answer that succeeds went to a request bearing the token, or
// is the proof of the challenge the request bore (and nothing more), and the status page went to
// one bearing the page key.
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "control/control.hpp"
#include "control/server.hpp"
#include "harness.hpp"

namespace {

using namespace vhfuzz;
constexpr std::string_view kToken = "feedfacefeedfacefeedfacefeedface";
constexpr std::string_view kUIKey = "cafebabecafebabe";

struct Rig {
  asio::io_context io;
  tcp::acceptor ln{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<ControlServer> srv;
  int inFlight = 0;

  Rig() {
    ::signal(SIGPIPE, SIG_IGN);
    // The autostart call writes under HOME.
    char dir[] = "/tmp/vh-fuzz-control-XXXXXX";
    if (!::mkdtemp(dir)) fail("mkdtemp");
    ::setenv("HOME", dir, 1);
    auto st = std::make_shared<State>();
    st->version = "0";
    st->controlPort = 8765;  // what Host and Origin must name; the listener's port is another
    st->token = std::string(kToken);
    st->uiKey = std::string(kUIKey);
    auto px = std::make_shared<Proxy>(tcp::acceptor(io), 1080);
    px->setLocalKey("u", "p");
    auto ctl = std::make_shared<Control>(st, px, [] {}, std::chrono::milliseconds(0));
    ControlLimits lim;
    lim.header = std::chrono::seconds(1);
    lim.request = std::chrono::seconds(2);
    lim.write = std::chrono::seconds(2);
    lim.linger = std::chrono::milliseconds(100);
    srv = ControlServer::make(ctl, lim);
    asio::co_spawn(io, srv->serve(ln), asio::detached);
  }
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

// Sends the bytes, ends the sending side, and reads everything back.
Task<void> client(Rig* r, std::string in, std::string* out) {
  tcp::socket s(r->io);
  auto [cec] = co_await s.async_connect(r->ln.local_endpoint(), tuple);
  if (cec) fail("connect");
  co_await asio::async_write(s, asio::buffer(in), tuple);  // the server may close first
  error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  co_await readAll(s, *out);
}

struct Sent {
  bool head = false;
  bool token = false;
  bool pageKey = false;
  std::string challenge;
};

// The requests in the bytes, as a server would read them, up to the first one whose head or body does
// not parse.
std::vector<Sent> requestsIn(std::string_view in) {
  std::vector<Sent> out;
  while (!in.empty()) {
    http::request_parser<http::string_body> p;
    error_code ec;
    size_t used = parseFront(p, in, ec);
    // A head that parsed is answered even when the body behind it is broken.
    if (!p.is_header_done()) break;
    auto& m = p.get();
    Sent s;
    s.head = m.method() == http::verb::head;
    s.token = m[kTokenHeader] == kToken;
    s.pageKey = std::string_view(m.target()).find(kUIKey) != std::string_view::npos;
    s.challenge = std::string(m[kChallengeHeader]);
    out.push_back(s);
    if ((ec && ec != http::error::need_more) || !p.is_done()) break;
    in.remove_prefix(used);
  }
  return out;
}

// The one answer given without the token: the proof of the request's challenge, and no secret.
bool isProofOf(std::string_view body, const std::string& challenge) {
  if (!isChallenge(challenge)) return false;
  if (body.find(kToken) != std::string_view::npos || body.find(kUIKey) != std::string_view::npos) return false;
  const std::string want = R"({"ok":true,"proof":")" + aliveProof(kToken, challenge) + R"(","version":")";
  return body.starts_with(want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  std::string in(reinterpret_cast<const char*>(data), size);
  std::string out;
  ++r.inFlight;
  asio::co_spawn(r.io, client(&r, in, &out), [&r](std::exception_ptr e) {
    --r.inFlight;
    if (e) fail("the client ended with an exception");
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  while (r.inFlight > 0 || r.srv->openConnections() > 0) {
    if (std::chrono::steady_clock::now() > until) fail("the connection did not end");
    r.io.run_one_for(std::chrono::milliseconds(100));
  }
  r.io.poll();

  auto sent = requestsIn(in);
  std::string_view rest = out;
  size_t answers = 0;
  while (!rest.empty()) {
    const Sent* req = answers < sent.size() ? &sent[answers] : nullptr;
    if (!req && answers > sent.size()) fail("more answers than requests");
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    p.eager(true);
    p.skip(req && req->head);
    error_code ec;
    size_t used = p.put(asio::buffer(rest.data(), rest.size()), ec);
    if (!ec && !p.is_done() && p.is_header_done() && p.need_eof()) {
      p.put_eof(ec);
      used = rest.size();
    }
    if (ec || !p.is_done()) fail("an answer that does not read as HTTP");
    rest.remove_prefix(used);
    auto& m = p.get();
    if (m.result_int() == 100) continue;
    if (!req && m.result_int() < 400) fail("a success for a request that does not parse");
    if (req && m.result_int() / 100 == 2) {
      auto type = m[http::field::content_type];
      if (type.starts_with("application/json") && !req->token && !isProofOf(m.body(), req->challenge))
        fail("an API success without the token");
      if (type.starts_with("text/html") && !req->pageKey) fail("the status page without its key");
    }
    ++answers;
  }
  return 0;
}
