#pragma once
// A live control server on loopback, backed by a real Proxy, on an event loop of its own thread;
// and a small blocking HTTP client that sends requests byte for byte as the test writes them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/control.hpp"
#include "control/server.hpp"
#include "support/proc.hpp"

namespace vh::test {

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; first value
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// A blocking connection to 127.0.0.1:port with a receive time-out, so a silent server fails the
// test instead of hanging it.
class Client {
 public:
  explicit Client(int port, std::chrono::milliseconds recvTimeout = std::chrono::seconds(5));
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void send(std::string_view bytes);
  // Reads one answer; nullopt when the connection ended or went quiet first.
  std::optional<Reply> read(bool headOnly = false);
  // Raw bytes up to and including the first blank line (an interim answer's head).
  std::optional<std::string> readHead();
  // True once the server ends the connection (end of stream or reset) within limit; bytes that
  // arrive meanwhile are dropped.
  bool waitClosed(std::chrono::milliseconds limit);
  // Everything up to the server's end of stream; nullopt when it does not come within limit.
  std::optional<std::string> readToClose(std::chrono::milliseconds limit);
  bool connected() const { return fd_ >= 0; }

 private:
  // Appends what arrives within limit; false on end of stream, error or silence.
  bool fill(std::chrono::milliseconds limit);
  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
};

class ControlTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual ControlLimits limits() const { return {}; }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // A request with Host, the token (unless noToken), Content-Length when there is a body.
  std::string request(const std::string& method, const std::string& target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::optional<std::string>& body = std::nullopt, bool token = true) const;
  Reply exchange(const std::string& raw, bool headOnly = false);
  Reply call(const std::string& method, const std::string& target,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::optional<std::string>& body = std::nullopt, bool token = true) {
    return exchange(request(method, target, headers, body, token), method == "HEAD");
  }
  Reply postJSON(const std::string& path, const std::string& body) {
    return call("POST", path, {{"Content-Type", "application/json"}}, body);
  }
  std::string logText() const { return slurp(logPath); }

  // Runs f on the event loop and waits for it.
  void onLoop(std::function<void()> f);
  // The proxy's upstream and statistics, read on the loop.
  std::optional<Upstream> upstreamNow();
  Stats statsNow();
  // The server's open connections, counted on the loop.
  size_t openConnections();

  TempDir tmp;
  std::string logPath;
  std::string localKey;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread loop;
  std::atomic<bool> served{false};  // Serve has returned
  std::shared_ptr<Proxy> px;
  std::shared_ptr<tcp::acceptor> ln;
  std::shared_ptr<Control> ctl;
  std::shared_ptr<ControlServer> srv;
  std::shared_ptr<State> st;
  int port = 0;
  std::atomic<int> quits{0};
  std::atomic<long long> quitAtNs{0};

 private:
  std::string savedHome_;
  bool hadHome_ = false;
};

}  // namespace vh::test
