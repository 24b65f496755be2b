// The SOCKS5 address field: writing it, and reading exactly one from a stream.
#include <gtest/gtest.h>

#include <array>

#include "harness.hpp"
#include "upstream/upstream.hpp"

namespace vh {
namespace {

using namespace vh::test;

TEST(EncodeSocksAddr, Table) {
  const std::string name255(255, 'n'), name300(300, 'm');
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.1", 443, bytes({1, 0xc0, 0, 2, 1, 1, 0xbb})},
      {"0.0.0.0", 0, bytes({1, 0, 0, 0, 0, 0, 0})},
      {"::ffff:192.0.2.1", 80, bytes({1, 0xc0, 0, 2, 1, 0, 80})},
      {"::ffff:c000:201", 80, bytes({1, 0xc0, 0, 2, 1, 0, 80})},
      {"2001:db8::1", 80, bytes({4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80})},
      {"::", 65535, bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff})},
      {"example.com", 443, bytes({3, 11}) + "example.com" + bytes({1, 0xbb})},
      {"Ex.AMPLE", 1, bytes({3, 8}) + "Ex.AMPLE" + bytes({0, 1})},
      {"010.0.0.1", 1, bytes({3, 9}) + "010.0.0.1" + bytes({0, 1})},
      {"1.2.3", 1, bytes({3, 5}) + "1.2.3" + bytes({0, 1})},
      {"_srv.a-b.example.", 1, bytes({3, 17}) + "_srv.a-b.example." + bytes({0, 1})},
      {"", 80, bytes({3, 0, 0, 80})},
      {name255, 80, bytes({3, 255}) + name255 + bytes({0, 80})},
      {"h", 65536 + 80, bytes({3, 1, 'h', 0, 80})},
      // Not a host name: written as an empty name, so none of its bytes reach the upstream.
      {"fe80::1%en0", 1, bytes({3, 0, 0, 1})},
      {"[2001:db8::1]", 1, bytes({3, 0, 0, 1})},
      {name300, 80, bytes({3, 0, 0, 80})},
      {"a.test:80 HTTP/1.1\r\nHost: a\r\n\r\nGET http://evil.test/ HTTP/1.1\r\nX:", 80, bytes({3, 0, 0, 80})},
      {std::string("a\0b", 3), 80, bytes({3, 0, 0, 80})},
  };
  // Compared as hex so that a mismatch is readable; the host is cut to 40 bytes to keep the
  // message short.
  for (const auto& c : cases) EXPECT_EQ(hex(encodeSocksAddr(c.host, c.port)), hex(c.want)) << c.host.substr(0, 40);
}

TEST(ValidDestHost, Table) {
  const std::string name255(255, 'n');
  struct Case {
    std::string host;
    bool ok;
  };
  // A colon is accepted only inside a full IPv6 literal, which is why "1:2:3" and "a.test:80"
  // fail. Brackets and zones fail as well, so a caller has to remove brackets first. The limit is
  // 255 bytes, the most a SOCKS5 name field can carry. The entry with a NUL byte gives its length
  // explicitly, since a plain literal would end at the NUL and test only "a".
  const Case cases[] = {
      {"example.com", true},
      {"Www.Example.COM", true},
      {"xn--bcher-kva.example", true},
      {"_dmarc.a-b.example.", true},  // underscore and a trailing dot appear in real names
      {"localhost", true},
      {"192.0.2.1", true},
      {"010.0.0.1", true},  // not an IP literal here, but harmless as a name
      {"2001:db8::1", true},
      {"::ffff:192.0.2.1", true},
      {"::", true},
      {name255, true},
      {"", false},
      {name255 + "n", false},
      {"a.test:80 HTTP/1.1\r\nHost: a\r\n\r\nGET http://evil.test/ HTTP/1.1\r\nX:", false},
      {"a\r\nb", false},
      {"a\nb", false},
      {"a\rb", false},
      {std::string("a\0b", 3), false},
      {"a b", false},
      {"a\tb", false},
      {"a/b", false},
      {"user@host", false},
      {"a%0d%0a", false},
      {"fe80::1%en0", false},
      {"[2001:db8::1]", false},
      {"a.test:80", false},
      {"1:2:3", false},
      {"a?b", false},
      {"a#b", false},
      {"a\\b", false},
      {"a,b", false},
      {"\xc3\xbc.example", false},  // browsers send international names as A-labels
      {"a\x7f", false},
  };
  // Shows the host as hex because several rows contain control characters that would garble the
  // output.
  for (const auto& c : cases) EXPECT_EQ(validDestHost(c.host), c.ok) << hex(c.host.substr(0, 40));
}

