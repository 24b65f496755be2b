// Pure pieces of the control server: the page renderer and the request target.
#include <gtest/gtest.h>

#include "control/page.hpp"
#include "control/request.hpp"

namespace vh {
namespace {

TEST(RenderPage, EscapesByWhereTheActionStands) {
  const std::map<std::string, std::string> f = {{"A", "x<b>&\"y'"}, {"T", "a\"</script><\u2028&"}};
  struct Case {
    std::string tpl, want;
  } cases[] = {
      {"<p>{{.A}}</p>", "<p>x&lt;b&gt;&amp;&#34;y&#39;</p>"},
      {"<title>{{ .A }}</title>", "<title>x&lt;b&gt;&amp;&#34;y&#39;</title>"},
      {"<script>const T = {{.T}};</script>", "<script>const T = \"a\\\"\\u003c/script\\u003e\\u003c\\u2028\\u0026\";</script>"},
      {"<SCRIPT type=\"module\">x={{.A}}</SCRIPT><i>{{.A}}</i>",
       "<SCRIPT type=\"module\">x=\"x\\u003cb\\u003e\\u0026\\\"y'\"</SCRIPT><i>x&lt;b&gt;&amp;&#34;y&#39;</i>"},
      {"<scripts>{{.A}}</scripts>", "<scripts>x&lt;b&gt;&amp;&#34;y&#39;</scripts>"},
      {"no actions", "no actions"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = renderPage(c.tpl, f);
    ASSERT_TRUE(r.has_value()) << c.tpl << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.tpl;
  }
}

TEST(RenderPage, BrokenActionsStopWithWhatWasRendered) {
  const std::map<std::string, std::string> f = {{"A", "a"}};
  struct Case {
    std::string tpl, partial;
  } cases[] = {
      {"<p>{{.A}}</p>{{.Missing}}tail", "<p>a</p>"},
      {"<p>{{.A}} {{.A", "<p>a "},
      {"{{A}}", ""},
  };
  for (const auto& c : cases) {
    auto r = renderPage(c.tpl, f);
    ASSERT_FALSE(r.has_value()) << c.tpl;
    EXPECT_EQ(r.error().partial, c.partial) << c.tpl;
  }
}

TEST(StatusPage, PlaceholderRendersAndLogoIsAPNG) {
  auto r = renderPage(pageTemplate(), {{"App", "Quorvane Vantry Helper"}, {"Version", "1.0.1"}, {"Token", "ab12"}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_NE(r->find("const T = \"ab12\";"), std::string::npos);
  EXPECT_NE(r->find("Quorvane Vantry Helper v1.0.1"), std::string::npos);
  std::string_view png = logoPNG();
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // IHDR: 128 by 128, 8-bit RGBA.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(png.substr(16, 8), std::string_view("\0\0\0\x80\0\0\0\x80", 8));
  EXPECT_EQ(png[24], 8);
  EXPECT_EQ(png[25], 6);
}

TEST(Target, ParsesTheFormsARequestLineUses) {
  struct Case {
    std::string target;
    bool ok;
    std::string path, query, host;
  } cases[] = {
      {"/", true, "/", "", ""},
      {"/status?k=abc", true, "/status", "k=abc", ""},
      {"/a%20b/%2F?x", true, "/a b//", "x", ""},
      {"/a+b", true, "/a+b", "", ""},
      {"/api/ping?", true, "/api/ping", "", ""},
      {"//x/y", true, "//x/y", "", ""},
      {"http://127.0.0.1:80/api/ping?k=1", true, "/api/ping", "k=1", "127.0.0.1:80"},
      {"http://user@localhost:9", true, "", "", "localhost:9"},
      {"http:///p", true, "/p", "", ""},
      {"mailto:x", true, "", "", ""},
      {"*", true, "*", "", ""},
      {"/%zz", false, "", "", ""},
      {"/%4", false, "", "", ""},
      {"status", false, "", "", ""},
      {"?k=1", false, "", "", ""},
      {"", false, "", "", ""},
      {"1http://x/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.target);
    ASSERT_EQ(t.has_value(), c.ok) << c.target;
    if (!t) continue;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->rawQuery, c.query) << c.target;
    EXPECT_EQ(t->host, c.host) << c.target;
  }
}

TEST(Target, QueryValueIsTheFirstDecodedOne) {
  struct Case {
    std::string query, key, want;
  } cases[] = {
      {"k=abc", "k", "abc"},
      {"k=a&k=b", "k", "a"},
      {"x=1&k=%61b+c", "k", "ab c"},
      {"k=%zz&k=good", "k", "good"},
      {"k;x=1&k=2", "k", "2"},
      {"k", "k", ""},
      {"kk=1", "k", ""},
      {"%6B=v", "k", "v"},
      {"", "k", ""},
      {"&&k=v&", "k", "v"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, c.key), c.want) << c.query;
}

}  // namespace
}  // namespace vh
