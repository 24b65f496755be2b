// SOCKS5 client handshake (RFC 1928, login of RFC 1929), step by step and pipelined.
#include "upstream/socks.hpp"

#include <array>
#include <initializer_list>

#include "upstream/socks5.hpp"

namespace vh {

using namespace socks5;

namespace {

using Code = UpstreamCode;
using Done = std::expected<void, UpstreamError>;

// errClosed is used for failed writes. A failed read returns the error of the step whose reply was
// missing, so the text shows how far the handshake got.
const UpstreamError errClosed{Code::unreachable, "upstream closed the connection"};
const UpstreamError errNoGreeting{Code::protocol, "upstream is not a SOCKS5 proxy (no greeting reply)"};
const UpstreamError errNotSocks{Code::protocol, "upstream is not a SOCKS5 proxy"};
const UpstreamError errMethod{Code::protocol, "upstream chose an unsupported SOCKS5 method"};
const UpstreamError errAfterRequest{Code::protocol, "upstream closed the connection after the request"};
const UpstreamError errBadReply{Code::protocol, "bad SOCKS5 reply"};
const UpstreamError errNeedLogin{Code::auth, "upstream SOCKS5 proxy requires a username and password"};
const UpstreamError errNoMethods{Code::auth, "upstream SOCKS5 proxy refused all login methods"};
const UpstreamError errLoginRejected{Code::auth, "upstream SOCKS5 proxy rejected the username or password"};
const UpstreamError errLoginClosed{Code::auth, "upstream closed the connection during login"};
// Code::pipeline marks a missing or odd answer to bytes sent ahead. The pipelined functions still
// return the protocol and auth errors above for clear answers, such as a refused method or a
// rejected login.
const UpstreamError pipeNoGreeting{Code::pipeline, "no greeting reply"};
const UpstreamError pipeMethod{Code::pipeline, "unexpected method"};
const UpstreamError pipeNoLogin{Code::pipeline, "no login reply"};
const UpstreamError pipeBadLogin{Code::pipeline, "bad login reply"};
const UpstreamError pipeNoReply{Code::pipeline, "no reply to the request"};
const UpstreamError pipeBadReply{Code::pipeline, "bad reply"};

// A greeting offering methods, in order of preference.
std::string greetingMessage(std::initializer_list<uint8_t> methods) {
  std::string m{char(kVersion), static_cast<char>(methods.size())};
  for (uint8_t method : methods) m.push_back(static_cast<char>(method));
  return m;
}

// Step by step, "none" is offered behind the login too: the upstream chooses.
std::string stepGreeting(const Upstream& u) {
  if (u.username.empty()) return greetingMessage({kMethodNone});
  return greetingMessage({kMethodLogin, kMethodNone});
}

// Each string follows its own length byte, so neither may exceed 255 bytes. User "ab" with
// password "xyz" gives 01 02 61 62 03 78 79 7A.
std::string loginMessage(const std::string& user, const std::string& pass) {
  std::string m;
  m.push_back(char(kLoginVersion));
  m.push_back(static_cast<char>(user.size()));
  m += user;
  m.push_back(static_cast<char>(pass.size()));
  m += pass;
  return m;
}

std::string requestMessage(uint8_t cmd, std::string_view host, int64_t port) {
  std::string m{char(kVersion), static_cast<char>(cmd), char(kReserved)};
  m += encodeSocksAddr(host, port);
  return m;
}

// Only the method the login needs is offered: the replies behind it are then known in advance.
std::string pipelinedMessage(const Upstream& u, std::string_view host, int64_t port) {
  if (u.username.empty()) return greetingMessage({kMethodNone}) + requestMessage(kCmdConnect, host, port);
  return greetingMessage({kMethodLogin}) + loginMessage(u.username, u.password) +
         requestMessage(kCmdConnect, host, port);
}

// The proxy did answer, so the failure is filed under Code::target, with the raw reply code kept
// beside its text.
UpstreamError targetError(uint8_t rep) { return UpstreamError{Code::target, socksReplyText(rep), rep, {}}; }

// Sends m and reads the two-byte reply to it; silent is the fault when none comes whole. For a
// greeting (m ends in its method list) the reply's version must be SOCKS5's; its second byte is
// the method the upstream chose.
Task<std::expected<std::array<uint8_t, 2>, UpstreamError>> sendForReply(Conn& c, std::string m,
                                                                        const UpstreamError& silent,
                                                                        bool greeting = false) {
  auto sent = co_await c.writeAll(asio::buffer(m));
  if (sent.ec) co_return std::unexpected(errClosed);
  // The reply is waited for before the frames that read it exist (a burst of dials all wait
  // here); a failure shows in the read.
  co_await c.waitReadable();
  std::array<uint8_t, 2> rep{};
  auto readErr = co_await c.readExactly(asio::buffer(rep));
  if (readErr) co_return std::unexpected(silent);
  if (greeting && rep[0] != kVersion) co_return std::unexpected(errNotSocks);
  co_return rep;
}

// The reply to a request, through the address the upstream bound; silent is the fault when it
// does not come whole, notSocks (when given) when its version is not SOCKS5's. The step-by-step
// form gives none: its version byte is not examined. The first byte is read alone: whether the
// upstream said anything at all decides a caller's retry.
Task<SocksReply> readReply(Conn& c, const UpstreamError& silent, const UpstreamError* notSocks) {
  // The upstream connects to the target before it replies: that wait holds no reading frame.
  co_await c.waitReadable();
  uint8_t rep[3];
  auto firstErr = co_await c.readExactly(asio::buffer(rep, 1));
  if (firstErr) co_return SocksReply{std::unexpected(silent), false};
  auto restErr = co_await c.readExactly(asio::buffer(rep + 1, sizeof rep - 1));
  if (restErr) co_return SocksReply{std::unexpected(silent), true};
  if (notSocks && rep[0] != kVersion) co_return SocksReply{std::unexpected(*notSocks), true};
  if (rep[1] != kRepOK) co_return SocksReply{std::unexpected(targetError(rep[1])), true};
  auto bound = co_await readSocksAddr(c);
  if (!bound) co_return SocksReply{std::unexpected(errBadReply), true};
  co_return SocksReply{*bound, true};
}

// After the method reply: the login exchange, when the upstream asked for it.
Task<Done> socksLogin(Conn& c, const Upstream& u, uint8_t method) {
  const bool login = !u.username.empty();
  switch (method) {
    case kMethodNone:
      co_return Done();
    case kMethodLogin:
      break;
    case kMethodRefused:
      co_return std::unexpected(login ? errNoMethods : errNeedLogin);
    default:
      co_return std::unexpected(errMethod);
  }
  if (!login) co_return std::unexpected(errNeedLogin);
  auto rep = co_await sendForReply(c, loginMessage(u.username, u.password), errLoginClosed);
  if (!rep) co_return std::unexpected(rep.error());
  if ((*rep)[1] != kLoginOK) co_return std::unexpected(errLoginRejected);
  co_return Done();
}

}  // namespace

// Codes outside the table keep their number: 9 becomes "upstream: SOCKS5 error 9".
std::string socksReplyText(uint8_t code) {
  switch (code) {
    case kRepGeneral: return "upstream: general failure";
    case kRepNotAllowed: return "upstream: connection not allowed";
    case kRepNetUnreachable: return "upstream: network unreachable";
    case kRepHostUnreachable: return "upstream: host unreachable";
    case kRepRefused: return "upstream: connection refused by target";
    case kRepTtlExpired: return "upstream: TTL expired";
    case kRepCommand: return "upstream: command not supported";
    case kRepAddrType: return "upstream: address type not supported";
    default: return "upstream: SOCKS5 error " + std::to_string(code);
  }
}

Task<std::expected<void, UpstreamError>> socksGreetLogin(Conn& c, const Upstream& u) {
  auto greeted = co_await sendForReply(c, stepGreeting(u), errNoGreeting, true);
  if (!greeted) co_return std::unexpected(greeted.error());
  co_return co_await socksLogin(c, u, (*greeted)[1]);
}

Task<std::expected<void, UpstreamError>> socksSendCommand(Conn& c, uint8_t cmd, std::string_view host,
                                                         int64_t port) {
  const std::string req = requestMessage(cmd, host, port);
  auto sent = co_await c.writeAll(asio::buffer(req));
  if (sent.ec) co_return std::unexpected(errClosed);
  co_return Done();
}

// Not a coroutine itself: the reply's reader is all the wait holds.
Task<SocksReply> socksCommandReply(Conn& c) { return readReply(c, errAfterRequest, nullptr); }

Task<UpResult<SocksAddr>> socksCommand(Conn& c, uint8_t cmd, std::string_view host, int64_t port) {
  auto sent = co_await socksSendCommand(c, cmd, host, port);
  if (!sent) co_return std::unexpected(sent.error());
  auto reply = co_await socksCommandReply(c);
  co_return std::move(reply.bound);
}

Task<UpResult<SocksAddr>> socksRequest(Conn& c, const Upstream& u, uint8_t cmd, std::string_view host,
                                       int64_t port) {
  auto loggedIn = co_await socksGreetLogin(c, u);
  // A greeting or login error is passed on unchanged, before any request is sent.
  if (!loggedIn) co_return std::unexpected(loggedIn.error());
  co_return co_await socksCommand(c, cmd, host, port);
}

Task<std::expected<void, UpstreamError>> socksPipelinedSend(Conn& c, const Upstream& u, std::string_view host,
                                                            int64_t port) {
  const bool login = !u.username.empty();
  auto greeted = co_await sendForReply(c, pipelinedMessage(u, host, port), pipeNoGreeting, true);
  if (!greeted) co_return std::unexpected(greeted.error());
  const uint8_t method = (*greeted)[1];
  if (method == kMethodRefused) co_return std::unexpected(login ? errNoMethods : errNeedLogin);
  if (method != (login ? kMethodLogin : kMethodNone)) co_return std::unexpected(pipeMethod);
  co_return Done();
}

Task<std::expected<void, UpstreamError>> socksPipelinedLogin(Conn& c, const Upstream& u) {
  // No login was sent, so no reply to one will come. Reading here would swallow the start of the
  // request reply.
  if (u.username.empty()) co_return Done();
  uint8_t rep[2];
  auto loginErr = co_await c.readExactly(asio::buffer(rep, 2));
  if (loginErr) co_return std::unexpected(pipeNoLogin);
  if (rep[0] != kLoginVersion) co_return std::unexpected(pipeBadLogin);
  if (rep[1] != kLoginOK) co_return std::unexpected(errLoginRejected);
  co_return Done();
}

Task<std::expected<void, UpstreamError>> socksPipelinedReply(Conn& c) {
  auto reply = co_await readReply(c, pipeNoReply, &pipeBadReply);
  if (!reply.bound) co_return std::unexpected(reply.bound.error());
  co_return Done();
}

Task<std::expected<void, UpstreamError>> socksPipelined(Conn& c, const Upstream& u, std::string_view host,
                                                        int64_t port) {
  auto sent = co_await socksPipelinedSend(c, u, host, port);
  if (!sent) co_return sent;
  // What follows the method reply: the login reply, when a login was sent, and the request
  // reply. Waited for here, before the frames that read them exist.
  co_await c.waitReadable();
  auto login = co_await socksPipelinedLogin(c, u);
  if (!login) co_return login;
  co_return co_await socksPipelinedReply(c);
}

}  // namespace vh
