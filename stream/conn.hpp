#pragma once
// The stream room: moving bytes on one connection and between two, below any protocol (nothing
// here knows proxies or HTTP). Conn is one end of a stream: a plain TCP socket, or TLS over one,
// with the bytes read ahead of its reader (delivered before anything read from the socket
// afterwards) and one deadline for all its reads and writes. Always held through ConnPtr so that
// timers, relays and the connection set can share it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

#include "common/asio.hpp"
#include "stream/ioresult.hpp"

namespace vh {

class TlsSession;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Conn(tcp::socket s);
  Conn(tcp::socket s, std::unique_ptr<TlsSession> tls);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  static std::shared_ptr<Conn> plain(tcp::socket s);

  bool isPlainTcp() const { return !tls_; }

  // The read-ahead: bytes taken from the stream that no reader has consumed yet. A reader that
  // parses (a handshake, a head) reads more into it, looks at the bytes in place and consumes
  // what it used; what it leaves belongs to the stream, and every later read gets it first.
  std::string_view readAhead() const { return {ahead_.data.get() + ahead_.pos, ahead_.held()}; }
  bool readAheadEmpty() const { return ahead_.held() == 0; }
  // Drops the first n bytes of the read-ahead; once it is empty it holds no memory.
  void consumeReadAhead(size_t n);
  // One read from the stream, of at most max bytes, appended to the read-ahead: n is what came;
  // an error (eof at the end of the stream) when nothing did. Like every read, one at a time: the
  // read-ahead is neither consumed nor pushed to while it is under way.
  Task<IoResult> readMore(size_t max);
  // What the read-ahead's buffer takes once readMore(max) has made room for its read.
  size_t readAheadHeldFor(size_t max) const;
  // The read readers ask for most (a message's next part); buffers of this size are kept for
  // reuse when a read-ahead empties.
  static constexpr size_t kUsualRead = 32 * 1024;
  // When the read-ahead is empty, reads once (up to max bytes) into it. Used to peek.
  Task<error_code> fill(size_t max);

  tcp::socket& socket() { return sock_; }
  TlsSession* tls() { return tls_.get(); }
  asio::any_io_executor executor() { return sock_.get_executor(); }

  // Up to buf.size() bytes: read-ahead first, else one read from the stream.
  Task<IoResult> readSome(asio::mutable_buffer buf) { return read(buf, true); }
  // Exactly buf.size() bytes, or an error (eof when the stream ends first).
  Task<error_code> readExactly(asio::mutable_buffer buf);
  // Returns once a read would find something (bytes, the end of the stream or an error), without
  // holding a buffer meanwhile.
  Task<error_code> waitReadable();
  // All of buf, or an error; n says how much was written.
  Task<IoResult> writeAll(asio::const_buffer buf) { return write(buf, nullptr); }
  // The same, adding what leaves to counter as it goes (each socket write, each TLS batch), so
  // that a long write shows while it lasts: n in all, also when the write failed part-way.
  Task<IoResult> writeCounted(asio::const_buffer buf, int64_t& counter) { return write(buf, &counter); }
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
  // cancelled and later ones fail with timed_out, until it is set again or cleared.
  void setDeadline(Clock::duration d) { setDeadlineAt(Clock::now() + d); }
  // The same at a point in time; one already past expires at once.
  void setDeadlineAt(Clock::time_point t);
  void clearDeadline();
  bool expired() const { return expired_; }

  // The peer's address, or why it cannot be had (the connection is gone).
  std::expected<tcp::endpoint, error_code> remoteEndpoint() const;

 private:
  // Bytes [pos, end) of data wait to be read; cap is data's size.
  struct ReadAhead {
    std::unique_ptr<char[]> data;
    size_t cap = 0, pos = 0, end = 0;
    size_t held() const { return end - pos; }
  };

  Task<IoResult> read(asio::mutable_buffer buf, bool aheadFirst);
  Task<IoResult> write(asio::const_buffer buf, int64_t* counter);
  size_t takeReadAhead(char* out, size_t n);
  void releaseReadAhead();
  void deadlinePassed();
  void setExpired(bool e);
  error_code mapError(error_code ec) const;

  tcp::socket sock_;
  std::unique_ptr<TlsSession> tls_;
  ReadAhead ahead_;
  std::unique_ptr<asio::steady_timer> deadline_;  // while one is set: an idle tunnel holds none
  bool expired_ = false;
  bool open_ = true;
};

using ConnPtr = std::shared_ptr<Conn>;

// The one close guard: closes a connection on every way out unless it was handed on.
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
