#include "proxy/http.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <vector>

#include "common/base64.hpp"
#include "http/token.hpp"
#include "common/text.hpp"
#include "upstream/iplit.hpp"
#include "upstream/tlsclient.hpp"

namespace vh {

namespace {

constexpr std::string_view kPageLead = "Quorvane Vantry Helper: ";
constexpr std::string_view kMsgUpstreamFailed = "upstream failed";
// An error page is small: a browser that does not take it in this time is not waited for.
constexpr auto kPageLimit = std::chrono::seconds(10);
// How the helper names itself in Proxy-Status: an sf-token.
constexpr std::string_view kProxyName = "QuorvaneVantryHelper";
// The connector's messages are a line at most; anything longer is cut.
constexpr size_t kDetailsMax = 200;

namespace beast = boost::beast;

// Decimal 1..65535; a leading '+' is let through as some clients write one.
std::optional<int64_t> parsePort(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v < 1) return std::nullopt;
  return v;
}

std::string_view reasonFor(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 431:
      return "Request Header Fields Too Large";
    case 502:
      return "Bad Gateway";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

constexpr std::string_view kHopByHop[] = {"Proxy-Connection", "Proxy-Authorization", "Proxy-Authenticate",
                                          "Connection",       "Keep-Alive",          "Te",
                                          "Trailer",          "Upgrade"};

}  // namespace

void dropHopByHop(http::fields& f) {
  for (auto name : kHopByHop) f.erase(name);
}

void dropConnectionNamed(http::fields& f, bool upgrade) {
  std::vector<std::string> named;
  auto [from, to] = f.equal_range(http::field::connection);
  for (auto it = from; it != to; ++it)
    forEachListElement(std::string_view(it->value().data(), it->value().size()), [&](std::string_view e) {
      if (isToken(e)) named.emplace_back(e);
    });
  for (const auto& n : named) {
    const auto known = http::string_to_field(n);
    if (known == http::field::content_length || known == http::field::transfer_encoding ||
        known == http::field::host)
      continue;
    if (upgrade && (known == http::field::connection || known == http::field::upgrade)) continue;
    f.erase(n);
  }
}

bool proxyAuthOK(const LocalLogin& want, const http::fields& h) {
  if (want.user.empty()) return true;
  auto it = h.find(http::field::proxy_authorization);
  if (it == h.end()) return false;
  std::string_view v(it->value().data(), it->value().size());
  constexpr std::string_view scheme = "basic ";
  if (v.size() < scheme.size() || !beast::iequals(v.substr(0, scheme.size()), scheme)) return false;
  auto decoded = decodeBase64(trimAsciiSpace(v.substr(scheme.size())));
  if (!decoded) return false;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  return want.admits(std::string_view(*decoded).substr(0, colon), std::string_view(*decoded).substr(colon + 1));
}

bool isUpgrade(const http::fields& h) {
  auto up = h.find(http::field::upgrade);
  if (up == h.end() || up->value().empty()) return false;
  auto conn = h.find(http::field::connection);
  if (conn == h.end()) return false;
  http::token_list tokens(conn->value());
  return std::any_of(tokens.begin(), tokens.end(), [](auto t) { return beast::iequals(t, "upgrade"); });
}

std::optional<HostPort> splitHostPort(std::string_view s, int64_t defaultPort) {
  enum class Fault { none, missingPort, other };
  std::string_view host, port;
  Fault f = Fault::none;
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) {
    f = Fault::missingPort;
  } else if (s.front() == '[') {
    size_t end = s.find(']');
    if (end == std::string_view::npos)
      f = Fault::other;
    else if (end + 1 == s.size())
      f = Fault::missingPort;
    else if (end + 1 != colon)
      f = s[end + 1] == ':' ? Fault::other : Fault::missingPort;
    else
      host = s.substr(1, end - 1);
    if (f == Fault::none && (s.find('[', 1) != std::string_view::npos ||
                             s.find(']', end + 1) != std::string_view::npos))
      f = Fault::other;
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos || s.find_first_of("[]") != std::string_view::npos)
      f = Fault::other;
  }
  if (f == Fault::missingPort) {
    s = stripBrackets(s);
    if (s.empty()) return std::nullopt;
    return HostPort{std::string(s), defaultPort};
  }
  if (f != Fault::none) return std::nullopt;
  port = s.substr(colon + 1);
  auto n = parsePort(port);
  if (!n || host.empty()) return std::nullopt;
  return HostPort{std::string(host), *n};
}


int httpCodeFor(const UpstreamError& e) { return e.code == UpstreamCode::timeout ? 504 : 502; }

std::string proxyStatusValue(const ProxyStatus& s) {
  std::string v(kProxyName);
  v.append("; error=").append(s.error);
  if (s.receivedStatus) v.append("; received-status=").append(std::to_string(*s.receivedStatus));
  v.append("; details=\"");
  for (char c : std::string_view(s.details).substr(0, kDetailsMax)) {
    if (c == '"' || c == '\\') v.push_back('\\');
    v.push_back(c >= 0x20 && c <= 0x7e ? c : '?');
  }
  v.push_back('"');
  return v;
}