class ReadSocksAddr : public ::testing::Test {
 protected:
  // Sends in (then ends the stream when close is set), reads one field, and says what is left.
  std::expected<SocksAddr, error_code> read(const std::string& in, bool close, std::string* rest = nullptr) {
    auto [conn, peer] = connPair(io_);
    // Written in full before the reader starts. At most 263 bytes are sent here, which the socket
    // buffers take without anyone reading.
    asio::write(peer, asio::buffer(in));
    // Closes the sending direction only, so the reader gets the bytes first and then a normal end
    // of stream.
    if (close) peer.shutdown(tcp::socket::shutdown_send);
    auto r = runTask(io_, readSocksAddr(*conn), 5s);
    if (rest) {
      // Done after the field was read, so that the field read itself had to finish on an open
      // stream. The loop below needs this end of stream to stop.
      peer.shutdown(tcp::socket::shutdown_send);
      auto left = runTask(io_, [](ConnPtr c) -> Task<std::string> {
        std::string all;
        std::array<char, 512> buf{};
        for (;;) {
          auto r = co_await c->readSome(asio::buffer(buf));
          if (r.ec || r.n == 0) break;
          all.append(buf.data(), r.n);
        }
        co_return all;
      }(conn));
      *rest = left.value_or("?");
    }
    // If the task did not finish in five seconds the result is timed_out, which keeps a hanging
    // read apart from the eof expected for cut input.
    return r.value_or(std::unexpected(asio::error::timed_out));
  }
  asio::io_context io_;
};

TEST_F(ReadSocksAddr, ReadsOneFieldAndNothingMore) {
  const std::string name255(255, 'z');
  struct Case {
    std::string in;
    SocksAddr want;
  };
  const Case cases[] = {
      {bytes({1, 192, 0, 2, 1, 1, 0xbb}), {"192.0.2.1", 443}},
      {bytes({1, 0, 0, 0, 0, 0, 0}), {"0.0.0.0", 0}},
      {bytes({3, 0, 0, 80}), {"", 80}},
      {bytes({3, 4}) + "a.b." + bytes({0xff, 0xff}), {"a.b.", 65535}},
      {bytes({3, 255}) + name255 + bytes({0, 1}), {name255, 1}},
      {bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3, 0, 80}), {"10.1.2.3", 80}},
      {bytes({4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), {"2001:db8::1", 80}},
      {bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), {"::1", 80}},
      {bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 80}), {"::", 80}},
      // RFC 5952: a single zero group is not shortened; the first of two equal runs is.
      {bytes({4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 80}), {"2001:db8:0:1:1:1:1:1", 80}},
      {bytes({4, 0x20, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}), {"2001:0:0:1::1", 80}},
      {bytes({4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 80}), {"2001:db8::1:0:0:1", 80}},
      {bytes({4, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x0A, 0xBC, 0, 0, 0, 0, 0, 0, 0, 80}), {"fe80::abc:0:0:0", 80}},
      {bytes({4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 80}), {"::102:304", 80}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    std::string rest;
    // The tail arrives together with the field, so a reader that fetched more than it needed would
    // leave less than "TAIL" behind.
    auto r = read(c.in + "TAIL", false, &rest);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want) << r->host;
    EXPECT_EQ(rest, "TAIL");
  }
}

TEST_F(ReadSocksAddr, RoundTrip) {
  const SocksAddr addrs[] = {{"198.51.100.7", 8443}, {"2001:db8:85a3::8a2e:370:7334", 1},
                             {"1::", 2}, {"example.org", 65535}, {std::string(255, 'q'), 3}};
  for (const auto& a : addrs) {
    auto r = read(encodeSocksAddr(a.host, a.port), false);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, a);
  }
}

TEST_F(ReadSocksAddr, Errors) {
  std::string rest;
  auto bad = read(bytes({2, 9, 9, 9}), false, &rest);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), errBadAddrType);
  EXPECT_EQ(bad.error().message(), "bad address type");
  EXPECT_EQ(rest, bytes({9, 9, 9}));  // only the type byte was taken

  // The input ends inside the IPv4 address, before the type byte, inside a name that announced
  // five bytes, inside the IPv6 address, and between the two port bytes. Each must report eof and
  // no partial address.
  const std::string cut[] = {bytes({1, 192, 0}), bytes({}), bytes({3, 5, 'a'}), bytes({4, 0, 0}),
                             bytes({1, 1, 2, 3, 4, 0})};
  for (const auto& in : cut) {
    // The stream must be closed here; left open, the reader would wait for the missing bytes until
    // the time limit.
    auto r = read(in, true);
    ASSERT_FALSE(r.has_value()) << hex(in);
    EXPECT_EQ(r.error(), asio::error::eof) << hex(in);
  }
}

TEST(SocksReplyText, Table) {
  const std::pair<int, const char*> cases[] = {
      {1, "upstream: general failure"},          {2, "upstream: connection not allowed"},
      {3, "upstream: network unreachable"},      {4, "upstream: host unreachable"},
      {5, "upstream: connection refused by target"}, {6, "upstream: TTL expired"},
      {7, "upstream: command not supported"},    {8, "upstream: address type not supported"},
      {9, "upstream: SOCKS5 error 9"},           {0, "upstream: SOCKS5 error 0"},
      {255, "upstream: SOCKS5 error 255"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(socksReplyText(static_cast<uint8_t>(code)), text);
  // Runs over every reply code to show that these two phrases belong to one code each. The search
  // uses "network unreachable" in full because code 4 also says "unreachable". The counter is an
  // int, as an 8-bit one would wrap from 255 to 0 and never end the loop.
  for (int code = 0; code < 256; ++code) {
    std::string t = socksReplyText(static_cast<uint8_t>(code));
    EXPECT_EQ(t.find("refused") != std::string::npos, code == 5) << code;
    EXPECT_EQ(t.find("network unreachable") != std::string::npos, code == 3) << code;
  }
}

}  // namespace
}  // namespace vh
