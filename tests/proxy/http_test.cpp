// The HTTP front end's standalone rules: the Proxy-Authorization check, host-and-port texts, the
// upgrade test, URL reading, and the error pages with their status codes.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

#include "http_peers.hpp"
#include "proxy/http.hpp"
#include "upstream/iplit.hpp"

namespace vh::test {
namespace {

// Listens on port 0, so the system picks a free port and tests cannot collide on one. Callers get
// null when listening fails and must check for it before use.
std::shared_ptr<Proxy> idleProxy(asio::io_context& io, const std::string& user, const std::string& pass) {
  auto p = Proxy::listen(io.get_executor(), 0);
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value, which does not
  // compile in a function that returns a pointer.
  EXPECT_TRUE(p.has_value());
  if (!p) return nullptr;
  (*p)->setLocalKey(user, pass);
  return *p;
}

// nullopt leaves the Proxy-Authorization field out altogether, while an empty string adds it with
// an empty value, so the table can test the two cases apart.
http::fields withAuth(std::optional<std::string> value) {
  http::fields f;
  f.set(http::field::user_agent, "test");
  if (value) f.set(http::field::proxy_authorization, *value);
  return f;
}

TEST(ProxyAuth, BasicLoginTable) {
  asio::io_context io;
  // A key with colons: only the first colon of the decoded text separates user and password.
  auto px = idleProxy(io, "qvvantry", "k3y:with:co~lons");
  ASSERT_TRUE(px);
  const std::string good = encodeBase64("qvvantry:k3y:with:co~lons");
  // The cases below need a padded form with a '+' in it.
  ASSERT_EQ(good.back(), '=');
  ASSERT_NE(good.find('+'), std::string::npos);
  std::string unpadded = good;
  while (unpadded.back() == '=') unpadded.pop_back();
  std::string urlSafe = good;
  for (auto& c : urlSafe)
    if (c == '+') c = '-';

  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool ok;
  } cases[] = {
      {"scheme as usual", "Basic " + good, true},
      {"scheme in capitals", "BASIC " + good, true},
      {"scheme in mixed case", "bAsIc " + good, true},
      {"white space around the credentials", "Basic   " + good + " \t", true},
      {"no space after the scheme", "Basic" + good, false},
      {"tab instead of the space", "Basic\t" + good, false},
      {"other scheme", "Bearer " + good, false},
      {"no header", std::nullopt, false},
      {"empty header", "", false},
      {"scheme alone", "Basic ", false},
      {"too short for the scheme", "Basi", false},
      {"padding left off", "Basic " + unpadded, false},
      {"bytes after the padding", "Basic " + good + "QQ==", false},
      {"not base64", "Basic qvvantry:k3y:with:co~lons", false},
      {"no colon in the decoded text", "Basic " + encodeBase64("qvvantry"), false},
      {"password cut at its own colon", "Basic " + encodeBase64("qvvantry:k3y"), false},
      {"wrong password", "Basic " + encodeBase64("qvvantry:k3y:with:co~lonz"), false},
      {"wrong user", "Basic " + encodeBase64("qvvantrx:k3y:with:co~lons"), false},
      {"url-safe alphabet", "Basic " + urlSafe, false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxyAuthOK(px->login(), withAuth(c.header)), c.ok) << c.name;

  auto open = idleProxy(io, "", "");
  ASSERT_TRUE(open);
  EXPECT_TRUE(proxyAuthOK(open->login(), withAuth(std::nullopt))) << "no login installed: everything passes";
  EXPECT_TRUE(proxyAuthOK(open->login(), withAuth("garbage"))) << "no login installed: everything passes";
}

TEST(HttpTexts, SplitHostPortTable) {
  struct Case {
    const char* in;
    int64_t def;
    bool ok;
    const char* host;
    int64_t port;
  } cases[] = {
      {"example.com:8080", 443, true, "example.com", 8080},
      {"example.com", 443, true, "example.com", 443},
      {"example.com", 80, true, "example.com", 80},
      {"[2001:db8::1]:8443", 443, true, "2001:db8::1", 8443},
      {"[2001:db8::1]", 443, true, "2001:db8::1", 443},
      {"127.0.0.1:1", 80, true, "127.0.0.1", 1},
      {"h:65535", 80, true, "h", 65535},
      {"h:+80", 443, true, "h", 80},
      {"h:0080", 443, true, "h", 80},
      {"h:0", 443, false, "", 0},
      {"h:65536", 443, false, "", 0},
      {"h:99999999999999999999", 443, false, "", 0},
      {"h:-80", 443, false, "", 0},
      {"h:", 443, false, "", 0},
      {"h:8x", 443, false, "", 0},
      {":80", 443, false, "", 0},
      {"[]:80", 443, false, "", 0},
      {"", 443, false, "", 0},
      {"[]", 443, false, "", 0},
      {"2001:db8::1", 443, false, "", 0},
      {"a:b:80", 443, false, "", 0},
      {"[::1]:80:1", 443, false, "", 0},
      {"[::1", 443, false, "", 0},
      {"h]:80", 443, false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = splitHostPort(c.in, c.def);
    EXPECT_EQ(hp.has_value(), c.ok) << c.in;
    if (hp && c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
  EXPECT_EQ(joinHostPort("2001:db8::1", 80), "[2001:db8::1]:80");
  EXPECT_EQ(joinHostPort("example.com", 8080), "example.com:8080");
}

TEST(HttpTexts, IsUpgradeTable) {
  struct Case {
    const char* name;
    // A list of pairs rather than a map, since the order and repetition of a name matter in the
    // last row.
    std::vector<std::pair<const char*, const char*>> fields;
    bool up;
  } cases[] = {
      {"websocket handshake", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, true},
      {"token among others, any case", {{"Upgrade", "h2c"}, {"Connection", "keep-alive, UPGRADE"}}, true},
      {"no Connection header", {{"Upgrade", "websocket"}}, false},
      {"Connection without the token", {{"Upgrade", "websocket"}, {"Connection", "keep-alive"}}, false},
      {"empty Upgrade", {{"Upgrade", ""}, {"Connection", "Upgrade"}}, false},
      {"no Upgrade", {{"Connection", "Upgrade"}}, false},
      {"only the first Connection counts", {{"Upgrade", "websocket"}, {"Connection", "close"}, {"Connection", "Upgrade"}}, false},
  };
  for (const auto& c : cases) {
    http::fields f;
    // insert keeps an earlier field of the same name. With set, the second Connection would
    // replace "close" and the last row would count as an upgrade.
    for (auto [n, v] : c.fields) f.insert(n, v);
    EXPECT_EQ(isUpgrade(f), c.up) << c.name;
  }
}

TEST(HttpTexts, TargetTable) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    const char* origin;
  } cases[] = {
      {"http://example.com/a?b=1", true, "example.com", "/a?b=1"},
      {"http://example.com:8080/a?b=1", true, "example.com:8080", "/a?b=1"},
      {"HTTP://Example.com", true, "Example.com", "/"},
      {"http://example.com?x=1", true, "example.com", "/?x=1"},
      {"http://user:pw@example.com/p#frag", true, "example.com", "/p"},
      {"http://[2001:db8::1]:8080/", true, "[2001:db8::1]:8080", "/"},
      {"https://example.com/", false, "", ""},
      {"/a?b=1", false, "", ""},
      {"http:///a", false, "", ""},
      {"http:example.com", false, "", ""},
      {"ftp://example.com/", false, "", ""},
      {"*", false, "", ""},
  };
  for (const auto& c : cases) {
    auto t = parseHttpTarget(c.url);
    EXPECT_EQ(t.has_value(), c.ok) << c.url;
    if (t && c.ok) {
      EXPECT_EQ(t->hostPart, c.host) << c.url;
      EXPECT_EQ(t->originForm, c.origin) << c.url;
    }
  }
}

TEST(HttpTexts, ErrorPagesAndTheirCodes) {
  EXPECT_EQ(httpErrText(502, "upstream failed", {"connection_refused", "cannot reach upstream proxy"}),
            "HTTP/1.1 502 Bad Gateway\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Proxy-Status: QuorvaneVantryHelper; error=connection_refused; details=\"cannot reach upstream proxy\"\r\n"
            "Content-Length: 40\r\n"
            "\r\n"
            "Quorvane Vantry Helper: upstream failed\n");
  EXPECT_EQ(firstLine(httpErrText(400, "x", requestRefused("x"))), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(firstLine(httpErrText(504, "x", {"connection_timeout", "x"})), "HTTP/1.1 504 Gateway Timeout");

  struct Case {
    UpstreamCode code;
    int status;
  } cases[] = {{UpstreamCode::timeout, 504}, {UpstreamCode::unreachable, 502}, {UpstreamCode::protocol, 502},
               {UpstreamCode::auth, 502},    {UpstreamCode::target, 502},      {UpstreamCode::noUpstream, 502},
               {UpstreamCode::pipeline, 502}};
  for (const auto& c : cases) EXPECT_EQ(httpCodeFor(UpstreamError{c.code, "m"}), c.status) << codeText(c.code);
  EXPECT_EQ(httpCodeFor(errNoUpstream), 502);
}

// Every failure the connector reports, by code and by where it came from, names the error type
// that fits it and carries the connector's message; an HTTP upstream's status goes with it.
TEST(ProxyStatusField, NamesEachFailureOfTheConnector) {
  using C = UpstreamCode;
  const error_code certFailed(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED)),
                              asio::error::get_ssl_category());
  const error_code otherTls(static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER)),
                            asio::error::get_ssl_category());
  const std::string tls = "TLS handshake with upstream proxy failed";
  const std::string httpAuth = "upstream HTTP proxy rejected the username or password";
  struct Case {
    const char* name;
    UpstreamError e;
    std::string field;  // after the helper's name
  } cases[] = {
      {"no upstream", errNoUpstream,
       "error=proxy_configuration_error; details=\"no upstream proxy set: choose one in the Quorvane Vantry extension\""},
      {"port closed", {C::unreachable, "cannot reach upstream proxy", {}, asio::error::connection_refused},
       "error=connection_refused; details=\"cannot reach upstream proxy\""},
      {"no route", {C::unreachable, "cannot reach upstream proxy", {}, asio::error::network_unreachable},
       "error=destination_ip_unroutable; details=\"cannot reach upstream proxy\""},
      {"host unreachable", {C::unreachable, "cannot reach upstream proxy", {}, asio::error::host_unreachable},
       "error=destination_ip_unroutable; details=\"cannot reach upstream proxy\""},
      {"name not found", {C::unreachable, "cannot reach upstream proxy", {}, asio::error::host_not_found},
       "error=dns_error; details=\"cannot reach upstream proxy\""},
      {"reset while connecting", {C::unreachable, "cannot reach upstream proxy", {}, asio::error::connection_reset},
       "error=destination_unavailable; details=\"cannot reach upstream proxy\""},
      {"closed before the request", {C::unreachable, "upstream closed the connection"},
       "error=connection_terminated; details=\"upstream closed the connection\""},
      {"connect timed out", {C::timeout, "upstream proxy did not answer", {}, asio::error::timed_out},
       "error=connection_timeout; details=\"upstream proxy did not answer\""},
      {"dial's own limit", {C::timeout, "upstream proxy did not answer"},
       "error=connection_timeout; details=\"upstream proxy did not answer\""},
      {"name lookup timed out", {C::timeout, "upstream proxy did not answer", {}, asio::error::host_not_found_try_again},
       "error=dns_timeout; details=\"upstream proxy did not answer\""},
      {"certificate refused", {C::protocol, tls, {}, certFailed}, "error=tls_certificate_error; details=\"" + tls + "\""},
      {"TLS spoken wrong", {C::protocol, tls, {}, otherTls}, "error=tls_protocol_error; details=\"" + tls + "\""},
      {"TLS cut off", {C::protocol, tls, {}, asio::ssl::error::stream_truncated},
       "error=tls_protocol_error; details=\"" + tls + "\""},
      {"TLS never answered", {C::protocol, tls, {}, asio::error::timed_out},
       "error=connection_read_timeout; details=\"" + tls + "\""},
      {"not an HTTP proxy", {C::protocol, "upstream is not an HTTP proxy (bad CONNECT reply)"},
       "error=http_protocol_error; details=\"upstream is not an HTTP proxy (bad CONNECT reply)\""},
      {"not a SOCKS5 proxy", {C::protocol, "upstream is not a SOCKS5 proxy"},
       "error=http_protocol_error; details=\"upstream is not a SOCKS5 proxy\""},
      {"SOCKS5 greeting unanswered", {C::protocol, "upstream is not a SOCKS5 proxy (no greeting reply)"},
       "error=http_protocol_error; details=\"upstream is not a SOCKS5 proxy (no greeting reply)\""},
      {"closed after the request", {C::protocol, "upstream closed the connection after the request"},
       "error=connection_terminated; details=\"upstream closed the connection after the request\""},
      {"SOCKS5 login refused", {C::auth, "upstream SOCKS5 proxy rejected the username or password"},
       "error=proxy_configuration_error; details=\"upstream SOCKS5 proxy rejected the username or password\""},
      {"SOCKS5 login missing", {C::auth, "upstream SOCKS5 proxy requires a username and password"},
       "error=proxy_configuration_error; details=\"upstream SOCKS5 proxy requires a username and password\""},
      {"HTTP 407", {C::auth, httpAuth, {}, {}, 407},
       "error=proxy_configuration_error; received-status=407; details=\"" + httpAuth + "\""},
      {"HTTP 401", {C::auth, httpAuth, {}, {}, 401},
       "error=proxy_configuration_error; received-status=401; details=\"" + httpAuth + "\""},
      {"HTTP 403", {C::target, "upstream HTTP proxy answered 403", {}, {}, 403},
       "error=http_request_denied; received-status=403; details=\"upstream HTTP proxy answered 403\""},
      {"HTTP 504", {C::target, "upstream HTTP proxy answered 504", {}, {}, 504},
       "error=connection_timeout; received-status=504; details=\"upstream HTTP proxy answered 504\""},
      {"HTTP 502", {C::target, "upstream HTTP proxy answered 502", {}, {}, 502},
       "error=destination_unavailable; received-status=502; details=\"upstream HTTP proxy answered 502\""},
      {"SOCKS5 not allowed", {C::target, socksReplyText(2), 2},
       "error=http_request_denied; details=\"upstream: connection not allowed\""},
      {"SOCKS5 network unreachable", {C::target, socksReplyText(3), 3},
       "error=destination_ip_unroutable; details=\"upstream: network unreachable\""},
      {"SOCKS5 host unreachable", {C::target, socksReplyText(4), 4},
       "error=destination_unavailable; details=\"upstream: host unreachable\""},
      {"SOCKS5 refused", {C::target, socksReplyText(5), 5},
       "error=connection_refused; details=\"upstream: connection refused by target\""},
      {"SOCKS5 TTL expired", {C::target, socksReplyText(6), 6}, "error=connection_timeout; details=\"upstream: TTL expired\""},
      {"SOCKS5 general failure", {C::target, socksReplyText(1), 1},
       "error=destination_unavailable; details=\"upstream: general failure\""},
      {"SOCKS5 unknown code", {C::target, socksReplyText(0x42), 0x42},
       "error=destination_unavailable; details=\"upstream: SOCKS5 error 66\""},
      {"destination no host name", errBadDestHost,
       "error=http_request_error; details=\"destination is not a valid host name\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxyStatusValue(proxyStatusFor(c.e)), "QuorvaneVantryHelper; " + c.field) << c.name;
}

// details is an sf-string: quotes and backslashes escaped, only printable ASCII, a line at most.
TEST(ProxyStatusField, DetailsAreAStructuredString) {
  struct Case {
    std::string details, written;
  } cases[] = {
      {"plain words", "\"plain words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\r\nX-Injected: 1", "\"line??X-Injected: 1\""},
      {std::string("nul\0tab\t", 8), "\"nul?tab?\""},
      {"caf\xc3\xa9 \x7f", "\"caf?? ?\""},
      {"", "\"\""},
      {std::string(500, 'x'), "\"" + std::string(200, 'x') + "\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxyStatusValue({"http_protocol_error", c.details}), "QuorvaneVantryHelper; error=http_protocol_error; details=" + c.written)
        << c.details;
}

// What reading the site's answer met names the type of its "bad answer" page.
TEST(ProxyStatusField, BadAnswersByWhatWasMet) {
  struct Case {
    error_code ec;
    std::string_view type;
  } cases[] = {
      {asio::error::timed_out, "http_response_timeout"},
      {http::error::end_of_stream, "connection_terminated"},
      {asio::error::connection_reset, "connection_terminated"},
      {http::error::partial_message, "http_response_incomplete"},
      {http::error::header_limit, "http_response_header_section_size"},
      {http::error::bad_chunk, "http_response_transfer_coding"},
      {http::error::bad_transfer_encoding, "http_response_transfer_coding"},
      {http::error::bad_version, "http_protocol_error"},
      {http::error::bad_field, "http_protocol_error"},
      {{}, "http_protocol_error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(badAnswerFrom(c.ec), (ProxyStatus{c.type, "bad answer from the site"})) << c.ec.message();
  }
  EXPECT_EQ(requestRefused("bad target"), (ProxyStatus{"http_request_error", "bad target"}));
}

}  // namespace
}  // namespace vh::test
