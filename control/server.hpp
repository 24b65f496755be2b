#pragma once
// The HTTP/1.1 server in front of Control: one accepting coroutine and one coroutine per
// connection on the caller's io_context, with the time limits and header limit below, all kept by
// the connection's one deadline. Each connection loops: read one whole request (the head, then as
// much of the body as the handler uses), let Control answer it, write the answer, then read on,
// drain or close.
#include <chrono>
#include <cstddef>
#include <memory>
#include <unordered_set>

#include "control/control.hpp"
#include "http/limits.hpp"
#include "stream/conn.hpp"

namespace vh {

struct HttpPeer;

struct ControlLimits {
  std::chrono::steady_clock::duration header = std::chrono::seconds(5);    // from the first byte
  std::chrono::steady_clock::duration request = std::chrono::seconds(10);  // whole request; also idle
  std::chrono::steady_clock::duration write = std::chrono::seconds(10);    // from the end of the header
  size_t headerBytes = kControlHeadLimit;
  // Unread body the server will still swallow to keep a connection; more closes it.
  size_t drainBytes = 256 * 1024;
  // How long a closing connection waits for the client to stop sending, so the answer is not
  // lost to a reset.
  std::chrono::steady_clock::duration linger = std::chrono::milliseconds(500);
};

class ControlServer : public std::enable_shared_from_this<ControlServer> {
 public:
  static std::shared_ptr<ControlServer> make(std::shared_ptr<Control> c, ControlLimits lim = {});

  // Accepts on ln until it is closed (by close() or otherwise). Run on the event loop.
  Task<void> serve(tcp::acceptor& ln);

  // Closes the listener and every open connection at once, abandoning requests in progress.
  // Call on the event loop.
  void close();

  size_t openConnections() const { return conns_.size(); }

 private:
  // What a connection does once a request is over.
  enum class Next { another, close, linger };

  ControlServer(std::shared_ptr<Control> c, ControlLimits lim) : ctl_(std::move(c)), lim_(lim) {}
  Task<void> serveConn(ConnPtr c);
  Task<Next> exchange(HttpPeer& s);
  Task<Next> refuse(Conn& c, const std::string& answer);

  std::shared_ptr<Control> ctl_;
  ControlLimits lim_;
  tcp::acceptor* ln_ = nullptr;
  bool closed_ = false;
  std::unordered_set<ConnPtr> conns_;
};

}  // namespace vh
