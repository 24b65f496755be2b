// Base64 both ways: the login sent to an upstream and the one read from a browser.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/base64.hpp"

namespace vh {
namespace {

// The test vectors of RFC 4648, and bytes that use the two last letters of the alphabet and the
// high bit: each way, and back.
TEST(Base64, StandardVectorsBothWays) {
  struct Case {
    std::string plain, coded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"ABCD", "QUJDRA=="},
      {std::string("\xfb\xff", 2), "+/8="},
      {std::string("\xff\xff\xff", 3), "////"},
      {std::string("\0\0\0", 3), "AAAA"},
      {std::string("\0", 1), "AA=="},
      {"qvvantry:k3y:with:co~lons", "cXZ2YW50cnk6azN5OndpdGg6Y29+bG9ucw=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.plain), c.coded) << c.coded;
    EXPECT_EQ(decodeBase64(c.coded), c.plain) << c.coded;
  }
}

// Every byte value in every place of a quantum comes back as it went.
TEST(Base64, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (size_t cut = 0; cut < 3; ++cut) {
    const std::string in = all.substr(cut);
    const std::string coded = encodeBase64(in);
    EXPECT_EQ(coded.size() % 4, 0u);
    EXPECT_EQ(coded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(decodeBase64(coded), in) << "from byte " << cut;
  }
}

TEST(Base64, FaultsDecodeToNothing) {
  const std::string cases[] = {
      // length and padding
      "QQ=",
      "QQ",
      "Q",
      "Q===",
      "====",
      "QQ==QQ==",
      "QU=D",
      "QUJD=",
      "QUJDRA=",
      "QUJDRA",
      // characters outside the standard alphabet, where the length alone would pass
      "QU JD",
      "QU D",
      "QU\tD",
      " QUJ",
      "QUJ\n",
      "QUJDRA\r\n",
      "-_8=",
      "QUJ.",
      "QU\x80=",
      {"Q\0==", 4},
      {"QQ=\0", 4},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c), std::nullopt) << c;
}

}  // namespace
}  // namespace vh