ProxyStatus proxyStatusFor(const UpstreamError& e) {
  const error_code& ec = e.sysError;
  auto named = [&](std::string_view type) { return ProxyStatus{type, e.msg, e.httpStatus}; };
  switch (e.code) {
    case UpstreamCode::noUpstream:
      return named("proxy_configuration_error");
    // The login is the helper's own setting for the upstream: a wrong one is an error there.
    case UpstreamCode::auth:
      return named("proxy_configuration_error");
    case UpstreamCode::timeout:
      return named(ec == asio::error::host_not_found_try_again ? "dns_timeout" : "connection_timeout");
    case UpstreamCode::unreachable:
      if (ec == asio::error::connection_refused) return named("connection_refused");
      if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
          ec == asio::error::no_data)
        return named("dns_error");
      if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable)
        return named("destination_ip_unroutable");
      // Connected, then cut off before the request could go.
      if (!ec) return named("connection_terminated");
      return named("destination_unavailable");
    case UpstreamCode::protocol:
      if (certificateRejected(ec)) return named("tls_certificate_error");
      if (e.msg.starts_with("TLS "))
        return named(ec == asio::error::timed_out ? "connection_read_timeout" : "tls_protocol_error");
      if (e.msg == "upstream closed the connection after the request") return named("connection_terminated");
      // The RFC's one type for a next hop that does not speak its protocol as it should.
      return named("http_protocol_error");
    case UpstreamCode::target:
      if (e.socksReply) {
        switch (*e.socksReply) {
          case 0x02: return named("http_request_denied");
          case 0x03: return named("destination_ip_unroutable");
          case 0x05: return named("connection_refused");
          case 0x06: return named("connection_timeout");
          default: return named("destination_unavailable");
        }
      }
      if (e.httpStatus) {
        if (*e.httpStatus == 403) return named("http_request_denied");
        if (*e.httpStatus == 504) return named("connection_timeout");
        return named("destination_unavailable");
      }
      // Refused before anything was sent: the destination the browser named is none.
      return named("http_request_error");
    case UpstreamCode::pipeline:
      return named("http_protocol_error");
  }
  return named("proxy_internal_error");
}

ProxyStatus requestRefused(std::string_view msg) { return ProxyStatus{"http_request_error", std::string(msg)}; }

ProxyStatus badAnswerFrom(error_code ec) {
  auto type = [&]() -> std::string_view {
    if (ec == asio::error::timed_out) return "http_response_timeout";
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::broken_pipe)
      return "connection_terminated";
    if (ec == http::error::partial_message) return "http_response_incomplete";
    if (ec == http::error::header_limit) return "http_response_header_section_size";
    if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
        ec == http::error::bad_transfer_encoding)
      return "http_response_transfer_coding";
    return "http_protocol_error";
  };
  return ProxyStatus{type(), std::string(kMsgBadAnswer)};
}

std::string httpErrText(int status, std::string_view msg, const ProxyStatus& why) {
  std::string body(kPageLead);
  body.append(msg).append("\n");
  std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
  out.append(reasonFor(status)).append("\r\n");
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  out += "Connection: close\r\n";
  out += "Proxy-Status: " + proxyStatusValue(why) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return out + body;
}

Task<void> httpErr(Conn& c, int status, std::string_view msg, ProxyStatus why, bool headOnly) {
  std::string page = httpErrText(status, msg, why);
  // An answer to HEAD has no body, whatever its Content-Length says.
  if (headOnly) page.resize(page.find("\r\n\r\n") + 4);
  co_await c.writeAll(asio::buffer(page));
}

Task<void> sendRefusal(Conn& c, int status, std::string_view msg, bool headOnly) {
  c.setDeadline(kPageLimit);
  return httpErr(c, status, msg, requestRefused(msg), headOnly);
}

Task<void> sendUpstreamFailed(Conn& c, const UpstreamError& e, bool headOnly) {
  c.setDeadline(kPageLimit);
  return httpErr(c, httpCodeFor(e), kMsgUpstreamFailed, proxyStatusFor(e), headOnly);
}

Task<void> sendBadAnswer(Conn& c, error_code ec, bool headOnly) {
  c.setDeadline(kPageLimit);
  return httpErr(c, 502, kMsgBadAnswer, badAnswerFrom(ec), headOnly);
}

std::optional<HttpTarget> parseHttpTarget(std::string_view url) {
  size_t colon = url.find(':');
  if (colon != 4 || !beast::iequals(url.substr(0, 4), "http")) return std::nullopt;
  std::string_view rest = url.substr(5);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // user:password@ belongs to the URL, not to the host.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  rest = rest.substr(0, rest.find('#'));
  HttpTarget t;
  t.hostPart = std::string(authority);
  t.originForm = rest.starts_with("/") ? std::string(rest) : "/" + std::string(rest);
  return t;
}

}  // namespace vh
