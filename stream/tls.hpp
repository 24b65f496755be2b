#pragma once
// TLS client over a connection's TCP socket, which stays owned by the connection.
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>

#include "common/asio.hpp"
#include "stream/ioresult.hpp"

namespace vh {

class TlsSession {
 public:
  // Takes ownership of ssl (already configured: SNI, verification, versions).
  TlsSession(tcp::socket& sock, SSL* ssl);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Moves the session onto the socket that now owns the connection (the connection's, after the
  // socket was moved into it).
  void attach(tcp::socket& sock);
  // A passed deadline: no socket operation of the session's own starts from now on (each fails
  // as cancelled) until resume, also one that a pending operation would have started next.
  void stop();
  void resume();

  Task<error_code> handshake();
  Task<IoResult> readSome(asio::mutable_buffer buf);
  // Returns once readSome has something to work on: decrypted or received bytes, or a socket
  // that is readable (which may hold only part of a record).
  Task<error_code> waitReadable();
  // Without waiting: true when the session holds nothing to read and no read is under way; its
  // buffers go then, for the caller to wait on the socket.
  bool holdsNothing();
  // All of buf, or an error. With a counter, each batch's plaintext is added to it once its
  // records have left: n in all.
  Task<IoResult> writeAll(asio::const_buffer buf, int64_t* counter = nullptr);
  // Without waiting: true when the peer has sent nothing but the session's own records (TLS 1.3
  // tickets, which are taken in) and has not closed. For a connection held unused.
  bool quiet();
  // Sends close_notify without waiting for the peer's; reading stays possible.
  Task<void> closeWrite();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vh
