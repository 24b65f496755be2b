#pragma once
// One browser connection on the HTTP front end, served to its end: the login, CONNECT tunnels,
// plain requests carried over a tunnel of our own to the site, upgrades. The session reaches the
// proxy that admitted it only through HttpSessionHost.
#include <boost/beast/http/fields.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "http/keyless.hpp"
#include "stream/relay.hpp"
#include "stream/conn.hpp"
#include "upstream/upstream.hpp"

namespace vh {

// What a session needs of the proxy, and no more.
class HttpSessionHost {
 public:
  struct Limits {
    std::chrono::steady_clock::duration dial;      // waiting for a connection to the site
    std::chrono::steady_clock::duration exchange;  // one plain exchange, bodies included
    std::chrono::steady_clock::duration idle;      // a kept browser connection between requests
  };
  virtual Limits limits() const = 0;

  // Whether the request carries the local login; denied counts one that did not.
  virtual bool loginOK(const boost::beast::http::fields& h) const = 0;
  virtual void denied() = 0;
  // A connection to host:port through the upstream, or why there is none by until.
  virtual Task<UpResult<ConnPtr>> dial(Deadline until, std::string host, int64_t port) = 0;
  // Relays both ways until both end; closes both connections.
  virtual Task<void> pipe(ConnPtr client, ConnPtr site) = 0;
  // The byte counters that plain exchanges add to; pipe counts a tunnel's bytes itself.
  virtual RelayCounts& traffic() = 0;
  // What connections draw from until a request carried the login; null: no such limit.
  virtual KeylessBudget* keylessBudget() = 0;

 protected:
  ~HttpSessionHost() = default;
};

// Serves c, whose read-ahead holds at least the first byte, until the browser or the site is
// done with it; closes it on every way out.
Task<void> serveHttpSession(HttpSessionHost& host, ConnPtr c);

}  // namespace vh
