#include "proxy/proxy.hpp"

namespace vh {

// NOT YET A SOCKS5 SERVER: the front end is still to be written. Until then a SOCKS5 client is
// dropped without an answer, which it reports as a failed proxy.
Task<void> Proxy::serveSocks(ConnPtr c) {
  c->close();
  co_return;
}

}  // namespace vh
