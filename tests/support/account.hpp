#pragma once
// Another local account on the same machine: a child process of the test that drops to a user and
// group ID no account has. Only root can drop to them; elsewhere the tests that need one skip.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace vh::test {

class OtherAccount {
 public:
  OtherAccount();
  // Why no other account can be had here (not root, no unused ID), or nothing when one can.
  const std::optional<std::string>& unavailable() const { return unavailable_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // Runs body in a child process as this account and returns what it returned; nothing when the
  // child could not become the account or did not finish within 20 s.
  std::optional<std::string> run(const std::function<std::string()>& body) const;

 private:
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::optional<std::string> unavailable_;
};

// What the account's calls answered, for bodies to return: "ok" or the errno's name-free text.
std::string errnoText(int err);

}  // namespace vh::test
