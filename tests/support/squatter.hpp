#pragma once
// A stranger on a port: a server run as another account (a child that drops to an unused uid,
// where this process may), answering 200 to every request, as something that took a dead
// helper's control port would. What it was sent comes back to the test.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fakecontrol.hpp"

namespace vh::test {

class Squatter {
 public:
  // The account it runs as when this process is root; otherwise it runs as this one.
  static constexpr uid_t kUid = 65123;

  // Listens on 127.0.0.1:port (0: a port the system picks).
  explicit Squatter(int port = 0);
  ~Squatter();
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;

  bool listening() const { return port_ > 0; }
  // Whether it runs as another account than this process.
  bool foreign() const { return foreign_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::vector<SeenRequest> requests();

 private:
  void collect();
  pid_t pid_ = -1;
  int port_ = 0;
  bool foreign_ = false;
  int from_ = -1;  // what the child reports
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread reader_;
};

}  // namespace vh::test
