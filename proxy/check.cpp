// The user's check of the current upstream.
#include "proxy/proxy.hpp"

namespace vh {

Task<UpstreamCheck> Proxy::check(Deadline until) {
  auto self = shared_from_this();
  UpstreamCheck out;
  out.upstream = upstream();
  if (!out.upstream) {
    out.error = errNoUpstream;
    noteFailure(errNoUpstream);
    co_return out;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto r = co_await connector_->check(*out.upstream, until);
  if (r) {
    out.took = *r;
  } else {
    out.error = r.error();
    out.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  }
  // A change of upstream cleared the last results; what the old one did is no news of the new.
  if (up_ != out.upstream) co_return out;
  if (out.error)
    noteFailure(*out.error);
  else
    noteSuccess();
  co_return out;
}

}  // namespace vh
