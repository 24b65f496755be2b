// The SOCKS5 server side (RFC 1928 with the RFC 1929 login) of the local proxy port.
#include <array>

#include "proxy/proxy.hpp"
#include "upstream/socks5.hpp"

namespace vh {
namespace {

using socks5::kRepGeneral, socks5::kRepNotAllowed, socks5::kRepNetUnreachable, socks5::kRepHostUnreachable,
    socks5::kRepRefused;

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

Task<bool> writeSocksReply(Conn& c, uint8_t rep, asio::ip::address_v4 ip, uint16_t port) {
  const auto addr = ip.to_bytes();
  std::array<uint8_t, 10> r{socks5::kVersion, rep, 0x00, socks5::kAddrIPv4, addr[0], addr[1], addr[2], addr[3],
                            static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
  auto w = co_await c.writeAll(asio::buffer(r));
  co_return !w.ec;
}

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

Task<bool> Proxy::socksLogin(Conn& c) {
  // Greeting: VER NMETHODS METHODS...
  // co_await stays a statement of its own: GCC 12 mis-resumes it inside conditions.
  std::array<uint8_t, 2> head{};
  error_code ec = co_await c.readExactly(asio::buffer(head));
  if (ec) co_return false;
  std::string methods(head[1], '\0');
  ec = co_await c.readExactly(asio::buffer(methods));
  if (ec) co_return false;

  uint8_t method = socks5::kMethodRefused;
  if (methods.find(static_cast<char>(socks5::kMethodLogin)) != std::string::npos)
    method = socks5::kMethodLogin;
  else if (methods.find(static_cast<char>(socks5::kMethodNone)) != std::string::npos && authUser().empty())
    method = socks5::kMethodNone;
  std::array<uint8_t, 2> choice{socks5::kVersion, method};
  co_await c.writeAll(asio::buffer(choice));
  if (method == socks5::kMethodRefused) {
    denied();
    co_return false;
  }
  if (method == socks5::kMethodNone) co_return true;

  uint8_t ver = 0;
  ec = co_await c.readExactly(asio::buffer(&ver, 1));
  if (ec) co_return false;
  auto user = co_await readCounted(c);
  if (!user) co_return false;
  auto pass = co_await readCounted(c);
  if (!pass) co_return false;
  const bool ok = keyOK(*user, *pass);
  if (!ok) denied();
  std::array<uint8_t, 2> answer{socks5::kLoginVersion, ok ? socks5::kLoginOK : socks5::kLoginFailed};
  co_await c.writeAll(asio::buffer(answer));
  co_return ok;
}

Task<void> Proxy::socksConnect(ConnPtr c, SocksAddr dst, Deadline until) {
  // A dial that outlived the client's deadline could only end in a reply nobody reads.
  auto dialUntil = earlier(until, dialLimit);
  auto up = co_await dial(dialUntil, dst.host, dst.port);
  if (!up) {
    co_await writeSocksReply(*c, socksCodeFor(&up.error()));
    co_return;
  }
  ConnPtr site = *up;
  // A client that never got its success reply is out of step with the stream: no relay.
  const bool sent = co_await writeSocksReply(*c, socks5::kRepOK);
  if (!sent) {
    site->close();
    co_return;
  }
  c->clearDeadline();
  // Bytes the client sent behind its request are still in c's read-ahead and go first.
  co_await pipe(c, site);
}

Task<void> Proxy::serveSocks(ConnPtr c, Deadline until) {
  struct Closer {
    Conn& c;
    ~Closer() { c.close(); }
  } closer{*c};
  const bool admitted = co_await socksLogin(*c);
  if (!admitted) co_return;

  // Request: VER CMD RSV, then the address field (read before the command is looked at).
  std::array<uint8_t, 3> req{};
  error_code ec = co_await c->readExactly(asio::buffer(req));
  if (ec || req[0] != socks5::kVersion) co_return;
  auto dst = co_await readSocksAddr(*c);
  if (!dst) {
    co_await writeSocksReply(*c, socks5::kRepAddrType);
    co_return;
  }
  if (req[1] == socks5::kCmdConnect) {
    co_await socksConnect(c, std::move(*dst), until);
    co_return;
  }
  if (req[1] == socks5::kCmdUdpAssociate) {
    co_await udpAssociate(c, until, *dst);
    co_return;
  }
  co_await writeSocksReply(*c, socks5::kRepCommand);
}

}  // namespace vh
