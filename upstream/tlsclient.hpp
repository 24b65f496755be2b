#pragma once
// The TLS client toward an "https" upstream: one context that verifies the proxy's certificate
// against the system's roots, or against SSL_CERT_FILE / SSL_CERT_DIR when set, and the
// handshake over a connected socket.
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "upstream/upstream.hpp"

namespace vh {

// Whether a failed handshake's error says that the proxy's certificate did not verify (an
// unknown issuer, another name, out of date), rather than that TLS itself went wrong.
bool certificateRejected(const error_code& ec);

class TlsClient {
 public:
  // A TLS connection to host over s, handshake done by until; the typed error otherwise.
  Task<UpResult<ConnPtr>> handshake(tcp::socket s, const std::string& host, Deadline until);

 private:
  // A session that checks host (a name, or an IP literal) in the certificate and names it by SNI.
  SSL* newSession(const std::string& host);

  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  // Rebuilt when the trust store the environment names changes (read on each new session, so a
  // changed SSL_CERT_FILE takes effect without a restart); sessions still open hold their own
  // reference to the one replaced.
  std::unique_ptr<SSL_CTX, FreeCtx> ctx_;
  std::string ctxKey_;
};

}  // namespace vh
