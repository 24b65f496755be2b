// The HTTP front end's standalone rules: the Proxy-Authorization check, host-and-port texts, the
// upgrade test, URL reading, and the error pages with their status codes.
#include <gtest/gtest.h>

#include "http_peers.hpp"
#include "proxy/http.hpp"
#include "upstream/iplit.hpp"

namespace vh::test {
namespace {

std::shared_ptr<Proxy> idleProxy(asio::io_context& io, const std::string& user, const std::string& pass) {
  auto p = Proxy::listen(io.get_executor(), 0);
  EXPECT_TRUE(p.has_value());
  if (!p) return nullptr;
  (*p)->setLocalKey(user, pass);
  return *p;
}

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
  EXPECT_EQ(httpErrText(502, "upstream failed"),
            "HTTP/1.1 502 Bad Gateway\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 40\r\n"
            "\r\n"
            "Quorvane Vantry Helper: upstream failed\n");
  EXPECT_EQ(firstLine(httpErrText(400, "x")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(firstLine(httpErrText(504, "x")), "HTTP/1.1 504 Gateway Timeout");

  struct Case {
    UpstreamCode code;
    int status;
  } cases[] = {{UpstreamCode::timeout, 504}, {UpstreamCode::unreachable, 502}, {UpstreamCode::protocol, 502},
               {UpstreamCode::auth, 502},    {UpstreamCode::target, 502},      {UpstreamCode::noUpstream, 502},
               {UpstreamCode::pipeline, 502}};
  for (const auto& c : cases) EXPECT_EQ(httpCodeFor(UpstreamError{c.code, "m"}), c.status) << codeText(c.code);
  EXPECT_EQ(httpCodeFor(errNoUpstream), 502);
}

}  // namespace
}  // namespace vh::test
