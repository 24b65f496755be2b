#pragma once
// Word that the machine's addresses or default route changed (a Wi-Fi switch, a cable, a VPN
// coming up), read from the system's routing socket on the loop.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/asio.hpp"

namespace vh {

class NetworkWatch : public std::enable_shared_from_this<NetworkWatch> {
 public:
  // A change comes as a burst of messages (the old addresses and routes go, new ones come):
  // onChange runs once they have been quiet this long.
  static constexpr std::chrono::milliseconds kSettle{200};

  // Watches the network of the calling thread from now on. Null where the system has no such
  // socket or refuses one: nothing is watched then.
  static std::shared_ptr<NetworkWatch> start(asio::any_io_executor ex, std::function<void()> onChange);
  // onChange is not called afterwards.
  void stop();

  // Made by each system's own unit: the routing socket and what its
  // messages mean.
  struct Feed {
    int fd = -1;  // non-blocking; the watch closes it
    // One read from the socket: whether it told of a change that matters.
    std::function<bool(const unsigned char* data, size_t n)> changed;
    // The system dropped messages (the socket's buffer ran over): what the feed knew may be stale.
    std::function<void()> lost;
  };
  static std::optional<Feed> openFeed();

  NetworkWatch(asio::any_io_executor ex, Feed feed, std::function<void()> onChange);

 private:
  Task<void> read(std::shared_ptr<NetworkWatch> keepAlive);
  void settle();

  Feed feed_;
  asio::posix::stream_descriptor sock_;
  asio::steady_timer quiet_;
  std::function<void()> onChange_;
  bool stopped_ = false;
};

}  // namespace vh
