// TLS over memory BIOs: OpenSSL only encrypts and decrypts, the socket I/O is ours. That lets
// one coroutine read while another writes, and lets closeWrite send close_notify without
// waiting for the peer's (asio's ssl::stream shutdown would take over the read side).
#include "upstream/tls.hpp"

#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <climits>
#include <vector>

namespace vh {

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr size_t kRecordIn = 17 * 1024;     // one TLS record and then some
constexpr size_t kPlainChunk = 16 * 1024;   // one record's worth of plaintext per SSL_write
constexpr size_t kBatch = 64 * 1024;        // encrypted before each socket write

// The error for a failed SSL call, taken from OpenSSL's queue when it has one.
error_code sslError(int sslErr) {
  if (unsigned long e = ERR_get_error())
    return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  if (sslErr == SSL_ERROR_SYSCALL) return asio::ssl::error::stream_truncated;
  return asio::error::fault;
}
}  // namespace

struct TlsSession::Impl {
  Impl(tcp::socket& s, SSL* ssl_)
      : sock(&s), ssl(ssl_), readEv(s.get_executor()), writeEv(s.get_executor()), inBuf(kRecordIn) {
    rbio = BIO_new(BIO_s_mem());
    wbio = BIO_new(BIO_s_mem());
    // An empty input BIO means "more to come", not end of stream.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_connect_state(ssl);
    readEv.expires_at(asio::steady_timer::time_point::max());
    writeEv.expires_at(asio::steady_timer::time_point::max());
  }
  ~Impl() { SSL_free(ssl); }

  bool stopped() const { return expired && *expired; }

  void drainOutput() {
    size_t pending = BIO_ctrl_pending(wbio);
    if (pending == 0) return;
    size_t at = outQ.size();
    outQ.resize(at + pending);
    int n = BIO_read(wbio, outQ.data() + at, static_cast<int>(pending));
    outQ.resize(at + static_cast<size_t>(std::max(n, 0)));
  }

  // One socket read into the input BIO. A read already in flight is shared: its result is ours.
  Task<error_code> feedIn() {
    if (reading) {
      auto g = readGen;
      co_await readEv.async_wait(tuple_awaitable);
      if (readGen == g) co_return asio::error::operation_aborted;  // we were cancelled ourselves
      co_return lastReadEc;
    }
    if (stopped()) co_return asio::error::operation_aborted;
    reading = true;
    auto [ec, n] = co_await sock->async_read_some(asio::buffer(inBuf), tuple_awaitable);
    reading = false;
    if (!ec && n > 0) BIO_write(rbio, inBuf.data(), static_cast<int>(n));
    lastReadEc = ec;
    ++readGen;
    readEv.cancel();
    co_return ec;
  }

  // Sends everything encrypted so far. One socket write at a time; whoever finds one in flight
  // waits for it and goes on until the queue is empty.
  Task<error_code> flush() {
    for (;;) {
      if (writeErr) co_return writeErr;
      drainOutput();
      if (writing) {
        auto g = writeGen;
        co_await writeEv.async_wait(tuple_awaitable);
        if (writeGen == g) co_return asio::error::operation_aborted;
        continue;
      }
      if (outQ.empty()) co_return error_code{};
      if (stopped()) co_return asio::error::operation_aborted;
      writing = true;
      std::string chunk = std::move(outQ);
      outQ.clear();
      auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(chunk), tuple_awaitable);
      writing = false;
      // A record cut short leaves the stream unusable, so a failed write stays failed.
      if (ec) writeErr = ec;
      ++writeGen;
      writeEv.cancel();
      if (ec) co_return ec;
    }
  }

  tcp::socket* sock;
  const bool* expired = nullptr;
  SSL* ssl;
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
  asio::steady_timer readEv, writeEv;
  bool reading = false, writing = false;
  unsigned long long readGen = 0, writeGen = 0;
  error_code lastReadEc, writeErr;
  std::vector<char> inBuf;
  std::string outQ;
  bool shutSent = false;
};

TlsSession::TlsSession(tcp::socket& sock, SSL* ssl) : impl_(std::make_unique<Impl>(sock, ssl)) {}
TlsSession::~TlsSession() = default;

void TlsSession::attach(tcp::socket& sock, const bool* expired) {
  impl_->sock = &sock;
  impl_->expired = expired;
}

Task<error_code> TlsSession::handshake() {
  auto& s = *impl_;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(s.ssl);
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, r);
    error_code failure = (r == 1 || e == SSL_ERROR_WANT_READ) ? error_code{} : sslError(e);
    // Our next flight, or the alert that tells the peer why we gave up.
    auto wec = co_await s.flush();
    if (failure) co_return failure;
    if (wec) co_return wec;
    if (r == 1) co_return error_code{};
    if (auto ec = co_await s.feedIn()) co_return ec;
  }
}

Task<IoResult> TlsSession::readSome(asio::mutable_buffer buf) {
  auto& s = *impl_;
  if (buf.size() == 0) co_return IoResult{};
  int want = static_cast<int>(std::min<size_t>(buf.size(), INT_MAX));
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(s.ssl, buf.data(), want);
    int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, n);
    error_code failure = (n > 0 || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_ZERO_RETURN) ? error_code{} : sslError(e);
    // Reading can produce records of our own (key updates, alerts). A writer in flight takes
    // them along; otherwise send them here. Their failure shows on the next write.
    if (BIO_ctrl_pending(s.wbio) > 0 && !s.writing) co_await s.flush();
    if (n > 0) co_return IoResult{{}, static_cast<size_t>(n)};
    if (e == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
    if (failure) co_return IoResult{failure, 0};
    if (auto ec = co_await s.feedIn()) co_return IoResult{ec, 0};
  }
}

Task<IoResult> TlsSession::writeAll(asio::const_buffer buf) {
  auto& s = *impl_;
  if (s.shutSent) co_return IoResult{asio::error::broken_pipe, 0};
  if (s.writeErr) co_return IoResult{s.writeErr, 0};
  auto* p = static_cast<const char*>(buf.data());
  size_t left = buf.size(), done = 0;
  while (left > 0) {
    size_t batch = 0;
    while (left > 0 && batch < kBatch) {
      int chunk = static_cast<int>(std::min(left, kPlainChunk));
      ERR_clear_error();
      int n = SSL_write(s.ssl, p, chunk);
      if (n <= 0) {
        int e = SSL_get_error(s.ssl, n);
        if (e != SSL_ERROR_WANT_READ) co_return IoResult{sslError(e), done};
        // The session wants the peer's records first (a renegotiation): send ours, then read.
        if (auto ec = co_await s.flush()) co_return IoResult{ec, done};
        if (auto ec = co_await s.feedIn()) co_return IoResult{ec, done};
        continue;
      }
      p += n;
      left -= static_cast<size_t>(n);
      batch += static_cast<size_t>(n);
    }
    if (auto ec = co_await s.flush()) co_return IoResult{ec, done};
    done += batch;
  }
  co_return IoResult{{}, done};
}

Task<void> TlsSession::closeWrite() {
  auto& s = *impl_;
  if (s.shutSent) co_return;
  s.shutSent = true;
  ERR_clear_error();
  SSL_shutdown(s.ssl);  // queues close_notify; the peer's is not awaited
  ERR_clear_error();
  co_await s.flush();
}

}  // namespace vh
