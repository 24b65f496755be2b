// Pure pieces of the control server: the page renderer, the page and logo, the request target.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "control/page.hpp"
#include "control/request.hpp"

namespace vh {
namespace {

// The two sentences of the settings list that name systems, on macOS and on Linux.
const char* const kOtherAppsMac =
    "Carries only the traffic of the browser where Quorvane Vantry is installed (Chrome / Edge). Other apps and "
    "the rest of Windows / macOS are not touched.";
const char* const kOtherAppsLinux =
    "Carries only the traffic of the browser where Quorvane Vantry is installed (Chrome / Edge). Other apps and "
    "the rest of Linux are not touched.";
const char* const kUninstallMac = "Uninstall anytime (Windows: Settings &gt; Apps; Mac: run uninstall.command).";
const char* const kUninstallLinux = "Uninstall anytime (run vantry-helper --uninstall).";

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
  return n;
}

TEST(RenderPage, EscapesByWhereTheActionStands) {
  const std::string evil = "</script><script>alert(1)</script>";
  const std::map<std::string, std::string> f = {
      {"A", "x<b>&\"y'"}, {"T", "a\"</script><\u2028&"}, {"E", evil}, {"L", "1\u20282\u20293\n4\\"}};
  struct Case {
    std::string tpl, want;
  } cases[] = {
      {"<p>{{.A}}</p>", "<p>x&lt;b&gt;&amp;&#34;y&#39;</p>"},
      {"<title>{{ .A }}</title>", "<title>x&lt;b&gt;&amp;&#34;y&#39;</title>"},
      {"<a title=\"{{.A}}\" data-x='{{.A}}'>", "<a title=\"x&lt;b&gt;&amp;&#34;y&#39;\" data-x='x&lt;b&gt;&amp;&#34;y&#39;'>"},
      {"<script>const T = {{.T}};</script>", "<script>const T = \"a\\\"\\u003c/script\\u003e\\u003c\\u2028\\u0026\";</script>"},
      {"<script>const T = {{.E}};</script>",
       "<script>const T = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
      {"<script>x={{.L}}</script>", "<script>x=\"1\\u20282\\u20293\\n4\\\\\"</script>"},
      {"<SCRIPT type=\"module\">x={{.A}}</SCRIPT><i>{{.A}}</i>",
       "<SCRIPT type=\"module\">x=\"x\\u003cb\\u003e\\u0026\\\"y'\"</SCRIPT><i>x&lt;b&gt;&amp;&#34;y&#39;</i>"},
      // Inside a script string the value joins the string, escaped for either quote.
      {"<script>a=\"p{{.A}}\";b='q{{.A}}'</script>",
       "<script>a=\"px\\u003cb\\u003e\\u0026\\\"y\\u0027\";b='qx\\u003cb\\u003e\\u0026\\\"y\\u0027'</script>"},
      // Strings, escapes and comments that hold quotes do not confuse where code resumes.
      {"<script>s=\"it's \\\" x\"; // don't\n/* \"' */ t={{.A}}</script>",
       "<script>s=\"it's \\\" x\"; // don't\n/* \"' */ t=\"x\\u003cb\\u003e\\u0026\\\"y'\"</script>"},
      // A quoted attribute, a comment or a style sheet that merely mentions script starts none.
      {"<p title=\"<script>\">{{.A}}</p>", "<p title=\"<script>\">x&lt;b&gt;&amp;&#34;y&#39;</p>"},
      {"<!-- <script> -->{{.A}}", "<!-- <script> -->x&lt;b&gt;&amp;&#34;y&#39;"},
      {"<style>a{}</style>{{.A}}", "<style>a{}</style>x&lt;b&gt;&amp;&#34;y&#39;"},
      {"<scripts>{{.A}}</scripts>", "<scripts>x&lt;b&gt;&amp;&#34;y&#39;</scripts>"},
      // A script string holding the closing tag still closes the element, as browsers read it.
      {"<script>s=\"</script><b>{{.A}}</b>", "<script>s=\"</script><b>x&lt;b&gt;&amp;&#34;y&#39;</b>"},
      {"no actions", "no actions"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = renderPage(c.tpl, f);
    ASSERT_TRUE(r.has_value()) << c.tpl << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.tpl;
  }
}

TEST(RenderPage, RefusesActionsWhereNoEscapingFits) {
  const std::map<std::string, std::string> f = {{"A", "a"}};
  struct Case {
    std::string tpl, partial, why;
  } cases[] = {
      {"<p>{{.A}}</p>{{.Missing}}tail", "<p>a</p>", "no field"},
      {"<p>{{.A}} {{.A", "<p>a ", "unclosed"},
      {"{{A}}", "", "bad action"},
      {"<p {{.A}}>", "<p ", "tag"},
      {"<p title={{.A}}>", "<p title=", "tag"},
      {"<!-- {{.A}} -->", "<!-- ", "comment"},
      {"<style>b{color:{{.A}}}</style>", "<style>b{color:", "style"},
      {"<script>`{{.A}}`</script>", "<script>`", "template"},
      {"<script>// {{.A}}\n</script>", "<script>// ", "comment"},
      {"<script>/* {{.A}} */</script>", "<script>/* ", "comment"},
  };
  for (const auto& c : cases) {
    auto r = renderPage(c.tpl, f);
    ASSERT_FALSE(r.has_value()) << c.tpl;
    EXPECT_EQ(r.error().partial, c.partial) << c.tpl;
    EXPECT_NE(r.error().message.find(c.why), std::string::npos) << c.tpl << ": " << r.error().message;
  }
}

// The page as the control server sends it.
class StatusPage : public ::testing::Test {
 protected:
  static std::string render(const std::string& token) {
    auto r = renderPage(pageTemplate(), {{"App", "Quorvane Vantry Helper"}, {"Version", "1.0.1"}, {"Token", token}});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? *r : std::string();
  }
  static size_t count(std::string_view hay, std::string_view needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++n;
    return n;
  }
  // The start tag that carries id="<id>" and the text that follows it up to the next tag.
  static std::pair<std::string, std::string> element(std::string_view page, const std::string& id) {
    size_t at = page.find("id=\"" + id + "\"");
    if (at == std::string_view::npos) return {};
    size_t open = page.rfind('<', at), close = page.find('>', at);
    size_t next = page.find('<', close);
    return {std::string(page.substr(open, close + 1 - open)), std::string(page.substr(close + 1, next - close - 1))};
  }
  void SetUp() override {
    page = render(std::string(64, 'f'));
    size_t s = page.find("<script>");
    ASSERT_NE(s, std::string::npos);
    markup = page.substr(0, s);
    script = page.substr(s);
  }
  std::string page, markup, script;
};

TEST(PageTemplate, SentencesThatNameSystemsFollowTheSystem) {
  const std::string mac = pageTemplateFor(OS::MacOS), lin = pageTemplateFor(OS::Linux);
  struct Case {
    const std::string& page;
    std::vector<const char*> present, absent;
  } cases[] = {
      {mac, {kOtherAppsMac, kUninstallMac}, {"Linux", "vantry-helper --uninstall"}},
      {lin, {kOtherAppsLinux, kUninstallLinux}, {"Windows", "macOS", "Mac:", "uninstall.command"}},
  };
  for (const auto& c : cases) {
    for (const char* t : c.present) EXPECT_EQ(count(c.page, ">" + std::string(t) + "</li>"), 1u) << t;
    for (const char* t : c.absent) EXPECT_EQ(c.page.find(t), std::string::npos) << t;
  }
  // Nothing else differs between the two.
  std::string back = lin;
  back.replace(back.find(kOtherAppsLinux), std::strlen(kOtherAppsLinux), kOtherAppsMac);
  back.replace(back.find(kUninstallLinux), std::strlen(kUninstallLinux), kUninstallMac);
  EXPECT_EQ(back, mac);
  EXPECT_EQ(pageTemplate(), pageTemplateFor(hostOS()));
  // Both render with the same fields.
  for (OS os : {OS::MacOS, OS::Linux})
    EXPECT_TRUE(renderPage(pageTemplateFor(os), {{"App", "A"}, {"Version", "1"}, {"Token", "t"}}).has_value());
}

TEST_F(StatusPage, DocumentHead) {
  for (const char* want : {"<!doctype html>\n<html lang=\"en\">", "<meta charset=\"utf-8\">",
                           "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
                           "<meta name=\"robots\" content=\"noindex\">", "<title>Quorvane Vantry Helper</title>"})
    EXPECT_EQ(count(page, want), 1u) << want;
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
}

TEST_F(StatusPage, EveryTextOnceInItsPlace) {
  // Whole element contents in the markup.
  const char* texts[] = {
      "Quorvane",
      "Vantry Helper &middot; free local proxy for SOCKS5 logins",
      "Status",
      "Local proxy",
      "(this computer only; only the Quorvane Vantry extension can use it)",
      "Upstream proxy",
      "Connections",
      "Traffic",
      "Last problem",
      "Settings",
      "The Quorvane Vantry extension sets the proxy for you. What this helper does and does not do:",
      hostOS() == OS::Linux ? kOtherAppsLinux : kOtherAppsMac,
      "Never changes your system proxy settings.",
      "Listens on this computer only (127.0.0.1) and refuses every connection without the extension's private key.",
      "Keeps your proxy login in memory only: never written to disk, never logged.",
      hostOS() == OS::Linux ? kUninstallLinux : kUninstallMac,
      "Quorvane Vantry Helper v1.0.1",
  };
  for (const char* t : texts) EXPECT_EQ(count(markup, ">" + std::string(t) + "<"), 1u) << t;
  EXPECT_EQ(count(markup, "> Start Quorvane Vantry Helper when I log in</label>"), 1u);
  EXPECT_EQ(count(markup, "No tracking, no telemetry. Hostnames are resolved by your proxy (no DNS leaks). <a "), 1u);
  // The five items in their order, inside the one list.
  size_t ul = markup.find("<ul"), end = markup.find("</ul>");
  ASSERT_LT(ul, end);
  std::string_view list = std::string_view(markup).substr(ul, end - ul);
  EXPECT_EQ(count(list, "<li>"), 5u);
  size_t prev = 0;
  for (int i = 11; i <= 15; ++i) {
    size_t at = list.find(texts[i]);
    ASSERT_NE(at, std::string_view::npos) << texts[i];
    EXPECT_GT(at, prev) << texts[i];
    prev = at;
  }
  // Texts the script puts on the page.
  for (const char* t : {"\"Waiting for a proxy\"", "\"Upstream problem\"", "\"Running\"", "\"Helper stopped\"",
                        "\" (with login)\"", "\"Not set yet. Connect a proxy in the Quorvane Vantry extension.\"",
                        "\"Quit Quorvane Vantry Helper? Browsers using it will lose their proxy until it starts again.\"",
                        "\" open, \"", "\" total\"", "\" up, \"", "\" down\"", "\"None\"", "\"127.0.0.1:\""})
    EXPECT_EQ(count(script, t), 1u) << t;
}

TEST_F(StatusPage, ElementsStartWithTheirInitialContent) {
  struct Case {
    std::string id, tagStart, text;
  } cases[] = {
      {"pill", "<span", "..."}, {"lp", "<code", "-"}, {"up", "<dd", "-"},   {"cn", "<dd", "-"},
      {"tr", "<dd", "-"},       {"le", "<dd", "-"},   {"auto", "<input", " Start Quorvane Vantry Helper when I log in"}, {"quit", "<button", "Quit helper"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count(markup, "id=\"" + c.id + "\""), 1u) << c.id;
    auto [tag, text] = element(markup, c.id);
    EXPECT_TRUE(tag.starts_with(c.tagStart)) << c.id << ": " << tag;
    EXPECT_EQ(text, c.text) << c.id;
  }
  auto pill = element(markup, "pill").first;
  EXPECT_NE(pill.find("class=\"pill idle\""), std::string::npos) << pill;
  auto box = element(markup, "auto").first;
  EXPECT_NE(box.find("type=\"checkbox\""), std::string::npos) << box;
  EXPECT_EQ(box.find("checked"), std::string::npos) << box;
  // The three pill styles with their colours.
  for (const char* rule : {".pill.on{background:#e7f6e7;color:var(--ok)}", ".pill.bad{background:#fdecea;color:var(--err)}",
                           ".pill.idle{background:#eef2f7;color:var(--muted)}", "--ok:#137f15", "--err:#b3261e",
                           "--muted:#64748b", "grid-template-columns:150px 1fr", "max-width:640px",
                           "linear-gradient(135deg,#02027d,#1e3a8a)"})
    EXPECT_EQ(count(markup, rule), 1u) << rule;
}

// Beside the fields above: the counters of failures and refused logins, the rate and its graph,
// the upstream check, and what is said once the helper has stopped.
TEST_F(StatusPage, ElementsBesideThoseAboveStartEmpty) {
  struct Case {
    std::string id, tagStart, text;
  } cases[] = {
      {"fl", "<dd", "-"},      {"ad", "<dd", "-"},       {"rt", "<dd", "-"},
      {"graph", "<svg", "\n"}, {"gdown", "<polyline", ""}, {"gup", "<polyline", ""},
      {"gpeak", "<span", "-"}, {"ck", "<p", ""},          {"check", "<button", "Test upstream"},
      {"gone", "<p", "The helper is not running, so the browser has no proxy. To start it again, open the Quorvane "
                     "Vantry extension, or run "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count(markup, "id=\"" + c.id + "\""), 1u) << c.id;
    auto [tag, text] = element(markup, c.id);
    EXPECT_TRUE(tag.starts_with(c.tagStart)) << c.id << ": " << tag;
    EXPECT_EQ(text, c.text) << c.id;
  }
  // The labels, each once, in the order the rows come.
  size_t prev = 0;
  for (const char* label : {">Connections<", ">Failed connections<", ">Refused local logins<", ">Traffic<", ">Rate<",
                            ">Last problem<"}) {
    EXPECT_EQ(count(markup, label), 1u) << label;
    EXPECT_GT(markup.find(label), prev) << label;
    prev = markup.find(label);
  }
  // Hidden until the helper is gone; the empty polylines draw nothing until polls come.
  EXPECT_NE(element(markup, "gone").first.find(" hidden>"), std::string::npos);
  EXPECT_NE(element(markup, "gdown").first.find("points=\"\""), std::string::npos);
  // The pill and the check's result are announced when they change.
  EXPECT_NE(element(markup, "pill").first.find("role=\"status\" aria-live=\"polite\""), std::string::npos);
  EXPECT_NE(element(markup, "ck").first.find("aria-live=\"polite\""), std::string::npos);
  // The system's dark preference has its own colours, once.
  EXPECT_EQ(count(markup, "@media (prefers-color-scheme:dark){"), 1u);
  EXPECT_EQ(count(markup, "color-scheme:light dark"), 1u);
  // The check is asked for with the token, like every call.
  EXPECT_EQ(count(script, "call(\"POST\", \"/api/check\", {})"), 1u);
}

TEST_F(StatusPage, LoadsNothingFromElsewhere) {
  // Every address in the markup: the logo (as image and icon) and the product's page.
  std::vector<std::string> refs;
  for (std::string attr : {" src=\"", " href=\""}) {
    for (size_t at = markup.find(attr); at != std::string::npos; at = markup.find(attr, at + 1)) {
      size_t b = at + attr.size();
      refs.push_back(markup.substr(b, markup.find('"', b) - b));
    }
  }
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{"/logo.png", "/logo.png", "https://quorvane.example/vantry"}));
  EXPECT_EQ(count(markup, "<img src=\"/logo.png\" alt=\"\""), 1u);
  EXPECT_EQ(count(markup, "href=\"https://quorvane.example/vantry\" target=\"_blank\" rel=\"noopener\""), 1u);
  EXPECT_EQ(count(page, "<script"), 1u);
  EXPECT_EQ(count(page, "<style"), 1u);
  EXPECT_EQ(count(page, "<link"), 1u);
  for (const char* no : {"<form", "<iframe", "@import", "url(", "http://", "innerHTML", "outerHTML",
                         "insertAdjacentHTML", "document.write", "eval(", "toLocaleString"})
    EXPECT_EQ(count(page, no), 0u) << no;
  // The script talks only to its own origin, always with the token.
  EXPECT_EQ(count(script, "fetch(path, init)"), 1u);
  EXPECT_EQ(count(script, "{ \"X-QV-Token\": T }"), 1u);
  for (const char* path : {"\"/api/status\"", "\"/api/autostart\"", "\"/api/quit\"", "\"/api/check\""})
    EXPECT_EQ(count(script, path), 1u) << path;
  EXPECT_EQ(count(script, "setInterval(refresh, 3000)"), 1u);
}

TEST_F(StatusPage, TokenCannotEndTheScript) {
  struct Case {
    std::string token, literal;
  } cases[] = {
      {std::string(64, 'a'), "\"" + std::string(64, 'a') + "\""},
      {"</script><script>alert(1)</script>",
       "\"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""},
      {"\";alert(1);\"", "\"\\\";alert(1);\\\"\""},
      {"a\u2028b\u2029c\r\n", "\"a\\u2028b\\u2029c\\r\\n\""},
      {"<!--", "\"\\u003c!--\""},
  };
  for (const auto& c : cases) {
    std::string p = render(c.token);
    EXPECT_EQ(count(p, "const T = " + c.literal + ";\n"), 1u) << c.token;
    EXPECT_EQ(count(p, "<script>"), 1u) << c.token;
    EXPECT_EQ(count(p, "</script>"), 1u) << c.token;
    EXPECT_EQ(count(p, "<!--"), 0u) << c.token;
  }
}

uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

uint32_t be32(std::string_view s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

TEST(Logo, IsAWellFormedRgbaPngOf128Pixels) {
  std::string_view png = logoPNG();
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
  // Walk the chunks: each CRC right, IHDR first, image data present, IEND last and at the end.
  std::vector<std::string> kinds;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    uint32_t len = be32(png, at);
    ASSERT_LE(at + 12 + len, png.size());
    std::string_view kindAndData = png.substr(at + 4, 4 + len);
    EXPECT_EQ(be32(png, at + 8 + len), crc32(kindAndData)) << kindAndData.substr(0, 4);
    kinds.emplace_back(kindAndData.substr(0, 4));
    if (kinds.size() == 1) {
      ASSERT_EQ(len, 13u);
      EXPECT_EQ(be32(png, at + 8), 128u);   // width
      EXPECT_EQ(be32(png, at + 12), 128u);  // height
      EXPECT_EQ(png[at + 16], 8);           // bits per channel
      EXPECT_EQ(png[at + 17], 6);           // RGBA
      EXPECT_EQ(png[at + 20], 0);           // not interlaced
    }
    at += 12 + len;
  }
  EXPECT_EQ(at, png.size());
  ASSERT_GE(kinds.size(), 3u);
  EXPECT_EQ(kinds.front(), "IHDR");
  EXPECT_EQ(kinds.back(), "IEND");
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "IDAT"), kinds.end());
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
