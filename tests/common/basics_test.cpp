#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/markup.hpp"
#include "common/secret.hpp"
#include "common/utf8.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

TEST(Secret, RandHexIsLowerHexOfTwiceTheLengthAndFresh) {
  std::set<std::string> seen;
  for (size_t n : {16u, 24u, 32u}) {
    std::string h = randHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos) << h;
    EXPECT_TRUE(seen.insert(h).second);
  }
  EXPECT_EQ(randHex(0), "");
}

// The random source hands out at most 256 bytes a call on some systems: every part of a longer
// secret is filled, none left as the zeros it started with.
TEST(Secret, RandHexFillsPastOneCallOfTheSource) {
  const std::string h = randHex(1000);
  ASSERT_EQ(h.size(), 2000u);
  for (size_t at = 0; at < h.size(); at += 64)
    EXPECT_NE(h.substr(at, 64), std::string(64, '0')) << "bytes " << at / 2 << " on were never filled";
}

TEST(Secret, ConstEq) {
  EXPECT_TRUE(constEq("abc", "abc"));
  EXPECT_TRUE(constEq("", ""));
  EXPECT_FALSE(constEq("abc", "abd"));
  EXPECT_FALSE(constEq("abc", "abcd"));
  EXPECT_FALSE(constEq("abcd", "abc"));
  EXPECT_FALSE(constEq(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// The page's escaper covers attribute values too; the property list's leaves quotes and NUL alone.
TEST(Markup, HtmlAndXmlEscapesDifferOnlyInQuotesAndNul) {
  struct Case {
    std::string in, html, xml;
  } cases[] = {
      {"", "", ""},
      {"plain /path", "plain /path", "plain /path"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
      {"it's \"q\"", "it&#39;s &#34;q&#34;", "it's \"q\""},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b", std::string("a\0b", 3)},
      {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlEsc(c.in), c.html) << c.in;
    EXPECT_EQ(xmlEsc(c.in), c.xml) << c.in;
  }
}

TEST(Utf8, DecodesValidSequencesAndRefusesTheRest) {
  struct Case {
    std::string in;
    size_t len;
    char32_t cp;  // when len > 0
  } cases[] = {
      {"a", 1, U'a'},
      {"\xc3\xa9", 2, 0xE9},
      {"\xe2\x80\xa8", 3, 0x2028},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc0\xaf", 0, 0},          // overlong "/"
      {"\xc1\xbf", 0, 0},          // overlong
      {"\xe0\x9f\xbf", 0, 0},      // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four-byte form
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // past U+10FFFF
      {"\xc3", 0, 0},              // cut short
      {"\xc3" "a", 0, 0},          // not a continuation byte
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    const auto ch = decodeUtf8(c.in, 0);
    EXPECT_EQ(ch.len, c.len) << c.in;
    if (c.len > 0) {
      EXPECT_EQ(ch.cp, c.cp) << c.in;
      std::string back;
      appendUtf8(back, ch.cp);
      EXPECT_EQ(back, c.in) << "encodes back";
    }
  }
}

TEST(Log, LineFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(formatLogLine(0, "stopped"), "1970/01/01 00:00:00 stopped\n");
  EXPECT_EQ(formatLogLine(1700000000, "ends with newline\n"), "2023/11/14 22:13:20 ends with newline\n");
}

TEST(Log, AppendsToFileWithPrivateMode) {
  test::TempDir dir;
  std::string path = dir / "helper.log";
  EXPECT_FALSE(openLogFile(dir / "missing/helper.log"));
  logLine("lost");  // discarded: nothing open
  ASSERT_TRUE(openLogFile(path));
  logLine("first");
  logLine("second");
  closeLogFile();
  logLine("after close");
  std::string text = test::slurp(path);
  EXPECT_NE(text.find(" first\n"), std::string::npos);
  EXPECT_NE(text.find(" second\n"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A flood gives one line a minute, each after the first telling how many it stands for; a lone
// occurrence after a quiet minute is written as it is.
TEST(Log, ThrottledLineWritesOncePerPeriodWithTheCount) {
  using namespace std::chrono_literals;
  const std::string msg = "proxy: recovered from internal error";
  struct Step {
    std::chrono::milliseconds at;  // since the start
    std::optional<std::string> written;
  } steps[] = {
      {0ms, msg},
      {1ms, std::nullopt},
      {30s, std::nullopt},
      {59999ms, std::nullopt},
      {60s, msg + " (4 times since the last line)"},
      {61s, std::nullopt},
      {125s, msg + " (2 times since the last line)"},
      {300s, msg},
  };
  ThrottledLine line;
  const auto t0 = ThrottledLine::Clock::time_point() + 1h;
  for (const auto& s : steps) EXPECT_EQ(line.note(msg, t0 + s.at), s.written) << "at " << s.at.count() << " ms";

  // A flood of a million gives no more lines than minutes.
  ThrottledLine flood;
  int lines = 0;
  for (int i = 0; i < 1000000; ++i) lines += flood.note(msg, t0 + i * 1ms).has_value();
  EXPECT_EQ(lines, 17);
}

TEST(Files, PathJoinCleans) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string out;
  } cases[] = {
      {{"/home/u", "Library/Application Support", "Quorvane", "VantryHelper"},
       "/home/u/Library/Application Support/Quorvane/VantryHelper"},
      {{"/home/u/", "/Library//x/"}, "/home/u/Library/x"},
      {{"rel", "a"}, "rel/a"},
      {{"/a/b/../c", "."}, "/a/c"},
      {{"", "x"}, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathJoin(c.parts), c.out);
}

TEST(Files, MkdirAllAndWriteFileModes) {
  test::TempDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(mkdirAll(deep, 0700));
  ASSERT_TRUE(mkdirAll(deep, 0700));  // existing directory is fine
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string f = deep + "/f";
  ASSERT_TRUE(writeFile(f, "hello", 0600));
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(chmod(f.c_str(), 0644) == 0);
  ASSERT_TRUE(writeFile(f, "bye", 0600));  // an existing file keeps its mode
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*readFile(f), "bye");

  auto blocked = mkdirAll(f + "/sub", 0700);  // a file stands in the way
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("not a directory"), std::string::npos) << blocked.error();
  auto missing = readFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no such file or directory"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace vh
