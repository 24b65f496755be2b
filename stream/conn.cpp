#include "stream/conn.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "stream/kernel.hpp"
#include "stream/tls.hpp"

namespace vh {

namespace {
// What one socket write takes at most: asio's own choice for a whole write, kept when counting.
constexpr size_t kWritePiece = 65536;

// Read-ahead buffers of the usual size go back to a small stock once emptied, and new ones come
// from it: a reader that takes one message at a time would otherwise have the allocator give the
// memory back to the system and take it again for nearly every message. Per thread, as each loop
// is; plain pointers, so that a connection destroyed as the program ends still finds it.
constexpr size_t kStockMax = 8;
thread_local char* stock[kStockMax];
thread_local size_t stocked = 0;
thread_local bool stockGone = false;

// Frees the stock when its thread ends; later buffers are freed at once.
struct StockReaper {
  ~StockReaper() {
    while (stocked > 0) delete[] stock[--stocked];
    stockGone = true;
  }
};

std::unique_ptr<char[]> takeBuffer(size_t cap) {
  if (cap == Conn::kUsualRead && stocked > 0) return std::unique_ptr<char[]>(stock[--stocked]);
  return std::make_unique_for_overwrite<char[]>(cap);
}

void giveBuffer(std::unique_ptr<char[]> b, size_t cap) {
  if (!b || cap != Conn::kUsualRead || stockGone || stocked == kStockMax) return;
  thread_local StockReaper reaper;
  (void)reaper;
  stock[stocked++] = b.release();
}

// async_write's completion condition that adds each socket write's bytes to a counter as it
// completes; the last one the caller adds (asio asks no more once the buffer is through).
struct CountPieces {
  int64_t* counter;
  size_t* seen;
  size_t operator()(const error_code& ec, size_t done) const {
    *counter += static_cast<int64_t>(done - *seen);
    *seen = done;
    return ec ? 0 : kWritePiece;
  }
};
}  // namespace

Conn::Conn(tcp::socket s) : sock_(std::move(s)) {}
Conn::Conn(tcp::socket s, std::unique_ptr<TlsSession> tls) : sock_(std::move(s)), tls_(std::move(tls)) {
  // The session was built over the socket before it moved in here.
  if (tls_) tls_->attach(sock_);
}
Conn::~Conn() { releaseReadAhead(); }

void Conn::releaseReadAhead() {
  giveBuffer(std::move(ahead_.data), ahead_.cap);
  ahead_ = ReadAhead{};
}

std::shared_ptr<Conn> Conn::plain(tcp::socket s) { return std::make_shared<Conn>(std::move(s)); }

void Conn::consumeReadAhead(size_t n) {
  ahead_.pos += std::min(n, ahead_.held());
  if (readAheadEmpty()) releaseReadAhead();
}

size_t Conn::readAheadHeldFor(size_t max) const {
  const size_t held = ahead_.held();
  if (held + max <= ahead_.cap) return ahead_.cap;
  return std::max(2 * held, held + max);
}

Task<IoResult> Conn::readMore(size_t max) {
  if (max == 0) co_return IoResult{};
  const size_t held = ahead_.held();
  if (ahead_.cap - ahead_.end < max) {
    // Room behind the bytes held: they move to the front, into a larger buffer when they must.
    const size_t cap = readAheadHeldFor(max);
    if (cap != ahead_.cap) {
      auto bigger = takeBuffer(cap);
      if (held > 0) std::memcpy(bigger.get(), ahead_.data.get() + ahead_.pos, held);
      giveBuffer(std::exchange(ahead_.data, std::move(bigger)), ahead_.cap);
      ahead_.cap = cap;
    } else if (held > 0) {
      std::memmove(ahead_.data.get(), ahead_.data.get() + ahead_.pos, held);
    }
    ahead_.pos = 0;
    ahead_.end = held;
  }
  // One read at a time, as on any stream: the read-ahead stays as it is until this one is over.
  auto r = co_await read(asio::buffer(ahead_.data.get() + ahead_.end, max), false);
  ahead_.end += r.n;
  if (r.n > 0) co_return IoResult{{}, r.n};
  if (readAheadEmpty()) releaseReadAhead();
  co_return IoResult{r.ec ? r.ec : error_code(asio::error::eof), 0};
}

Task<error_code> Conn::fill(size_t max) {
  if (!readAheadEmpty()) co_return error_code{};
  auto r = co_await readMore(max);
  co_return r.ec;
}

size_t Conn::takeReadAhead(char* out, size_t n) {
  n = std::min(n, ahead_.held());
  std::memcpy(out, ahead_.data.get() + ahead_.pos, n);
  consumeReadAhead(n);
  return n;
}

error_code Conn::mapError(error_code ec) const {
  if (expired_ && (ec == asio::error::operation_aborted || !ec)) return asio::error::timed_out;
  return ec;
}

Task<IoResult> Conn::read(asio::mutable_buffer buf, bool aheadFirst) {
  if (buf.size() == 0) co_return IoResult{};
  if (aheadFirst && !readAheadEmpty())
    co_return IoResult{{}, takeReadAhead(static_cast<char*>(buf.data()), buf.size())};
  if (expired_) co_return IoResult{asio::error::timed_out, 0};
  if (!open_) co_return IoResult{asio::error::bad_descriptor, 0};
  if (tls_) {
    auto r = co_await tls_->readSome(buf);
    r.ec = mapError(r.ec);
    co_return r;
  }
  auto [ec, n] = co_await sock_.async_read_some(buf, asTuple);
  co_return IoResult{ec ? mapError(ec) : ec, n};
}

Task<error_code> Conn::readExactly(asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  size_t got = readAheadEmpty() ? 0 : takeReadAhead(p, buf.size());
  if (got == buf.size()) co_return error_code{};
  if (tls_) {
    while (got < buf.size()) {
      auto r = co_await readSome(asio::buffer(p + got, buf.size() - got));
      if (r.ec) co_return r.ec;
      if (r.n == 0) co_return asio::error::eof;
      got += r.n;
    }
    co_return error_code{};
  }
  if (expired_) co_return asio::error::timed_out;
  if (!open_) co_return asio::error::bad_descriptor;
  // Straight from the socket, without a frame of readSome's under this one.
  auto [ec, n] = co_await asio::async_read(sock_, asio::buffer(p + got, buf.size() - got), asTuple);
  co_return ec ? mapError(ec) : ec;
}

Task<error_code> Conn::waitReadable() {
  if (!readAheadEmpty()) co_return error_code{};
  if (expired_) co_return asio::error::timed_out;
  if (!open_) co_return asio::error::bad_descriptor;
  error_code ec;
  if (tls_) {
    ec = co_await tls_->waitReadable();
  } else if (peekSocket(sock_.native_handle()) == SocketPeek::empty) {
    // waitSocketReadable's wait, in this frame: an idle relay direction waits here.
    auto [wec] = co_await sock_.async_wait(tcp::socket::wait_read, asTuple);
    ec = wec;
  }
  co_return ec ? mapError(ec) : ec;
}

Task<IoResult> Conn::write(asio::const_buffer buf, int64_t* counter) {
  if (expired_) co_return IoResult{asio::error::timed_out, 0};
  if (!open_) co_return IoResult{asio::error::bad_descriptor, 0};
  if (tls_) {
    auto r = co_await tls_->writeAll(buf, counter);
    r.ec = mapError(r.ec);
    co_return r;
  }
  if (!counter) {
    auto [ec, n] = co_await asio::async_write(sock_, buf, asTuple);
    co_return IoResult{ec ? mapError(ec) : ec, n};
  }
  size_t seen = 0;
  auto [ec, n] = co_await asio::async_write(sock_, buf, CountPieces{counter, &seen}, asTuple);
  *counter += static_cast<int64_t>(n - seen);
  co_return IoResult{ec ? mapError(ec) : ec, n};
}

Task<void> Conn::closeWrite() {
  if (!open_) co_return;
  if (tls_) {
    co_await tls_->closeWrite();
    co_return;
  }
  error_code ignored;
  sock_.shutdown(tcp::socket::shutdown_send, ignored);
}

bool Conn::quiet() {
  if (!open_ || expired_ || !readAheadEmpty()) return false;
  if (tls_) return tls_->quiet();
  return peekSocket(sock_.native_handle()) == SocketPeek::empty;
}

bool Conn::readableNow() {
  if (!readAheadEmpty()) return true;
  if (!isPlainTcp() || !open_ || expired_) return false;
  return peekSocket(sock_.native_handle()) != SocketPeek::empty;
}

bool Conn::mustWaitToRead() {
  if (!readAheadEmpty() || expired_ || !open_) return false;
  if (tls_ && !tls_->holdsNothing()) return false;
  return peekSocket(sock_.native_handle()) == SocketPeek::empty;
}

void Conn::close() {
  if (!open_) return;
  open_ = false;
  error_code ignored;
  deadline_.reset();
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

void Conn::setExpired(bool e) {
  expired_ = e;
  // The session checks before each socket operation of its own, so that one started after the
  // deadline passed stops too.
  if (tls_) e ? tls_->stop() : tls_->resume();
}

void Conn::setDeadlineAt(Clock::time_point t) {
  setExpired(false);
  if (!deadline_) deadline_ = std::make_unique<asio::steady_timer>(sock_.get_executor());
  // Moving the time cancels the wait for the old one; a wake-up already on its way for it finds
  // the new time not come yet.
  deadline_->expires_at(t);
  deadline_->async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->deadlinePassed();
  });
}

void Conn::deadlinePassed() {
  // A deadline cleared since, or moved to a time still ahead: this wake-up is not its own.
  if (!deadline_ || deadline_->expiry() > Clock::now()) return;
  setExpired(true);
  error_code ignored;
  sock_.cancel(ignored);
}

void Conn::clearDeadline() {
  setExpired(false);
  // Its wait ends as cancelled; a connection without a deadline holds no timer.
  deadline_.reset();
}

std::expected<tcp::endpoint, error_code> Conn::remoteEndpoint() const {
  error_code ec;
  auto ep = sock_.remote_endpoint(ec);
  if (ec) return std::unexpected(ec);
  return ep;
}

}  // namespace vh
