// TLS over a BIO of our own: OpenSSL only encrypts and decrypts, the socket I/O is ours. That
// lets one coroutine read while another writes, and lets closeWrite send close_notify without
// waiting for the peer's (asio's ssl::stream shutdown would take over the read side). The BIO
// hands OpenSSL the bytes read from the socket where they lie and appends its output straight to
// the send queue, so no memory BIO holds a second copy, and an idle session holds no buffer:
// OpenSSL releases its record buffers, the input buffer exists only while bytes wait in it.
#include "stream/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <boost/asio/ssl/error.hpp>
#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include "common/event.hpp"
#include "stream/kernel.hpp"

namespace vh {

namespace {
constexpr size_t kReadSize = 64 * 1024;    // ciphertext taken from the socket per read, at most
constexpr size_t kMinRead = 2048;          // and room for at least this much
constexpr size_t kWriteBatch = 128 * 1024; // plaintext encrypted before each socket write

// The error for a failed SSL call, taken from OpenSSL's queue when it has one.
error_code sslError(int sslErr) {
  if (unsigned long e = ERR_get_error())
    return error_code(static_cast<int>(e), asio::error::get_ssl_category());
  if (sslErr == SSL_ERROR_SYSCALL) return asio::ssl::error::stream_truncated;
  return asio::error::fault;
}

// Ciphertext in from the socket, ciphertext out to the socket; both held by the session.
struct Wire {
  std::unique_ptr<char[]> in;
  size_t inCap = 0;
  size_t inPos = 0, inEnd = 0;
  std::string out;
  size_t inLeft() const { return inEnd - inPos; }
  void dropIn() {
    in.reset();
    inCap = inPos = inEnd = 0;
  }
  // Room for want more bytes behind those not taken yet, which move to the front.
  void roomFor(size_t want) {
    const size_t left = inLeft();
    if (!in || inCap < left + want) {
      auto bigger = std::make_unique_for_overwrite<char[]>(left + want);
      if (left > 0) std::memcpy(bigger.get(), in.get() + inPos, left);
      in = std::move(bigger);
      inCap = left + want;
    } else if (inPos > 0 && left > 0) {
      std::memmove(in.get(), in.get() + inPos, left);
    }
    inPos = 0;
    inEnd = left;
  }
};

int wireWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  static_cast<Wire*>(BIO_get_data(b))->out.append(data, static_cast<size_t>(len));
  return len;
}

int wireRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  if (len <= 0) return 0;
  size_t n = std::min(w->inLeft(), static_cast<size_t>(len));
  if (n == 0) {
    // Nothing yet is "more to come", not end of stream.
    BIO_set_retry_read(b);
    return -1;
  }
  std::memcpy(data, w->in.get() + w->inPos, n);
  w->inPos += n;
  return static_cast<int>(n);
}

long wireCtrl(BIO* b, int cmd, long, void*) {
  auto* w = static_cast<Wire*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return w ? static_cast<long>(w->inLeft()) : 0;
    case BIO_CTRL_WPENDING:
      return w ? static_cast<long>(w->out.size()) : 0;
    default:
      return 0;
  }
}

int wireCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int wireDestroy(BIO*) { return 1; }

BIO_METHOD* wireMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vh wire");
    BIO_meth_set_write(bm, wireWrite);
    BIO_meth_set_read(bm, wireRead);
    BIO_meth_set_ctrl(bm, wireCtrl);
    BIO_meth_set_create(bm, wireCreate);
    BIO_meth_set_destroy(bm, wireDestroy);
    return bm;
  }();
  return m;
}
}  // namespace

struct TlsSession::Impl {
  Impl(tcp::socket& s, SSL* ssl_) : sock(&s), ssl(ssl_) {
    BIO* bio = BIO_new(wireMethod());
    BIO_set_data(bio, &wire);
    SSL_set_bio(ssl, bio, bio);  // one BIO both ways: one reference handed over
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    SSL_set_connect_state(ssl);
  }
  ~Impl() { SSL_free(ssl); }


  // About to wait for the peer: OpenSSL's record buffers go too. SSL_MODE_RELEASE_BUFFERS alone
  // keeps the read buffer of a TLS 1.3 session; this call leaves buffers still in use alone.
  void idle() { SSL_free_buffers(ssl); }

  // The input buffer goes as soon as OpenSSL has taken everything in it.
  void trimInput() {
    if (wire.in && wire.inLeft() == 0 && !reading) wire.dropIn();
  }

