#pragma once
// A scripted stand-in for the helper's control server: answers each request (one per
// connection) with what the test's handler returns, and records what it was sent.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
