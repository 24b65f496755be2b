#pragma once
// Plain http requests from a browser, each carried over a tunnel of our own to the site; the
// tunnel is kept for the next request to the same place. A site's 101 to a request that asked for
// it turns the exchange into an upgrade, which the proxy relays from then on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "proxy/http.hpp"
#include "http/message.hpp"
#include "stream/relay.hpp"
#include "stream/conn.hpp"
#include "upstream/upstream.hpp"

namespace vh {

using ReqParser = http::request_parser<http::buffer_body>;
using ResParser = http::response_parser<http::buffer_body>;

struct HttpLimits {
  std::chrono::steady_clock::duration dial;      // waiting for a connection to the site
  std::chrono::steady_clock::duration exchange;  // one plain exchange, bodies included
  std::chrono::steady_clock::duration idle;      // a kept browser connection between requests
};

// A connection to host:port through the upstream, or why there is none by until.
using SiteDial = std::function<Task<UpResult<ConnPtr>>(Deadline until, std::string host, int64_t port)>;

// What plain exchanges need of the proxy, and no more.
struct PlainNeeds {
  SiteDial dial;
  HttpLimits limits;
  RelayCounts& counts;  // what plain exchanges carry; an upgrade's bytes are the relay's to count
};

// The site switched protocols, as the browser asked: the two are relayed from now on. What either
// side sent ahead is back in front of its connection's read-ahead.
struct HttpUpgraded {
  ConnPtr site;
};
// Whether the browser's connection takes another request after the exchange.
enum class PlainNext { keep, end };
using PlainOutcome = std::variant<PlainNext, HttpUpgraded>;

// The tunnel to the site of the last plain request, kept for the next one to the same place.
struct SiteTunnel {
  SiteTunnel(ConnPtr c, std::string k) : closing(c), side(std::move(c)), key(std::move(k)) {}
  CloseUnlessKept closing;  // closed with the tunnel, unless an upgrade hands it to the relay
  HttpPeer side;
  std::string key;    // host:port it goes to
  bool fresh = true;  // dialled for the request now being served
};

// The plain exchanges of one browser connection, one after another.
class PlainExchanges {
 public:
  PlainExchanges(HttpPeer& browser, const PlainNeeds& needs);
  ~PlainExchanges();
  PlainExchanges(const PlainExchanges&) = delete;
  PlainExchanges& operator=(const PlainExchanges&) = delete;

  // Serves the request whose head rp holds (logged in, absolute URL parts in target), its body
  // included, to the end of the site's answer.
  Task<PlainOutcome> serve(ReqParser& rp, const HttpTarget& target);

 private:
  // A tunnel for a request to hp, of which nothing was sent yet: the kept one when it goes there
  // and the site left nothing on it, else a new one.
  Task<UpResult<void>> tunnelTo(const HostPort& hp);

  HttpPeer& browser_;
  const PlainNeeds& needs_;
  std::optional<SiteTunnel> kept_;
  const std::unique_ptr<char[]> piece_;  // kBodyPiece bytes: each body moves through it
};

}  // namespace vh