  // What a second reader or writer waits on while the first one's socket operation is under way;
  // made the first time one has to wait (most sessions never need one).
  Event& event(std::unique_ptr<Event>& e) {
    if (!e) e = std::make_unique<Event>(sock->get_executor());
    return *e;
  }
  static void wake(const std::unique_ptr<Event>& e) {
    if (e) e->notify();
  }

  // One socket read into the input buffer. A read already in flight is shared: its result is ours.
  Task<error_code> feedIn() {
    if (reading) {
      const Woken w = co_await event(readDone).wait();
      if (w != Woken::notified) co_return asio::error::operation_aborted;  // we were cancelled ourselves
      co_return lastReadEc;
    }
    if (stopped) co_return asio::error::operation_aborted;
    reading = true;
    auto ec = co_await readSocket();
    reading = false;
    lastReadEc = ec;
    wake(readDone);
    co_return ec;
  }

  // Waits without a buffer until the socket has something; then reads what it holds, into room
  // sized by what it holds (within kMinRead..kReadSize): a handshake's flight or a short record
  // takes a few KiB while it waits to be taken in, not the whole read size, which counts when a
  // burst of sessions all read at once.
  Task<error_code> readSocket() {
    if (wire.inLeft() == 0) {
      wire.dropIn();
      idle();
      auto wec = co_await waitSocketReadable(*sock);
      if (wec) co_return wec;
      if (stopped) co_return asio::error::operation_aborted;
    }
    error_code aec;
    const size_t held = sock->available(aec);
    const size_t want = std::clamp<size_t>(aec ? kReadSize : held, kMinRead, kReadSize);
    const size_t left = wire.inLeft();
    wire.roomFor(std::max(kMinRead, std::min(want, left < kReadSize ? kReadSize - left : 0)));
    auto [ec, n] =
        co_await sock->async_read_some(asio::buffer(wire.in.get() + wire.inEnd, wire.inCap - wire.inEnd), asTuple);
    wire.inEnd += n;
    if (wire.inLeft() == 0) wire.dropIn();
    co_return ec;
  }

  // Sends everything encrypted so far. One socket write at a time; whoever finds one in flight
  // waits for it and goes on until the queue is empty.
  Task<error_code> flush() {
    for (;;) {
      if (writeErr) co_return writeErr;
      if (writing) {
        const Woken w = co_await event(writeDone).wait();
        if (w != Woken::notified) co_return asio::error::operation_aborted;
        continue;
      }
      if (wire.out.empty()) co_return error_code{};
      if (stopped) co_return asio::error::operation_aborted;
      writing = true;
      std::string chunk = std::move(wire.out);
      wire.out = std::string();
      auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(chunk), asTuple);
      writing = false;
      // A record cut short leaves the stream unusable, so a failed write stays failed.
      if (ec) writeErr = ec;
      wake(writeDone);
      if (ec) co_return ec;
    }
  }

  tcp::socket* sock;
  SSL* ssl;
  Wire wire;
  std::unique_ptr<Event> readDone, writeDone;  // a socket read or write in flight ended
  bool reading = false, writing = false;
  bool stopped = false;  // by the connection's deadline
  error_code lastReadEc, writeErr;
  bool shutSent = false;
};

TlsSession::TlsSession(tcp::socket& sock, SSL* ssl) : impl_(std::make_unique<Impl>(sock, ssl)) {}
TlsSession::~TlsSession() = default;

void TlsSession::attach(tcp::socket& sock) { impl_->sock = &sock; }
void TlsSession::stop() { impl_->stopped = true; }
void TlsSession::resume() { impl_->stopped = false; }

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
    if (r == 1) {
      s.trimInput();
      co_return error_code{};
    }
    auto ec = co_await s.feedIn();
    if (ec) co_return ec;
  }
}

