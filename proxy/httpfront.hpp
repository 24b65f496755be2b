#pragma once
// The HTTP proxy front end: one browser connection's requests, read in turn. A plain request is
// served on the spot; a CONNECT, or a plain request that the site upgraded, ends the loop with what
// the proxy is to do next: dial the destination and answer, or relay the upgraded exchange.
#include <optional>
#include <string>
#include <variant>

#include "proxy/httplogin.hpp"
#include "proxy/plain.hpp"

namespace vh {

// What the HTTP front end needs of the proxy, and no more.
struct HttpNeeds {
  FrontLogin login;
  KeylessBudget* keyless;  // null: keyless connections hold what they like
  PlainNeeds plain;
};

// A CONNECT: where to, and by when the tunnel has to be there.
struct HttpConnect {
  std::string host;
  int64_t port = 0;
  Deadline dialBy;
};
// The browser's connection is over.
struct HttpEnded {};
using HttpAsk = std::variant<HttpEnded, HttpConnect, HttpUpgraded>;

class HttpFront {
 public:
  // c is admitted, and its read-ahead holds at least the first byte.
  HttpFront(ConnPtr c, HttpNeeds needs);
  HttpFront(const HttpFront&) = delete;
  HttpFront& operator=(const HttpFront&) = delete;

  // Reads and serves the browser's requests until one asks for more than an exchange.
  Task<HttpAsk> next();
  // The answer to the CONNECT that next() returned: the tunnel is there. What the browser sent
  // right behind the CONNECT goes back in front of the connection's read-ahead for the relay.
  Task<error_code> tunnelReady();
  // Or there is none: the error page that names why.
  Task<void> tunnelFailed(const UpstreamError& e);

 private:
  // Reads the next request's head into parser; goOn with one to serve.
  Task<HttpStep> readRequest(std::optional<ReqParser>& parser);

  HttpNeeds needs_;
  HttpPeer browser_;
  HttpLogin login_;
  std::optional<PlainExchanges> plain_;  // from the first plain request until a tunnel or an upgrade
};

}  // namespace vh
