#include "support/fakecontrol.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/secret.hpp"
#include "instance/platform.hpp"

namespace vh::test {

std::optional<SeenRequest> parseSeenRequest(const std::string& data) {
  size_t headEnd = data.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  SeenRequest req;
  std::string head = data.substr(0, headEnd);
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  req.method = head.substr(0, sp1);
  req.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[name] = value;
    }
    pos = next;
  }
  req.body = data.substr(headEnd + 4);
  return req;
}

FakeAnswer proveAnswer(const SeenRequest& r, const std::string& token) {
  auto it = r.headers.find("x-qv-challenge");
  if (it == r.headers.end() || !isChallenge(it->second)) return {400, R"({"error":"bad challenge","ok":false})"};
  return {200, R"({"ok":true,"proof":")" + aliveProof(token, it->second) + R"(","version":"1.0.1"})"};
}

bool carries(const SeenRequest& r, const std::string& secret) {
  if (r.path.find(secret) != std::string::npos || r.body.find(secret) != std::string::npos) return true;
  for (const auto& [name, value] : r.headers)
    if (value.find(secret) != std::string::npos) return true;
  return false;
}

HelperStandIn::HelperStandIn() {
  std::string name = VH_BINARY;
  name = name.substr(name.rfind('/') + 1);
  const std::string copy = dir_ / name;
  const char* sleep = ::access("/bin/sleep", X_OK) == 0 ? "/bin/sleep" : "/usr/bin/sleep";
  std::filesystem::copy_file(sleep, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  child_ = Child({copy, "600"});
  // Until exec, the child runs this program: wait for the system to name the copy.
  waitFor([&] { return lookAtProcess(child_.pid(), name) != ProcessLook::otherProgram; }, std::chrono::seconds(5),
          std::chrono::milliseconds(2));
}

FakeControl::FakeControl(std::function<FakeAnswer(const SeenRequest&)> handler) : handler_(std::move(handler)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  th_ = std::thread([this] { loop(); });
}

FakeControl::~FakeControl() {
  stop_ = true;
  th_.join();
  ::close(fd_);
}

std::vector<SeenRequest> FakeControl::requests() {
  std::lock_guard lk(mu_);
  return seen_;
}

void FakeControl::loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) continue;
    std::string data;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t want = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos) {
        headEnd = data.find("\r\n\r\n");
        if (headEnd == std::string::npos) continue;
        std::string lower = data.substr(0, headEnd);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        size_t cl = lower.find("content-length:");
        want = cl == std::string::npos ? 0 : std::stoul(lower.substr(cl + 15));
      }
      if (data.size() >= headEnd + 4 + want) break;
    }
    if (auto seen = parseSeenRequest(data)) {
      const SeenRequest& req = *seen;
      {
        std::lock_guard lk(mu_);
        seen_.push_back(req);
      }
      FakeAnswer ans = handler_(req);
      if (ans.delay.count() > 0) std::this_thread::sleep_for(ans.delay);
      std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " X\r\nContent-Type: application/json\r\n" +
                        "Content-Length: " + std::to_string(ans.body.size()) + "\r\nConnection: close\r\n\r\n" +
                        ans.body;
      ssize_t w = ::write(c, out.data(), out.size());
      (void)w;
    }
    ::close(c);
  }
}

}  // namespace vh::test