Task<IoResult> TlsSession::readSome(asio::mutable_buffer buf) {
  auto& s = *impl_;
  if (buf.size() == 0) co_return IoResult{};
  auto* p = static_cast<char*>(buf.data());
  const size_t want = std::min<size_t>(buf.size(), INT_MAX);
  size_t got = 0;
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(s.ssl, p + got, static_cast<int>(want - got));
    int e = n > 0 ? SSL_ERROR_NONE : SSL_get_error(s.ssl, n);
    error_code failure = (n > 0 || e == SSL_ERROR_WANT_READ || e == SSL_ERROR_ZERO_RETURN) ? error_code{} : sslError(e);
    // Reading can produce records of our own (key updates, alerts). A writer in flight takes
    // them along; otherwise send them here. Their failure shows on the next write.
    if (!s.wire.out.empty() && !s.writing) co_await s.flush();
    if (n > 0) {
      // Every whole record already read goes out in this one call: fewer, larger writes behind it.
      got += static_cast<size_t>(n);
      if (got < want) continue;
      s.trimInput();
      co_return IoResult{{}, got};
    }
    s.trimInput();
    if (got > 0) co_return IoResult{{}, got};  // the end or the error shows on the next call
    if (e == SSL_ERROR_ZERO_RETURN) co_return IoResult{asio::error::eof, 0};
    if (failure) co_return IoResult{failure, 0};
    auto ec = co_await s.feedIn();
    if (ec) co_return IoResult{ec, 0};
  }
}

Task<error_code> TlsSession::waitReadable() {
  auto& s = *impl_;
  if (s.reading || s.wire.inLeft() > 0 || SSL_has_pending(s.ssl)) co_return error_code{};
  if (s.stopped) co_return asio::error::operation_aborted;
  s.idle();
  // waitSocketReadable's wait, in this frame: an idle relay direction waits here.
  if (peekSocket(s.sock->native_handle()) != SocketPeek::empty) co_return error_code{};
  auto [ec] = co_await s.sock->async_wait(tcp::socket::wait_read, asTuple);
  co_return ec;
}

bool TlsSession::holdsNothing() {
  auto& s = *impl_;
  if (s.reading || s.wire.inLeft() > 0 || SSL_has_pending(s.ssl) || s.stopped) return false;
  s.idle();
  return true;
}

bool TlsSession::quiet() {
  auto& s = *impl_;
  if (s.reading || s.writing || s.writeErr || s.shutSent) return false;
  for (;;) {
    if (s.wire.inCap < kReadSize) s.wire.roomFor(kReadSize - s.wire.inLeft());
    if (s.wire.inPos > 0) s.wire.roomFor(0);
    if (s.wire.inEnd == kReadSize) return false;  // far more than housekeeping
    ssize_t n;
    do {
      n = ::recv(s.sock->native_handle(), s.wire.in.get() + s.wire.inEnd, kReadSize - s.wire.inEnd, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return false;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      break;
    }
    s.wire.inEnd += static_cast<size_t>(n);
  }
  bool idle = true;
  if (s.wire.inLeft() > 0 || SSL_has_pending(s.ssl)) {
    ERR_clear_error();
    char probe;
    int n = SSL_read(s.ssl, &probe, 1);
    idle = n <= 0 && SSL_get_error(s.ssl, n) == SSL_ERROR_WANT_READ;
    ERR_clear_error();
  }
  s.trimInput();
  return idle;
}

Task<IoResult> TlsSession::writeAll(asio::const_buffer buf, int64_t* counter) {
  auto& s = *impl_;
  if (s.shutSent) co_return IoResult{asio::error::broken_pipe, 0};
  if (s.writeErr) co_return IoResult{s.writeErr, 0};
  auto* p = static_cast<const char*>(buf.data());
  size_t left = buf.size(), done = 0;
  while (left > 0) {
    int chunk = static_cast<int>(std::min(left, kWriteBatch));
    // Room for every record of the batch with its header and tag: one allocation, no regrowth.
    s.wire.out.reserve(s.wire.out.size() + static_cast<size_t>(chunk) + (static_cast<size_t>(chunk) / 16384 + 1) * 64);
    ERR_clear_error();
    // The BIO takes every byte, so one call encrypts the whole batch, record by record.
    int n = SSL_write(s.ssl, p, chunk);
    if (n <= 0) {
      int e = SSL_get_error(s.ssl, n);
      if (e != SSL_ERROR_WANT_READ) co_return IoResult{sslError(e), done};
      // The session wants the peer's records first (a renegotiation): send ours, then read.
      auto fec = co_await s.flush();
      if (fec) co_return IoResult{fec, done};
      auto rec = co_await s.feedIn();
      if (rec) co_return IoResult{rec, done};
      continue;
    }
    p += n;
    left -= static_cast<size_t>(n);
    auto fec = co_await s.flush();
    if (fec) co_return IoResult{fec, done};
    done += static_cast<size_t>(n);
    if (counter) *counter += n;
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
