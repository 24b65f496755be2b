#include "proxy/socksfront.hpp"

#include <array>
#include <string>

#include "upstream/socks5.hpp"

namespace vh {
namespace {

using socks5::kRepGeneral, socks5::kRepNotAllowed, socks5::kRepNetUnreachable, socks5::kRepHostUnreachable,
    socks5::kRepRefused;

// Reads a length byte and that many bytes.
Task<std::expected<std::string, error_code>> readCounted(Conn& c) {
  uint8_t n = 0;
  error_code ec = co_await c.readExactly(asio::buffer(&n, 1));
  if (ec) co_return std::unexpected(ec);
  std::string s(n, '\0');
  ec = co_await c.readExactly(asio::buffer(s));  // an empty read succeeds at once
  if (ec) co_return std::unexpected(ec);
  co_return s;
}

// The method the client's greeting (VER NMETHODS METHODS...) leads to.
Task<std::expected<uint8_t, error_code>> readGreeting(Conn& c, const LocalLogin& login) {
  std::array<uint8_t, 2> head{};
  error_code ec = co_await c.readExactly(asio::buffer(head));
  if (ec) co_return std::unexpected(ec);
  std::string methods(head[1], '\0');
  ec = co_await c.readExactly(asio::buffer(methods));
  if (ec) co_return std::unexpected(ec);
  if (methods.find(static_cast<char>(socks5::kMethodLogin)) != std::string::npos) co_return socks5::kMethodLogin;
  if (methods.find(static_cast<char>(socks5::kMethodNone)) != std::string::npos && login.user.empty())
    co_return socks5::kMethodNone;
  co_return socks5::kMethodRefused;
}

// The greeting and, when chosen, the login: the client may go on, or the handshake ends.
Task<std::expected<void, SocksEnd>> greetAndLogIn(Conn& c, const FrontLogin& login) {
  auto method = co_await readGreeting(c, login.login);
  if (!method) co_return std::unexpected(SocksEnd::gone);
  std::array<uint8_t, 2> choice{socks5::kVersion, *method};
  co_await c.writeAll(asio::buffer(choice));
  if (*method == socks5::kMethodRefused) {
    login.refused();
    co_return std::unexpected(SocksEnd::refused);
  }
  if (*method == socks5::kMethodNone) co_return std::expected<void, SocksEnd>{};

  uint8_t ver = 0;
  error_code ec = co_await c.readExactly(asio::buffer(&ver, 1));
  if (ec) co_return std::unexpected(SocksEnd::gone);
  auto user = co_await readCounted(c);
  if (!user) co_return std::unexpected(SocksEnd::gone);
  auto pass = co_await readCounted(c);
  if (!pass) co_return std::unexpected(SocksEnd::gone);
  const bool ok = login.login.admits(*user, *pass);
  if (!ok) login.refused();
  std::array<uint8_t, 2> answer{socks5::kLoginVersion, ok ? socks5::kLoginOK : socks5::kLoginFailed};
  co_await c.writeAll(asio::buffer(answer));
  if (!ok) co_return std::unexpected(SocksEnd::refused);
  co_return std::expected<void, SocksEnd>{};
}

}  // namespace

Task<error_code> writeSocksReply(Conn& c, uint8_t rep, asio::ip::address_v4 ip, uint16_t port) {
  const auto addr = ip.to_bytes();
  std::array<uint8_t, 10> r{socks5::kVersion, rep, 0x00, socks5::kAddrIPv4, addr[0], addr[1], addr[2], addr[3],
                            static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
  auto w = co_await c.writeAll(asio::buffer(r));
  co_return w.ec;
}

uint8_t socksCodeFor(const UpstreamError& e) {
  switch (e.code) {
    case UpstreamCode::auth:
    case UpstreamCode::noUpstream:
      return kRepNotAllowed;
    case UpstreamCode::target:
      // The upstream's own refusal and network verdict pass through; anything else about the
      // destination (an HTTP status, a name we would not send) reads as "host unreachable".
      if (e.socksReply == kRepRefused || e.socksReply == kRepNetUnreachable) return *e.socksReply;
      return kRepHostUnreachable;
    default:
      return kRepGeneral;
  }
}

Task<std::expected<SocksAsk, SocksEnd>> socksHandshake(Conn& c, const FrontLogin& login) {
  auto admitted = co_await greetAndLogIn(c, login);
  if (!admitted) co_return std::unexpected(admitted.error());

  // Request: VER CMD RSV, then the address field (read before the command is looked at).
  std::array<uint8_t, 3> req{};
  error_code ec = co_await c.readExactly(asio::buffer(req));
  if (ec || req[0] != socks5::kVersion) co_return std::unexpected(SocksEnd::gone);
  auto addr = co_await readSocksAddr(c);
  if (!addr) {
    co_await writeSocksReply(c, socks5::kRepAddrType);
    co_return std::unexpected(SocksEnd::answered);
  }
  if (req[1] == socks5::kCmdConnect) co_return SocksConnect{std::move(*addr)};
  if (req[1] == socks5::kCmdUdpAssociate) co_return SocksAssociate{std::move(*addr)};
  co_await writeSocksReply(c, socks5::kRepCommand);
  co_return std::unexpected(SocksEnd::answered);
}

}  // namespace vh
