// SOCKS5 client handshake (RFC 1928, login of RFC 1929), step by step and pipelined.
#include "upstream/socks.hpp"

namespace vh {

namespace {

const UpstreamError errClosed{"unreachable", "upstream closed the connection"};
const UpstreamError errNoGreeting{"protocol", "upstream is not a SOCKS5 proxy (no greeting reply)"};
const UpstreamError errNotSocks{"protocol", "upstream is not a SOCKS5 proxy"};
const UpstreamError errMethod{"protocol", "upstream chose an unsupported SOCKS5 method"};
const UpstreamError errAfterRequest{"protocol", "upstream closed the connection after the request"};
const UpstreamError errBadReply{"protocol", "bad SOCKS5 reply"};
const UpstreamError errNeedLogin{"auth", "upstream SOCKS5 proxy requires a username and password"};
const UpstreamError errNoMethods{"auth", "upstream SOCKS5 proxy refused all login methods"};
const UpstreamError errLoginRejected{"auth", "upstream SOCKS5 proxy rejected the username or password"};
const UpstreamError errLoginClosed{"auth", "upstream closed the connection during login"};
const UpstreamError pipeNoGreeting{"pipeline", "no greeting reply"};
const UpstreamError pipeMethod{"pipeline", "unexpected method"};
const UpstreamError pipeNoLogin{"pipeline", "no login reply"};
const UpstreamError pipeBadLogin{"pipeline", "bad login reply"};
const UpstreamError pipeNoReply{"pipeline", "no reply to the request"};
const UpstreamError pipeBadReply{"pipeline", "bad reply"};

std::string loginMessage(const std::string& user, const std::string& pass) {
  std::string m;
  m.push_back('\x01');
  m.push_back(static_cast<char>(user.size()));
  m += user;
  m.push_back(static_cast<char>(pass.size()));
  m += pass;
  return m;
}

std::string requestMessage(uint8_t cmd, std::string_view host, int64_t port) {
  std::string m{'\x05', static_cast<char>(cmd), '\x00'};
  m += encodeSocksAddr(host, port);
  return m;
}

UpstreamError targetError(uint8_t code) { return UpstreamError{"target", socksReplyText(code)}; }

}  // namespace

std::string socksReplyText(uint8_t code) {
  switch (code) {
    case 1: return "upstream: general failure";
    case 2: return "upstream: connection not allowed";
    case 3: return "upstream: network unreachable";
    case 4: return "upstream: host unreachable";
    case 5: return "upstream: connection refused by target";
    case 6: return "upstream: TTL expired";
    case 7: return "upstream: command not supported";
    case 8: return "upstream: address type not supported";
    default: return "upstream: SOCKS5 error " + std::to_string(code);
  }
}

Task<UpResult<SocksAddr>> Upstream::socksRequest(Conn& c, uint8_t cmd, std::string_view host, int64_t port) const {
  const bool login = !this->username.empty();
  std::string greeting = login ? std::string("\x05\x02\x02\x00", 4) : std::string("\x05\x01\x00", 3);
  auto greetingSent = co_await c.writeAll(asio::buffer(greeting));
  if (greetingSent.ec) co_return std::unexpected(errClosed);

  uint8_t rep[3];
  auto methodErr = co_await c.readExactly(asio::buffer(rep, 2));
  if (methodErr) co_return std::unexpected(errNoGreeting);
  if (rep[0] != 0x05) co_return std::unexpected(errNotSocks);
  switch (rep[1]) {
    case 0x00:
      break;
    case 0x02: {
      if (!login) co_return std::unexpected(errNeedLogin);
      std::string m = loginMessage(this->username, this->password);
      auto loginSent = co_await c.writeAll(asio::buffer(m));
      if (loginSent.ec) co_return std::unexpected(errClosed);
      auto loginErr = co_await c.readExactly(asio::buffer(rep, 2));
      if (loginErr) co_return std::unexpected(errLoginClosed);
      if (rep[1] != 0x00) co_return std::unexpected(errLoginRejected);
      break;
    }
    case 0xFF:
      co_return std::unexpected(login ? errNoMethods : errNeedLogin);
    default:
      co_return std::unexpected(errMethod);
  }

  std::string req = requestMessage(cmd, host, port);
  auto requestSent = co_await c.writeAll(asio::buffer(req));
  if (requestSent.ec) co_return std::unexpected(errClosed);
  auto headErr = co_await c.readExactly(asio::buffer(rep, 3));
  if (headErr) co_return std::unexpected(errAfterRequest);
  if (rep[1] != 0x00) co_return std::unexpected(targetError(rep[1]));
  auto bound = co_await readSocksAddr(c);
  if (!bound) co_return std::unexpected(errBadReply);
  co_return *bound;
}

Task<std::optional<UpstreamError>> socksPipelinedSend(const Upstream& u, Conn& c, std::string_view host,
                                                      int64_t port) {
  const bool login = !u.username.empty();
  std::string all = login ? std::string("\x05\x01\x02", 3) + loginMessage(u.username, u.password)
                          : std::string("\x05\x01\x00", 3);
  all += requestMessage(0x01, host, port);
  auto sent = co_await c.writeAll(asio::buffer(all));
  if (sent.ec) co_return errClosed;

  uint8_t rep[2];
  auto methodErr = co_await c.readExactly(asio::buffer(rep, 2));
  if (methodErr) co_return pipeNoGreeting;
  if (rep[0] != 0x05) co_return errNotSocks;
  if (rep[1] == 0xFF) co_return login ? errNoMethods : errNeedLogin;
  if (rep[1] != (login ? 0x02 : 0x00)) co_return pipeMethod;
  co_return std::nullopt;
}

Task<std::optional<UpstreamError>> socksPipelinedRest(const Upstream& u, Conn& c) {
  uint8_t rep[3];
  if (!u.username.empty()) {
    auto loginErr = co_await c.readExactly(asio::buffer(rep, 2));
    if (loginErr) co_return pipeNoLogin;
    if (rep[0] != 0x01) co_return pipeBadLogin;
    if (rep[1] != 0x00) co_return errLoginRejected;
  }
  auto headErr = co_await c.readExactly(asio::buffer(rep, 3));
  if (headErr) co_return pipeNoReply;
  if (rep[0] != 0x05) co_return pipeBadReply;
  if (rep[1] != 0x00) co_return targetError(rep[1]);
  auto bound = co_await readSocksAddr(c);
  if (!bound) co_return errBadReply;
  co_return std::nullopt;
}

Task<std::optional<UpstreamError>> Upstream::socksPipelined(Conn& c, std::string_view host, int64_t port) const {
  auto sent = co_await socksPipelinedSend(*this, c, host, port);
  if (sent) co_return sent;
  co_return co_await socksPipelinedRest(*this, c);
}

}  // namespace vh
