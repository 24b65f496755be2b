#pragma once
// Secrets: fresh random tokens, a comparison that does not leak where they differ, and the local
// login checked with it.
#include <cstddef>
#include <string>
#include <string_view>

namespace vh {

// n bytes from the operating system's random source as 2n lower-case hex digits.
// A failing random source ends the process: no secret is better than a guessable one.
std::string randHex(size_t n);

// Equal length and equal bytes; the time taken depends only on the length.
bool constEq(std::string_view a, std::string_view b);

// HMAC-SHA-256 of message under key, as 64 lower-case hex digits.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// The alive check: a client sends a fresh challenge (kChallengeBytes random bytes as hex) in
// kChallengeHeader, without the token; a helper that holds the token answers aliveProof of it.
// So a stranger on a dead helper's port learns nothing and cannot answer.
inline constexpr const char* kChallengeHeader = "X-QV-Challenge";
inline constexpr size_t kChallengeBytes = 32;
// Exactly 2 * kChallengeBytes lower-case hex digits.
bool isChallenge(std::string_view s);
// The keyed digest of the challenge under the token, behind a label of its own: the token keys
// nothing else, so no other use of it can be passed off as a proof.
std::string aliveProof(std::string_view token, std::string_view challenge);

// The login a local client must give; none is asked for while user is empty.
struct LocalLogin {
  std::string user;
  std::string pass;
  // Both parts are compared every time, so the time taken does not tell which one was wrong.
  bool admits(std::string_view givenUser, std::string_view givenPass) const;
};

}  // namespace vh
