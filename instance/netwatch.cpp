// Reading the routing socket, and the wait for a burst of changes to end.
#include "instance/netwatch.hpp"

namespace vh {

NetworkWatch::NetworkWatch(asio::any_io_executor ex, Feed feed, std::function<void()> onChange)
    : feed_(std::move(feed)), sock_(ex, feed_.fd), quiet_(ex), onChange_(std::move(onChange)) {}

std::shared_ptr<NetworkWatch> NetworkWatch::start(asio::any_io_executor ex, std::function<void()> onChange) {
  auto feed = openFeed();
  if (!feed) return nullptr;
  auto w = std::make_shared<NetworkWatch>(ex, std::move(*feed), std::move(onChange));
  asio::co_spawn(ex, w->read(w), asio::detached);
  return w;
}

void NetworkWatch::stop() {
  stopped_ = true;
  quiet_.cancel();
  error_code ignored;
  sock_.close(ignored);
}

Task<void> NetworkWatch::read([[maybe_unused]] std::shared_ptr<NetworkWatch> keepAlive) {
  std::vector<unsigned char> buf(65536);
  while (!stopped_) {
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(buf), asTuple);
    if (stopped_) break;
    if (ec == asio::error::no_buffer_space) {
      if (feed_.lost) feed_.lost();
      settle();
      continue;
    }
    if (ec) break;
    if (feed_.changed(buf.data(), n)) settle();
  }
}

// Each change moves the end of the wait: onChange runs once, after the last of a burst.
void NetworkWatch::settle() {
  quiet_.expires_after(kSettle);
  quiet_.async_wait([w = weak_from_this()](error_code ec) {
    auto self = w.lock();
    if (ec || !self || self->stopped_) return;
    self->onChange_();
  });
}

}  // namespace vh
