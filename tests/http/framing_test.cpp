// Framing decisions from a message head alone, and the raw-head check for bytes that parsers
// disagree on.
#include <gtest/gtest.h>

#include <vector>

#include "http/framing.hpp"

namespace vh {
namespace {

namespace http = boost::beast::http;
using K = Framing::Kind;

struct Field {
  const char* name;
  const char* value;
};

http::fields fieldsOf(const std::vector<Field>& list) {
  http::fields f;
  for (const auto& x : list) f.insert(x.name, x.value);
  return f;
}

TEST(HttpFraming, DecisionTable) {
  struct Case {
    const char* name;
    std::vector<Field> fields;
    bool isRequest;
    unsigned version;
    K kind;
    uint64_t length;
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
    if (f.kind != c.kind) continue;
    if (c.kind == K::bad) {
      EXPECT_STRNE(f.why, "") << c.name;
      continue;
    }
    EXPECT_EQ(f.length, c.length) << c.name;
    EXPECT_EQ(f.codings, c.codings) << c.name;
  }
}

TEST(HttpFraming, HeadBytesTable) {
  struct Case {
    const char* name;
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
    const char* fault = headBytesFault(c.head);
    EXPECT_EQ(fault == nullptr, c.clean) << c.name << ": " << (fault ? fault : "clean");
  }
}

// Transfer codings from many lines go on as one field: one Beast could not hold is refused.
TEST(HttpFraming, CodingsTooLongForOneFieldAreRefused) {
  http::fields f;
  const std::string many = [] {
    std::string v;
    for (int i = 0; i < 4000; ++i) v += "gzip, ";
    return v;
  }();  // 24,000 bytes a line, each line within what a field holds
  for (int i = 0; i < 3; ++i) f.insert(http::field::transfer_encoding, many);
  f.insert(http::field::transfer_encoding, "chunked");
  EXPECT_EQ(httpFraming(f, true, 11).kind, K::bad);
  EXPECT_EQ(httpFraming(f, false, 11).kind, K::bad);
}

// Feeds bytes to a scan at once or one byte at a time (until it ends or faults); how many it took.
template <class Scan>
size_t feedAll(Scan& scan, std::string_view bytes, bool byteByByte) {
  if (!byteByByte) return scan.feed(bytes);
  size_t used = 0;
  for (size_t i = 0; i < bytes.size() && !scan.done() && !scan.fault(); ++i) used += scan.feed(bytes.substr(i, 1));
  return used;
}

// What the head check says of bytes as they arrive: one byte at a time gives the same verdict as
// all at once, the head ends at its empty line, and a field line longer than a field can hold is
// refused as soon as it is too long, not when it ends.
TEST(HttpFraming, HeadScanTable) {
  const std::string longValue(kFieldLineMax - 3, 'v');  // "X: " and the value: the longest line
  struct Case {
    const char* name;
    std::string bytes;
    size_t head;        // bytes of the head when it ended; 0: not ended
    bool fault;
    bool tooLong = false;
  } cases[] = {
      {"whole head with a body behind", "GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27, false},
      {"head not ended yet", "GET / HTTP/1.1\r\nHost: a\r\n", 0, false},
      {"the longest field line", "GET / HTTP/1.1\r\nX: " + longValue + "\r\n\r\n", 16 + kFieldLineMax + 4, false},
      {"one byte longer, its end not come", "GET / HTTP/1.1\r\nX: " + longValue + "v", 0, true, true},
      {"a long name", "GET / HTTP/1.1\r\n" + std::string(kFieldLineMax + 1, 'n'), 0, true, true},
      {"a long start line is no field", "GET /" + std::string(kFieldLineMax + 10, 'p') + " HTTP/1.1\r\n\r\n",
       kFieldLineMax + 10 + 18, false},
      {"bare LF", "GET / HTTP/1.1\r\nX: a\nY: b", 0, true},
      {"bare LF ending the head", "GET / HTTP/1.1\r\nX: a\r\n\n", 0, true},
      {"bare CR", "GET / HTTP/1.1\r\nX: a\rY", 0, true},
      {"NUL", std::string("GET / HTTP/1.1\r\nX: a\0", 21), 0, true},
      {"folded line", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n", 0, true},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", at once"));
      HeadScan scan;
      const size_t used = feedAll(scan, c.bytes, byteByByte);
      EXPECT_EQ(scan.fault() != nullptr, c.fault) << (scan.fault() ? scan.fault() : "");
      EXPECT_EQ(scan.lineTooLong(), c.tooLong);
      EXPECT_EQ(scan.done(), c.head > 0);
      if (c.head > 0) {
        EXPECT_EQ(used, c.head);
      }
    }
  }
}

// The chunk framing check over raw body bytes, in one piece and byte by byte.
TEST(HttpFraming, ChunkScanTable) {
  constexpr size_t kMeta = 64;
  struct Case {
    const char* name;
    std::string bytes;
    size_t body;  // bytes of the body when it ended; 0: not ended
    bool fault;
  } cases[] = {
      {"two chunks, trailer, then the next message", "3\r\nabc\r\n4;x=y\r\nd\nfg\r\n0\r\nT: 1\r\n\r\nGET", 32, false},
      {"chunk data may hold anything", "4\r\n\r\n\n\r\r\n0\r\n\r\n", 14, false},
      {"sizes in capitals, leading zeros", "0000000000000000000A\r\n0123456789\r\n0\r\n\r\n", 39, false},
      {"not ended", "5\r\nhel", 0, false},
      {"bare LF after the size", "2\nok\r\n0\r\n\r\n", 0, true},
      {"bare LF ending an extension", "2;x\nok\r\n0\r\n\r\n", 0, true},
      {"bare LF everywhere", "2\nok\n0\n\n", 0, true},
      {"bare LF after the data", "2\r\nok\n0\r\n\r\n", 0, true},
      {"bare LF ending the trailers", "0\r\n\n", 0, true},
      {"bare LF in a trailer line", "0\r\nT: 1\n\r\n", 0, true},
      {"bare CR in the size line", "2\rok", 0, true},
      {"data longer than its size", "2\r\nokk\r\n", 0, true},
      {"no size", ";ext\r\n", 0, true},
      {"size past 64 bits", "10000000000000000\r\n", 0, true},
      {"size line past the limit", "1;" + std::string(kMeta, 'e'), 0, true},
      {"trailer section past the limit", "0\r\nA: " + std::string(kMeta / 2, 'a') + "\r\nB: " + std::string(kMeta / 2, 'b'),
       0, true},
  };
  for (const auto& c : cases) {
    for (bool byteByByte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", at once"));
      ChunkScan scan(kMeta);
      const size_t used = feedAll(scan, c.bytes, byteByByte);
      EXPECT_EQ(scan.fault() != nullptr, c.fault) << (scan.fault() ? scan.fault() : "");
      EXPECT_EQ(scan.done(), c.body > 0);
      if (c.body > 0) {
        EXPECT_EQ(used, c.body);
      }
    }
  }
}

}  // namespace
}  // namespace vh
