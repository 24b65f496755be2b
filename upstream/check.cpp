// The user's check of an upstream: the first half of a dial, on demand.
#include "upstream/connector.hpp"

namespace vh {

Task<UpResult<std::chrono::milliseconds>> Connector::check(const Upstream& u, Deadline until) {
  auto self = shared_from_this();
  const auto t0 = std::chrono::steady_clock::now();
  auto ready = co_await getReady(u, until);
  if (!ready) co_return std::unexpected(ready.error());
  (*ready)->close();
  co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

}  // namespace vh
