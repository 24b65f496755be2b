#pragma once
// Conn: one end of a relayed stream. A plain TCP socket, or TLS over one, plus the bytes already
// read ahead from it (delivered before anything read from the socket afterwards). Always held
// through ConnPtr so that timers, relays and the connection set can share it.
#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "stream/kernel.hpp"

namespace vh {


struct IoResult {
  error_code ec;
  size_t n = 0;
};

class TlsSession;  // upstream/tls.hpp

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(tcp::socket s);
  Conn(tcp::socket s, std::unique_ptr<TlsSession> tls);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static std::shared_ptr<Conn> plain(tcp::socket s);

  bool isPlainTcp() const { return !tls_; }
  bool readAheadEmpty() const { return ahead_.size() == aheadPos_; }
  std::string_view readAhead() const { return std::string_view(ahead_).substr(aheadPos_); }
  // Bytes to deliver before anything read from the socket from now on.
  void pushReadAhead(std::string_view bytes);
  // Drops n bytes of the read-ahead (they were consumed by the caller).
  void consumeReadAhead(size_t n);

  tcp::socket& socket() { return sock_; }
  TlsSession* tls() { return tls_.get(); }
  asio::any_io_executor executor() { return sock_.get_executor(); }

  // Up to buf.size() bytes: read-ahead first, else one read from the stream.
  Task<IoResult> readSome(asio::mutable_buffer buf);
  // Exactly buf.size() bytes, or an error (eof when the stream ends first).
  Task<error_code> readExactly(asio::mutable_buffer buf);
  // Returns once a read would find something (bytes, the end of the stream or an error), without
  // holding a buffer meanwhile.
  Task<error_code> waitReadable();
  // When the read-ahead is empty, reads once (up to max bytes) into it. Used to peek.
  Task<error_code> fill(size_t max);
  // All of buf, or an error; n says how much was written.
  Task<IoResult> writeAll(asio::const_buffer buf);
  // Ends the sending half: TCP shutdown(SHUT_WR), or TLS close_notify. Errors are ignored.
  Task<void> closeWrite();
  // Idempotent. Every pending read and write fails at once.
  void close();
  bool isOpen() const { return open_; }
  // Without waiting: open, nothing read ahead, and the peer has neither written nor closed.
  bool quiet();
  // Whether a read would find something now (read-ahead bytes, the end, an error) without
  // waiting. Seen only for a plain socket: a TLS one may hold part of a record.
  bool readableNow();
  // For a reader that waits on the socket itself: false when a read would find something now
  // (read-ahead bytes, bytes a TLS session holds, the socket's bytes or its end, an error, a
  // closed or expired connection); true when the socket is to be waited on, a TLS session having
  // let its buffers go.
  bool mustWaitToRead();

  // A deadline for every read and write from now on: when it passes, pending operations are
  // cancelled and later ones fail with timed_out, until clearDeadline.
  void setDeadline(std::chrono::steady_clock::duration d);
  // The same at a point in time; one already past expires at once.
  void setDeadlineAt(std::chrono::steady_clock::time_point t) { setDeadline(t - std::chrono::steady_clock::now()); }
  void clearDeadline();
  bool expired() const { return expired_; }

  error_code remoteEndpoint(tcp::endpoint& ep) const;

 private:
  error_code mapError(error_code ec) const;

  tcp::socket sock_;
  std::unique_ptr<TlsSession> tls_;
  std::string ahead_;
  size_t aheadPos_ = 0;
  std::unique_ptr<asio::steady_timer> timer_;  // while a deadline is set
  unsigned long long gen_ = 0;
  bool expired_ = false;
  bool open_ = true;
};

using ConnPtr = std::shared_ptr<Conn>;

// Closes a connection on every way out unless it was handed on.
struct CloseUnlessKept {
  ConnPtr c;
  CloseUnlessKept(ConnPtr conn) : c(std::move(conn)) {}
  CloseUnlessKept(const CloseUnlessKept&) = delete;
  CloseUnlessKept& operator=(const CloseUnlessKept&) = delete;
  ~CloseUnlessKept() {
    if (c) c->close();
  }
  ConnPtr keep() { return std::exchange(c, nullptr); }
};

}  // namespace vh
