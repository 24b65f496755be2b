#pragma once
// The connections a proxy is serving, as one group: counted, ended together, and waited for
// together.
#include <unordered_set>
#include <vector>

#include "common/event.hpp"
#include "stream/conn.hpp"
#include "upstream/upstream.hpp"

namespace vh {

class ConnGroup {
 public:
  explicit ConnGroup(asio::any_io_executor ex) : ex_(ex), empty_(std::move(ex)) {}

  // A connection's place in the group, for as long as it lives (also when its coroutine's frame
  // is destroyed with the event loop).
  class Member {
   public:
    Member(ConnGroup& g, ConnPtr c) : g_(g), c_(std::move(c)) { g_.conns_.insert(c_); }
    ~Member() {
      g_.conns_.erase(c_);
      if (g_.conns_.empty()) g_.empty_.notify();
    }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    ConnGroup& g_;
    ConnPtr c_;
  };

  [[nodiscard]] Member join(ConnPtr c) { return Member(*this, std::move(c)); }
  size_t size() const { return conns_.size(); }

  // Closes every member's connection, just after the caller's step: each coroutine then ends as
  // whatever it waits for on its connection fails.
  void endAll() {
    if (conns_.empty()) return;
    std::vector<ConnPtr> list(conns_.begin(), conns_.end());
    asio::post(ex_, [list = std::move(list)] {
      for (auto& c : list) c->close();
    });
  }

  // Returns once no member is left, or at until.
  Task<void> ended(Deadline until) {
    while (!conns_.empty()) {
      auto woken = co_await empty_.wait(until);
      if (woken != Woken::notified) co_return;
    }
  }

 private:
  asio::any_io_executor ex_;
  std::unordered_set<ConnPtr> conns_;
  Event empty_;
};

}  // namespace vh
