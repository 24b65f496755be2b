#include "common/jsontext.hpp"

#include <gtest/gtest.h>

namespace vh {
namespace {

TEST(JsonText, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<script>&", "\"\\u003cscript\\u003e\\u0026\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nfeed\r\t", "\"line\\nfeed\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"/path/to", "\"/path/to\""},                          // "/" is never escaped
      {"\xe2\x80\xa8x\xe2\x80\xa9", "\"\\u2028x\\u2029\""},  // line and paragraph separators
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", "\"bad\\ufffd\""},  // not UTF-8
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},  // overlong form of "/"
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(JsonText, CompactSortsTablesAndKeepsRecordOrder) {
  Json table = {{"zeta", 1}, {"alpha", true}, {"Mid", nullptr}, {"list", {1, "x"}}};
  EXPECT_EQ(jsonCompact(table), R"({"Mid":null,"alpha":true,"list":[1,"x"],"zeta":1})");

  OrderedJson record;
  record["type"] = "socks5";
  record["host"] = "h";
  record["port"] = 1080;
  record["hasLogin"] = false;
  EXPECT_EQ(jsonCompact(record), R"({"type":"socks5","host":"h","port":1080,"hasLogin":false})");
  EXPECT_EQ(jsonCompact(Json::object()), "{}");
  EXPECT_EQ(jsonCompact(Json(-42)), "-42");
}

TEST(JsonText, IndentedLayout) {
  OrderedJson j;
  j["name"] = "a&b";
  j["n"] = 7;
  j["list"] = {"x", "y"};
  j["empty"] = Json::array();
  EXPECT_EQ(jsonIndented(j),
            "{\n  \"name\": \"a\\u0026b\",\n  \"n\": 7,\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n"
            "  \"empty\": []\n}");
}

TEST(JsonText, ParseFirstValueIgnoresWhatFollows) {
  struct Case {
    std::string in;
    bool ok;
    std::string compact;
  } cases[] = {
      {R"({"a":1})", true, R"({"a":1})"},
      {R"({"a":1} trailing junk)", true, R"({"a":1})"},
      {R"(  {"a":[1,2]}{"b":2})", true, R"({"a":[1,2]})"},
      {"null", true, "null"},
      {"", false, ""},
      {"   ", false, ""},
      {R"({"a":)", false, ""},
      {R"({"a" 1})", false, ""},
  };
  for (const auto& c : cases) {
    auto v = parseFirstJson(c.in);
    ASSERT_EQ(v.has_value(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(jsonCompact(*v), c.compact) << c.in;
    }
  }
}

}  // namespace
}  // namespace vh
