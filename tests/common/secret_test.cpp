// The keyed digest the alive check rests on, and what counts as its challenge.
#include <gtest/gtest.h>

#include "common/secret.hpp"

namespace vh {
namespace {

TEST(KeyedDigest, MatchesTheStandardsVectors) {
  // RFC 4231, test cases 1, 2 and 6 (a key longer than the block).
  struct Case {
    std::string key, data, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmacSha256Hex(c.key, c.data), c.mac) << c.data;
  // An empty key and an empty message are values like any other.
  EXPECT_EQ(hmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(AliveProof, DependsOnTokenAndChallengeAndIsNoPlainDigest) {
  const std::string token(64, 'a'), challenge(64, '1');
  const std::string proof = aliveProof(token, challenge);
  EXPECT_EQ(proof.size(), 64u);
  EXPECT_EQ(proof, aliveProof(token, challenge));
  EXPECT_NE(proof, aliveProof(std::string(64, 'b'), challenge));
  EXPECT_NE(proof, aliveProof(token, std::string(64, '2')));
  // Kept apart from a digest of the bare challenge under the same key.
  EXPECT_NE(proof, hmacSha256Hex(token, challenge));
  EXPECT_EQ(proof.find(token.substr(0, 8)), std::string::npos);
}

TEST(AliveProof, ChallengeIsSixtyFourLowerCaseHexDigits) {
  struct Case {
    std::string s;
    bool ok;
  } cases[] = {
      {std::string(64, '0'), true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {"", false},
      {std::string(63, 'a') + "A", false},
      {std::string(63, 'a') + "g", false},
      {std::string(63, 'a') + " ", false},
      {std::string(63, 'a') + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isChallenge(c.s), c.ok) << c.s;
  EXPECT_TRUE(isChallenge(randHex(kChallengeBytes)));
}

}  // namespace
}  // namespace vh
