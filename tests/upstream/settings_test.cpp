// Upstream settings: normalisation, validation rules and messages, view, equality, JSON body.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <tuple>

#include "common/jsontext.hpp"
#include "support/proc.hpp"
#include "upstream/iplit.hpp"
#include "upstream/upstream.hpp"

namespace vh {
namespace {

// Sets or removes an environment variable for one scope.
using vh::test::EnvVar;

// The port stays a 64-bit integer so that out-of-range values such as -1 and 65536 reach
// validate() unchanged. An empty user and pass together mean no login.
Upstream make(std::string type, std::string host, int64_t port, std::string user = "", std::string pass = "") {
  return Upstream{std::move(type), std::move(host), port, std::move(user), std::move(pass)};
}

// One row of the rule table. The expected type and host are given for failing rows too, because
// normalisation happens even when the settings are then rejected.
struct ValidateCase {
  const char* name;
  Upstream in;
  std::string err;  // empty: valid
  std::string type, host;  // after normalisation
};

TEST(Validate, RulesInOrderWithNormalisation) {
  // Removes the variable for the whole test. With a "1" inherited from the environment, the rows
  // that expect a local address to be refused would pass validation instead.
  EnvVar allow("QVVH_ALLOW_LOCAL_UPSTREAM", nullptr);
  // Pairs on either side of each limit: a host may have 253 bytes but not 254, and a username or
  // password 255 bytes but not 256. 255 is also the most that the one-byte length in a SOCKS5
  // login can express.
  const std::string h253(253, 'a'), h254(254, 'a'), l255(255, 'u'), l256(256, 'u');
  // A row with several faults pins the order of the rules: type "ftp", host "a b" and port 0
  // together must report the type. Trimming comes before the checks and takes Unicode blanks as
  // well as ASCII ones. For " [[2001:db8::1]]] " the blanks go first, then every outer bracket,
  // however unevenly paired, leaving "2001:db8::1". "[]" therefore shrinks to an empty host and
  // fails as "invalid host". Lowercasing applies to the type but not to the host, and it maps
  // U+212A to a plain k, so that spelling of socks5 is accepted.
  const ValidateCase cases[] = {
      {"blanks around SOCKS5", make(" SOCKS5\t", "proxy.example", 1080), "", "socks5", "proxy.example"},
      {"http", make("http", "proxy.example", 8080), "", "http", "proxy.example"},
      {"HTTPS", make("HTTPS", "proxy.example", 443), "", "https", "proxy.example"},
      {"unicode blanks", make("\u3000https\u00a0", "\u2003proxy.example\n", 443), "", "https", "proxy.example"},
      {"kelvin sign lowers to k", make("SOC\u212aS5", "proxy.example", 1080), "", "socks5", "proxy.example"},
      {"socks5h", make("socks5h", "proxy.example", 1080), "type must be socks5, http or https", "socks5h", "proxy.example"},
      {"socks", make("socks", "proxy.example", 1080), "type must be socks5, http or https", "socks", "proxy.example"},
      {"empty type", make("", "proxy.example", 1080), "type must be socks5, http or https", "", "proxy.example"},
      {"bad type before bad host", make("ftp", "a b", 0), "type must be socks5, http or https", "ftp", "a b"},
      {"bracketed IPv6", make("socks5", "[2001:db8::1]", 1080), "", "socks5", "2001:db8::1"},
      {"many brackets", make("socks5", " [[2001:db8::1]]] ", 1080), "", "socks5", "2001:db8::1"},
      {"host keeps case", make("http", "Proxy.Example", 1), "", "http", "Proxy.Example"},
      {"253-byte host", make("http", h253, 1), "", "http", h253},
      {"254-byte host", make("http", h254, 1), "invalid host", "http", h254},
      {"empty host", make("http", "", 1), "invalid host", "http", ""},
      {"only brackets", make("http", "[]", 1), "invalid host", "http", ""},
      {"at sign", make("http", "user@proxy", 1), "invalid host", "http", "user@proxy"},
      {"slash", make("http", "proxy/x", 1), "invalid host", "http", "proxy/x"},
      {"backslash", make("http", "proxy\\x", 1), "invalid host", "http", "proxy\\x"},
      {"question mark", make("http", "proxy?x", 1), "invalid host", "http", "proxy?x"},
      {"hash", make("http", "proxy#x", 1), "invalid host", "http", "proxy#x"},
      {"inner blank", make("http", "pro xy", 1), "invalid host", "http", "pro xy"},
      {"port 0", make("http", "p.example", 0), "invalid port", "http", "p.example"},
      {"port 65536", make("http", "p.example", 65536), "invalid port", "http", "p.example"},
      {"port -1", make("http", "p.example", -1), "invalid port", "http", "p.example"},
      {"port 65535", make("http", "p.example", 65535), "", "http", "p.example"},
      {"255-byte login", make("http", "p.example", 1, l255, l255), "", "http", "p.example"},
      {"256-byte user", make("http", "p.example", 1, l256, ""), "login too long", "http", "p.example"},
      {"256-byte password without user", make("http", "p.example", 1, "", l256), "login too long", "http", "p.example"},
      {"password without user", make("http", "p.example", 1, "", "pw"), "password without username", "http", "p.example"},
      {"user without password", make("http", "p.example", 1, "u", ""), "", "http", "p.example"},
      {"login not trimmed", make("http", "p.example", 1, " u ", " p "), "", "http", "p.example"},
      {"local host", make("socks5", " [[::1]] ", 1080), "upstream must not be a local address", "socks5", "::1"},
      {"localhost", make("socks5", "LocalHost", 1080), "upstream must not be a local address", "socks5", "LocalHost"},
      {"private range is fine", make("socks5", "10.0.0.1", 1080), "", "socks5", "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy because validate() rewrites type and host in place, while c.in is still
    // needed below as the untouched original.
    Upstream u = c.in;
    auto r = u.validate();
    // A valid result is turned into an empty string, so it compares equal to the empty err of a
    // passing row.
    EXPECT_EQ(r ? "" : r.error(), c.err);
    EXPECT_EQ(u.type, c.type);
    EXPECT_EQ(u.host, c.host);
    // The login must come out byte for byte as it went in. Blanks may be part of a credential, so
    // " u " and " p " are kept although type and host are trimmed.
    EXPECT_EQ(u.username, c.in.username);
    EXPECT_EQ(u.password, c.in.password);
  }
}

// The kind is what the type names: at once for a value made from exact text, and from the text
// validate normalised.
TEST(Validate, KindIsWhatTheTypeNames) {
  const std::tuple<const char*, const char*, UpstreamKind> cases[] = {
      {"socks5", "socks5", UpstreamKind::socks5}, {"http", "http", UpstreamKind::http},
      {"https", "https", UpstreamKind::https},    {" SOCKS5\t", "socks5", UpstreamKind::socks5},
      {"HTTPS", "https", UpstreamKind::https},    {"\u3000Http", "http", UpstreamKind::http},
  };
  for (const auto& [text, normal, kind] : cases) {
    SCOPED_TRACE(text);
    Upstream u = make(text, "proxy.example", 1080);
    if (std::string_view(text) == normal) {
      EXPECT_EQ(u.kind(), kind);
    }
    ASSERT_TRUE(u.validate().has_value());
    EXPECT_EQ(u.kind(), kind);
    EXPECT_TRUE(u == make(normal, "proxy.example", 1080)) << "validated equals made from the normal text";
  }
  // A type set afterwards decides on its own: no kind of the old one lingers.
  Upstream u = make("socks5", "proxy.example", 1080);
  u.type = "https";
  EXPECT_EQ(u.kind(), UpstreamKind::https);
  u.type = "ftp";
  EXPECT_EQ(u.kind(), UpstreamKind::http);
  EXPECT_FALSE(u.validate().has_value());
}

// The switch is compared as an exact string: "1" opens it, while "01", "1 " and "true" leave local
// addresses refused. Since the value changes between rounds in one process, validate() has to see
// the current environment and not a value remembered from the first call.
TEST(Validate, LocalHostAllowedOnlyByExactlyOne) {
  const std::pair<const char*, bool> values[] = {
      {nullptr, false}, {"1", true}, {"true", false}, {"yes", false}, {"01", false}, {"1 ", false}, {"", false}};
  for (auto [value, allowed] : values) {
    SCOPED_TRACE(value ? value : "(unset)");
    // Lives for one round of the loop, so each value is undone before the next one is set.
    EnvVar allow("QVVH_ALLOW_LOCAL_UPSTREAM", value);
    // One IPv4 literal, one name and one IPv6 literal, so the switch is shown to cover each way of
    // writing a local host.
    for (const char* host : {"127.0.0.1", "localhost", "::1"}) {
      Upstream u = make("socks5", host, 1080);
      auto r = u.validate();
      EXPECT_EQ(r.has_value(), allowed) << host;
      if (!allowed) {
        EXPECT_EQ(r.error(), "upstream must not be a local address");
      }
    }
  }
}

TEST(IsLoopbackHost, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},      {"LOCALHOST", true},     {"LocalHost", true},     {"a.localhost", true},
      {"x.y.LOCALHOST", true},  {".localhost", true},    {"[localhost]", true},   {"127.0.0.1", true},
      {"127.0.0.2", true},      {"127.255.255.255", true}, {"0.0.0.0", true},     {"::", true},
      {"::1", true},            {"[::1]", true},         {"0:0:0:0:0:0:0:1", true}, {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true}, {"localhost.", false},   {"localhostx", false},   {"xlocalhost", false},
      {"10.0.0.1", false},      {"192.168.1.1", false},  {"fe80::1", false},      {"::2", false},
      {"128.0.0.1", false},     {"::ffff:10.0.0.1", false}, {"127.0.0.01", false}, {"fe80::1%lo", false},
      {"", false},              {"example.com", false},
  };
  for (auto [host, want] : cases) EXPECT_EQ(isLoopbackHost(host), want) << host;
}

// Hosts are taken with any brackets around them, however many and however unmatched; those
// inside stay for the address rules to refuse.
TEST(StripBrackets, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},           {"[]", ""},           {"][", ""},         {"[[]]]", ""},
      {"::1", "::1"},     {"[::1]", "::1"},     {"[[::1]]]", "::1"}, {"]::1[", "::1"},
      {"[::1", "::1"},    {"::1]", "::1"},      {"a[b]c", "a[b]c"}, {"[a[b]c]", "a[b]c"},
      {" [::1] ", " [::1] "}, {"example.com", "example.com"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(stripBrackets(in), out) << in;
}

TEST(Upstream, AddrViewEqual) {
  // An IPv6 host gets brackets, as otherwise the colon before the port could not be told from
  // those inside the address.
  EXPECT_EQ(make("socks5", "2001:db8::1", 1080).addr(), "[2001:db8::1]:1080");
  EXPECT_EQ(make("http", "proxy.example", 8080).addr(), "proxy.example:8080");
  EXPECT_EQ(make("http", "192.0.2.1", 3128).addr(), "192.0.2.1:3128");

  // A username with an empty password still counts as a login; the same settings without a
  // username, below, do not.
  auto v = make("https", "p.example", 443, "u", "").view();
  EXPECT_EQ(v.type, "https");
  EXPECT_EQ(v.host, "p.example");
  EXPECT_EQ(v.port, 443);
  EXPECT_TRUE(v.hasLogin);
  EXPECT_FALSE(make("https", "p.example", 443, "", "").view().hasLogin);
  // Compares the whole text, so the key order is fixed too, and a username or password slipping
  // into the view would break the match.
  EXPECT_EQ(jsonCompact(v.toJson()), R"({"type":"https","host":"p.example","port":443,"hasLogin":true})");
  EXPECT_FALSE(view(std::nullopt).has_value());
  EXPECT_EQ(view(make("http", "h", 1))->host, "h");

  Upstream base = make("socks5", "h.example", 1080, "u", "p");
  // Two absent settings are equal, but an absent one never equals a present one, whichever side it
  // is on.
  EXPECT_TRUE(equal(base, base));
  EXPECT_TRUE(equal(std::nullopt, std::nullopt));
  EXPECT_FALSE(equal(base, std::nullopt));
  EXPECT_FALSE(equal(std::nullopt, base));
  // Each entry differs from base in exactly one field, so leaving any field out of the comparison
  // makes one of them fail. Host, username and password differ only by case ("p" against "P"),
  // which shows the comparison is exact even for host names.
  const Upstream differing[] = {make("http", "h.example", 1080, "u", "p"), make("socks5", "H.example", 1080, "u", "p"),
                                make("socks5", "h.example", 1081, "u", "p"), make("socks5", "h.example", 1080, "U", "p"),
                                make("socks5", "h.example", 1080, "u", "P")};
  for (const auto& d : differing) EXPECT_FALSE(equal(base, d)) << d.type << " " << d.host << " " << d.port;
}

TEST(UpstreamError, TextForm) {
  EXPECT_EQ(codeText(errNoUpstream.code), "no-upstream");
  EXPECT_EQ(errNoUpstream.error(),
            "no-upstream: no upstream proxy set: choose one in the Quorvane Vantry extension");
  // The code text is put in front of a message that already has a prefix of its own, hence the two
  // colons in "target: upstream: TTL expired".
  EXPECT_EQ((UpstreamError{UpstreamCode::target, "upstream: TTL expired"}.error()), "target: upstream: TTL expired");
  const std::pair<UpstreamCode, const char*> texts[] = {
      {UpstreamCode::noUpstream, "no-upstream"}, {UpstreamCode::unreachable, "unreachable"},
      {UpstreamCode::timeout, "timeout"},        {UpstreamCode::protocol, "protocol"},
      {UpstreamCode::auth, "auth"},              {UpstreamCode::target, "target"},
      {UpstreamCode::pipeline, "pipeline"},
  };
  for (auto [code, text] : texts) EXPECT_EQ(codeText(code), text);
}

// The want field is compared only when ok is true; rejected bodies leave it at its default.
struct JsonCase {
  const char* body;
  bool ok;
  Upstream want;
};

TEST(UpstreamFromJson, KeysTypesAndCase) {
  // Keys match by case folding, which also takes U+017F for s. Unknown keys are skipped, and null,
  // as a value or as the whole body, leaves the fields empty. The port must be written as an
  // integer that fits 64 signed bits: 1e3 is refused although it equals 1000, and
  // 18446744073709551615 is too large. Range is not judged here, so -5 is read successfully and is
  // left for validate() to refuse.
  const JsonCase cases[] = {
      {R"({"type":"socks5","host":"h","port":1080,"username":"u","password":"p"})", true,
       make("socks5", "h", 1080, "u", "p")},
      {R"({"type":"http","host":"h","port":8080})", true, make("http", "h", 8080)},
      {R"({"TYPE":"http","Host":"h","PORT":1,"UserName":"u","PASSWORD":"p"})", true, make("http", "h", 1, "u", "p")},
      {R"({"hoſt":"h"})", true, make("", "h", 0)},
      {R"({"Host":"upper","host":"exact"})", true, make("", "exact", 0)},
      {R"({"type":"http","extra":{"a":[1,2]},"port":2})", true, make("http", "", 2)},
      {R"({"type":null,"port":null})", true, make("", "", 0)},
      {"null", true, make("", "", 0)},
      {R"({"port":"1080"})", false, {}},
      {R"({"port":1080.5})", false, {}},
      {R"({"port":1e3})", false, {}},
      {R"({"port":18446744073709551615})", false, {}},
      {R"({"port":-5})", true, make("", "", -5)},
      {R"({"host":5})", false, {}},
      {R"({"username":true})", false, {}},
      {R"({"password":["x"]})", false, {}},
      {"[1]", false, {}},
      {R"("text")", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A fresh object for each row, so a key absent from this body cannot show a value left by the
    // previous one.
    Upstream u;
    auto r = upstreamFromJson(Json::parse(c.body), u);
    // A mismatch here ends the whole table, not just this row; the trace above names the body that
    // caused it.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_TRUE(u == c.want) << u.type << "|" << u.host << "|" << u.port << "|" << u.username << "|"
                                   << u.password;
    }
  }
}

}  // namespace
}  // namespace vh
