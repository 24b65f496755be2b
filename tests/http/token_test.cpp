// The lexical rules of field lines that the front end and the upstream reply reader share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/token.hpp"

namespace vh {
namespace {

TEST(HttpToken, EveryByteIsJudgedByTheTokenAlphabet) {
  const std::string_view extra = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    const bool want = alnum || (b != 0 && extra.find(c) != std::string_view::npos);
    EXPECT_EQ(isTokenChar(c), want) << "byte " << b;
  }
}

TEST(HttpToken, TokensTable) {
  struct Case {
    std::string in;
    bool token;
  } cases[] = {
      {"chunked", true},
      {"Content-Length", true},
      {"x!#$%&'*+-.^_`|~9", true},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"name:", false},
      {"gzip;q=1", false},
      {"\"quoted\"", false},
      {"a,b", false},
      {"(comment)", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isToken(c.in), c.token) << c.in;
}

TEST(HttpToken, OptionalWhiteSpaceIsSpacesAndTabsOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"v", "v"},
      {" \t v \t ", "v"},
      {"a b\tc", "a b\tc"},
      {" \t ", ""},
      {"\r v\n", "\r v\n"},
      {"\vv\f", "\vv\f"},
      {std::string(" \0 ", 3), std::string("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(trimOws(c.in), c.out) << '[' << c.in << ']';
  EXPECT_TRUE(isOws(' '));
  EXPECT_TRUE(isOws('\t'));
  for (char c : {'\r', '\n', '\v', '\f', '\0', 'a'}) EXPECT_FALSE(isOws(c)) << int(c);
}

TEST(HttpToken, ListElementsTable) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {""}},
      {"gzip", {"gzip"}},
      {"gzip, chunked", {"gzip", "chunked"}},
      {" gzip ,\tchunked\t", {"gzip", "chunked"}},
      {",", {"", ""}},
      {"a,,b", {"a", "", "b"}},
      {"a , ", {"a", ""}},
      {"a b, c", {"a b", "c"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    forEachListElement(c.in, [&](std::string_view e) { got.emplace_back(e); });
    EXPECT_EQ(got, c.out) << '[' << c.in << ']';
  }
}

}  // namespace
}  // namespace vh
