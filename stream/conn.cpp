#include "stream/conn.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "stream/tls.hpp"

namespace vh {

Conn::Conn(tcp::socket s) : sock_(std::move(s)) {}
Conn::Conn(tcp::socket s, std::unique_ptr<TlsSession> tls)
    : sock_(std::move(s)), tls_(std::move(tls)) {
  // The session was built over the socket before it moved in here.
  if (tls_) tls_->attach(sock_, &expired_);
}
Conn::~Conn() = default;

std::shared_ptr<Conn> Conn::plain(tcp::socket s) { return std::make_shared<Conn>(std::move(s)); }

void Conn::pushReadAhead(std::string_view bytes) {
  if (bytes.empty()) return;
  if (readAheadEmpty()) {
    ahead_.assign(bytes);
  } else {
    std::string rest(readAhead());
    ahead_ = std::string(bytes) + rest;
  }
  aheadPos_ = 0;
}

void Conn::consumeReadAhead(size_t n) {
  aheadPos_ += std::min(n, ahead_.size() - aheadPos_);
  if (readAheadEmpty()) {
    ahead_.clear();
    ahead_.shrink_to_fit();
    aheadPos_ = 0;
  }
}

error_code Conn::mapError(error_code ec) const {
  if (expired_ && (ec == asio::error::operation_aborted || !ec)) return asio::error::timed_out;
  return ec;
}

Task<IoResult> Conn::readSome(asio::mutable_buffer buf) {
  if (buf.size() == 0) co_return IoResult{};
  if (!readAheadEmpty()) {
    size_t n = std::min(buf.size(), ahead_.size() - aheadPos_);
    std::memcpy(buf.data(), ahead_.data() + aheadPos_, n);
    consumeReadAhead(n);
    co_return IoResult{{}, n};
  }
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
  size_t got = 0;
  if (!readAheadEmpty()) {
    got = std::min(buf.size(), ahead_.size() - aheadPos_);
    std::memcpy(p, ahead_.data() + aheadPos_, got);
    consumeReadAhead(got);
  }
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

Task<error_code> Conn::fill(size_t max) {
  if (!readAheadEmpty()) co_return error_code{};
  std::string buf(max, '\0');
  auto r = co_await readSome(asio::buffer(buf));
  if (r.ec) co_return r.ec;
  buf.resize(r.n);
  pushReadAhead(buf);
  co_return error_code{};
}

Task<IoResult> Conn::writeAll(asio::const_buffer buf) {
  if (expired_) co_return IoResult{asio::error::timed_out, 0};
  if (!open_) co_return IoResult{asio::error::bad_descriptor, 0};
  if (tls_) {
    auto r = co_await tls_->writeAll(buf);
    r.ec = mapError(r.ec);
    co_return r;
  }
  auto [ec, n] = co_await asio::async_write(sock_, buf, asTuple);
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
  timer_.reset();
  sock_.shutdown(tcp::socket::shutdown_both, ignored);
  sock_.close(ignored);
}

void Conn::setDeadline(std::chrono::steady_clock::duration d) {
  unsigned long long g = ++gen_;
  expired_ = false;
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(sock_.get_executor());
  timer_->expires_after(d);
  timer_->async_wait([weak = weak_from_this(), g](error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->gen_ != g) return;
    self->expired_ = true;
    error_code ignored;
    self->sock_.cancel(ignored);
  });
}

void Conn::clearDeadline() {
  ++gen_;
  expired_ = false;
  // Its wait ends as cancelled; a connection without a deadline holds no timer.
  timer_.reset();
}

error_code Conn::remoteEndpoint(tcp::endpoint& ep) const {
  error_code ec;
  ep = sock_.remote_endpoint(ec);
  return ec;
}

}  // namespace vh
