// The SOCKS5 server side (RFC 1928 with the RFC 1929 login) of the local proxy port.
#include <array>

#include "proxy/proxy.hpp"

namespace vh {
namespace {

constexpr uint8_t kVer = 0x05;
constexpr uint8_t kMethodNone = 0x00, kMethodLogin = 0x02, kMethodRefused = 0xFF;
constexpr uint8_t kCmdConnect = 0x01, kCmdUdp = 0x03;
constexpr uint8_t kRepOK = 0x00, kRepGeneral = 0x01, kRepNotAllowed = 0x02, kRepNetUnreachable = 0x03,
                  kRepHostUnreachable = 0x04, kRepRefused = 0x05, kRepCommand = 0x07, kRepAddrType = 0x08;

// Every reply written here names 0.0.0.0:0; only the code varies. True when it was written.
Task<bool> reply(Conn& c, uint8_t rep) {
  std::array<uint8_t, 10> r{kVer, rep, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  auto w = co_await c.writeAll(asio::buffer(r));
  co_return !w.ec;
}

// Reads a length byte and that many bytes.
Task<std::optional<std::string>> readCounted(Conn& c) {
  uint8_t n = 0;
  error_code ec = co_await c.readExactly(asio::buffer(&n, 1));
  if (ec) co_return std::nullopt;
  std::string s(n, '\0');
  ec = co_await c.readExactly(asio::buffer(s));  // an empty read succeeds at once
  if (ec) co_return std::nullopt;
  co_return s;
}

}  // namespace

uint8_t socksCodeFor(const UpstreamError* err) {
  if (!err) return kRepGeneral;
  switch (err->code) {
    case UpstreamCode::auth:
    case UpstreamCode::noUpstream:
      return kRepNotAllowed;
    case UpstreamCode::target:
      // The upstream's own refusal and network verdict pass through; anything else about the
      // destination (an HTTP status, a name we would not send) reads as "host unreachable".
      if (err->socksReply == kRepRefused || err->socksReply == kRepNetUnreachable) return *err->socksReply;
      return kRepHostUnreachable;
    default:
      return kRepGeneral;
  }
}

Task<void> Proxy::serveSocks(ConnPtr c, Deadline until) {
  struct Closer {
    Conn& c;
    ~Closer() { c.close(); }
  } closer{*c};

  // Greeting: VER NMETHODS METHODS...
  // co_await stays a statement of its own: GCC 12 mis-resumes it inside conditions.
  std::array<uint8_t, 2> head{};
  error_code ec = co_await c->readExactly(asio::buffer(head));
  if (ec) co_return;
  std::string methods(head[1], '\0');
  ec = co_await c->readExactly(asio::buffer(methods));
  if (ec) co_return;

  uint8_t method = kMethodRefused;
  if (methods.find(static_cast<char>(kMethodLogin)) != std::string::npos)
    method = kMethodLogin;
  else if (methods.find(static_cast<char>(kMethodNone)) != std::string::npos && authUser().empty())
    method = kMethodNone;
  std::array<uint8_t, 2> choice{kVer, method};
  co_await c->writeAll(asio::buffer(choice));
  if (method == kMethodRefused) {
    denied();
    co_return;
  }

  if (method == kMethodLogin) {
    uint8_t ver = 0;
    ec = co_await c->readExactly(asio::buffer(&ver, 1));
    if (ec) co_return;
    auto user = co_await readCounted(*c);
    if (!user) co_return;
    auto pass = co_await readCounted(*c);
    if (!pass) co_return;
    if (!keyOK(*user, *pass)) {
      denied();
      std::array<uint8_t, 2> no{0x01, 0x01};
      co_await c->writeAll(asio::buffer(no));
      co_return;
    }
    std::array<uint8_t, 2> yes{0x01, 0x00};
    co_await c->writeAll(asio::buffer(yes));
  }

  // Request: VER CMD RSV, then the address field (read before the command is looked at).
  std::array<uint8_t, 3> req{};
  ec = co_await c->readExactly(asio::buffer(req));
  if (ec || req[0] != kVer) co_return;
  auto dst = co_await readSocksAddr(*c);
  if (!dst) {
    co_await reply(*c, kRepAddrType);
    co_return;
  }

  if (req[1] == kCmdConnect) {
    // A dial that outlived the client's deadline could only end in a reply nobody reads.
    auto ctx = std::min(std::chrono::steady_clock::now() + dialLimit, until);
    auto up = co_await dial(ctx, dst->host, dst->port);
    if (!up) {
      co_await reply(*c, socksCodeFor(&up.error()));
      co_return;
    }
    ConnPtr site = *up;
    // A client that never got its success reply is out of step with the stream: no relay.
    const bool sent = co_await reply(*c, kRepOK);
    if (!sent) {
      site->close();
      co_return;
    }
    c->clearDeadline();
    // Bytes the client sent behind its request are still in c's read-ahead and go first.
    co_await pipe(c, site);
    co_return;
  }
  if (req[1] == kCmdUdp) {
    co_await udpAssociate(c, until);
    co_return;
  }
  co_await reply(*c, kRepCommand);
}

}  // namespace vh
