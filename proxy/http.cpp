#include "proxy/proxy.hpp"

namespace vh {

// NOT YET AN HTTP PROXY: the front end is still to be written. Until then an HTTP client is
// dropped without an answer, which it reports as a failed proxy.
Task<void> Proxy::serveHTTP(ConnPtr c) {
  c->close();
  co_return;
}

}  // namespace vh
