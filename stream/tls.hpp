#pragma once
// TLS client over a Conn's TCP socket. The socket stays owned by the Conn.
#include <openssl/ssl.h>

#include "stream/conn.hpp"

namespace vh {

class TlsSession {
 public:
  // Takes ownership of ssl (already configured: SNI, verification, versions).
  TlsSession(tcp::socket& sock, SSL* ssl);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Moves the session onto the socket that now owns the connection (the Conn's, after the socket
  // was moved into it). expired, when given, is checked before every socket operation so that a
  // passed deadline also stops operations started after it fired.
  void attach(tcp::socket& sock, const bool* expired = nullptr);

  Task<error_code> handshake();
  Task<IoResult> readSome(asio::mutable_buffer buf);
  // Returns once readSome has something to work on: decrypted or received bytes, or a socket
  // that is readable (which may hold only part of a record).
  Task<error_code> waitReadable();
  // Without waiting: true when the session holds nothing to read and no read is under way; its
  // buffers go then, for the caller to wait on the socket.
  bool holdsNothing();
  Task<IoResult> writeAll(asio::const_buffer buf);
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
