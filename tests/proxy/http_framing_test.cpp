// Framing decisions from a message head alone, and the raw-head check for bytes that parsers
// disagree on.
#include <gtest/gtest.h>

#include <vector>

#include "proxy/httpframing.hpp"

namespace vh {
namespace {

namespace http = boost::beast::http;
using K = Framing::Kind;

// One header line as the tables below write it. Both pointers refer to string literals, so they
// stay valid for as long as any row is in use.
struct Field {
  const char* name;
  const char* value;
};

// Beast's insert adds a line even when the name is already present, where set would replace it.
// The rows with one name on two lines depend on this: "7" and then "8" must both reach
// httpFraming.
http::fields fieldsOf(const std::vector<Field>& list) {
  http::fields f;
  for (const auto& x : list) f.insert(x.name, x.value);
  return f;
}

// Each row pairs a set of header fields with the decision expected from them alone, so no body or
// connection is involved. The same fields can end differently by side: "gzip" as the last coding
// is bad in a request, but in a response it runs to the close.
TEST(HttpFraming, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    bool isRequest;
    // Major and minor digit together, as Beast counts versions: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    // Transfer-Encoding is bad under 10 in both directions.
    unsigned version;
    K kind;
    // Sixty-four bits wide, so the row with twenty nines, about 1e20, lies above the largest value
    // of about 1.8e19 and has to come out as bad instead of wrapping round.
    uint64_t length;
    // The expected codings in normal form: lower case, empty list elements dropped, joined by a
    // comma and a space. For example " , gzip ,, chunked" becomes "gzip, chunked".
    const char* codings;
  } cases[] = {
      {"request without framing", {{"Host", "a"}}, true, 11, K::none, 0, ""},
      {"response without framing runs to the close", {}, false, 11, K::close, 0, ""},
      {"length", {{"Content-Length", "42"}}, true, 11, K::length, 42, ""},
      {"length zero", {{"Content-Length", "0"}}, false, 10, K::length, 0, ""},
      {"same length twice in a list", {{"Content-Length", "7, 7"}}, true, 11, K::length, 7, ""},
      {"same length on two lines", {{"Content-Length", "7"}, {"content-length", "7"}}, false, 11, K::length, 7, ""},
      {"differing lengths in a list", {{"Content-Length", "7, 8"}}, true, 11, K::bad, 0, ""},
      {"differing lengths on two lines", {{"Content-Length", "7"}, {"Content-Length", "8"}}, false, 11, K::bad, 0, ""},
      {"length with a sign", {{"Content-Length", "+5"}}, true, 11, K::bad, 0, ""},
      {"negative length", {{"Content-Length", "-1"}}, false, 11, K::bad, 0, ""},
      {"length in hex", {{"Content-Length", "0x10"}}, true, 11, K::bad, 0, ""},
      {"empty length", {{"Content-Length", ""}}, true, 11, K::bad, 0, ""},
      {"length with an empty element", {{"Content-Length", "5,"}}, true, 11, K::bad, 0, ""},
      {"length too large", {{"Content-Length", "99999999999999999999"}}, false, 11, K::bad, 0, ""},
      {"chunked", {{"Transfer-Encoding", "chunked"}}, true, 11, K::chunked, 0, "chunked"},
      {"chunked in capitals", {{"Transfer-Encoding", "CHUNKED"}}, false, 11, K::chunked, 0, "chunked"},
      {"codings on one line", {{"Transfer-Encoding", "gzip,chunked"}}, false, 11, K::chunked, 0, "gzip, chunked"},
      {"codings on two lines", {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}}, false, 11,
       K::chunked, 0, "gzip, chunked"},
      {"empty list elements", {{"Transfer-Encoding", " , gzip ,, chunked"}}, true, 11, K::chunked, 0, "gzip, chunked"},
      {"chunked twice on one line", {{"Transfer-Encoding", "chunked, chunked"}}, true, 11, K::bad, 0, ""},
      {"chunked twice on two lines", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, false, 11,
       K::bad, 0, ""},
      {"a coding after chunked", {{"Transfer-Encoding", "chunked, gzip"}}, false, 11, K::bad, 0, ""},
      {"request whose last coding is not chunked", {{"Transfer-Encoding", "gzip"}}, true, 11, K::bad, 0, ""},
      {"response whose last coding is not chunked runs to the close", {{"Transfer-Encoding", "gzip"}}, false, 11,
       K::close, 0, "gzip"},
      {"transfer coding and length in a request",
       {{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, true, 11, K::bad, 0, ""},
      {"length and transfer coding in a response",
       {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, false, 11, K::bad, 0, ""},
      {"transfer coding in HTTP/1.0", {{"Transfer-Encoding", "chunked"}}, true, 10, K::bad, 0, ""},
      {"transfer coding in an HTTP/1.0 response", {{"Transfer-Encoding", "chunked"}}, false, 10, K::bad, 0, ""},
      {"empty transfer coding", {{"Transfer-Encoding", ""}}, false, 11, K::bad, 0, ""},
      {"coding with a parameter", {{"Transfer-Encoding", "chunked;x=1"}}, true, 11, K::bad, 0, ""},
      {"coding with a space inside", {{"Transfer-Encoding", "chun ked"}}, true, 11, K::bad, 0, ""},
      {"look-alike coding", {{"Transfer-Encoding", "xchunked"}}, false, 11, K::close, 0, "xchunked"},
  };
  for (const auto& c : cases) {
    auto f = httpFraming(fieldsOf(c.fields), c.isRequest, c.version);
    EXPECT_EQ(f.kind, c.kind) << c.name << " (" << f.why << ")";
    // A wrong kind has been reported by now; comparing length and codings as well would add
    // failures that merely follow from it.
    if (f.kind != c.kind) continue;
    // For a refused head the test asks for some reason text but not for its wording, and the
    // length and codings columns of the row are not compared.
    if (c.kind == K::bad) {
      EXPECT_STRNE(f.why, "") << c.name;
      continue;
    }
    EXPECT_EQ(f.length, c.length) << c.name;
    EXPECT_EQ(f.codings, c.codings) << c.name;
  }
}

// These rows go through headBytesFault as raw text, because a folded line or a bare CR is a matter
// of bytes that a parsed field list may no longer show.
TEST(HttpFraming, HeadBytesTable) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, since one row holds a NUL inside a value and a C
    // string would end there, hiding the byte under test.
    std::string head;
    bool clean;
  } cases[] = {
      {"plain head", "GET / HTTP/1.1\r\nHost: a\r\nX: b c\r\n\r\n", true},
      {"tabs and high bytes in a value", "GET / HTTP/1.1\r\nX: a\tb\xc3\xa9\r\n\r\n", true},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", false},
      {"folded with a tab", "GET / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\tchunked\r\n\r\n", false},
      {"bare CR inside a value", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", false},
      {"CR at the very end", "GET / HTTP/1.1\r\n\r", false},
      {"bare LF ending a line", "GET / HTTP/1.1\nHost: a\r\n\r\n", false},
      {"LF first", "\nGET / HTTP/1.1\r\n\r\n", false},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX: a") + '\0' + "b\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // A null result means the head passed; otherwise the pointer is a text naming the fault, which
    // the failure message prints.
    const char* fault = headBytesFault(c.head);
    EXPECT_EQ(fault == nullptr, c.clean) << c.name << ": " << (fault ? fault : "clean");
  }
}

}  // namespace
}  // namespace vh
