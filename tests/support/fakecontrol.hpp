#pragma once
// A scripted stand-in for the helper's control server: answers each request (one per
// connection) with what the test's handler returns, and records what it was sent.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/proc.hpp"

namespace vh::test {

struct SeenRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // names lower-cased
};

struct FakeAnswer {
  int status = 200;
  std::string body = "{\"ok\":true}";
  std::chrono::milliseconds delay{0};  // before answering
};

// The request in raw bytes (head and whatever body came), when its head is complete.
std::optional<SeenRequest> parseSeenRequest(const std::string& raw);

// The answer a helper holding token gives to the alive check's challenge in r: 200 with the
// proof, or 400 for a challenge that is not one.
FakeAnswer proveAnswer(const SeenRequest& r, const std::string& token);

// Whether r carries secret anywhere: a header, the target or the body.
bool carries(const SeenRequest& r, const std::string& secret);

// Whether the system tells a process's owner and program; elsewhere kill(pid, 0) is all the
// alive check has, and a live process of this account may be any program's.
#if (defined(__linux__) && !defined(VH_PORTABLE)) || defined(__APPLE__)
inline constexpr bool kSystemTellsProgram = true;
#else
inline constexpr bool kSystemTellsProgram = false;
#endif

// A process that the system takes for the helper: a copy of sleep under the built program's
// file name, for state files that must name a live process of this program. Ends with the object.
class HelperStandIn {
 public:
  HelperStandIn();
  pid_t pid() const { return child_.pid(); }
  Child& child() { return child_; }

 private:
  TempDir dir_;
  Child child_;
};

class FakeControl {
 public:
  explicit FakeControl(std::function<FakeAnswer(const SeenRequest&)> handler);
  ~FakeControl();
  int port() const { return port_; }
  std::vector<SeenRequest> requests();

 private:
  void loop();
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::function<FakeAnswer(const SeenRequest&)> handler_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread th_;
};

}  // namespace vh::test
