#include "upstream/tlsclient.hpp"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/error.hpp>

#include "common/files.hpp"
#include "upstream/iplit.hpp"
#include "stream/tls.hpp"

namespace vh {

namespace {

UpstreamError tlsFailed(error_code ec = {}) {
  return UpstreamError{UpstreamCode::protocol, "TLS handshake with upstream proxy failed", {}, ec};
}

}  // namespace

bool certificateRejected(const error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return false;
  const auto e = static_cast<unsigned long>(static_cast<unsigned int>(ec.value()));
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

SSL* TlsClient::newSession(const std::string& host) {
  std::string key = env("SSL_CERT_FILE") + '\n' + env("SSL_CERT_DIR");
  if (!ctx_ || key != ctxKey_) {
    SSL_CTX* fresh = SSL_CTX_new(TLS_client_method());
    if (!fresh) return nullptr;
    SSL_CTX_set_min_proto_version(fresh, TLS1_2_VERSION);
    SSL_CTX_set_verify(fresh, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(fresh);
    ERR_clear_error();
    ctx_.reset(fresh);
    ctxKey_ = std::move(key);
  }
  SSL* ssl = SSL_new(ctx_.get());
  if (!ssl) return nullptr;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  bool ok;
  if (parseIpLiteral(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1 &&
         SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(ssl);
    ERR_clear_error();
    return nullptr;
  }
  return ssl;
}

Task<UpResult<ConnPtr>> TlsClient::handshake(tcp::socket s, const std::string& host, Deadline until) {
  SSL* ssl = newSession(host);
  if (!ssl) co_return std::unexpected(tlsFailed());
  auto tls = std::make_unique<TlsSession>(s, ssl);
  auto conn = std::make_shared<Conn>(std::move(s), std::move(tls));
  conn->setDeadlineAt(until);
  auto ec = co_await conn->tls()->handshake();
  if (ec || conn->expired()) {
    // A proxy that never finished its part ran out of time; that is its error, not the socket's.
    const error_code why = conn->expired() ? error_code(asio::error::timed_out) : ec;
    conn->close();
    co_return std::unexpected(tlsFailed(why));
  }
  conn->clearDeadline();
  co_return conn;
}

}  // namespace vh
