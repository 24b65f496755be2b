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
#include "proxy/sitetunnel.hpp"

namespace vh {

// The site switched protocols, as the browser asked: the two are relayed from now on. What either
// side sent ahead is back in front of its connection's read-ahead.
struct HttpUpgraded {
  ConnPtr site;
};
// Whether the browser's connection takes another request after the exchange.
enum class PlainNext { keep, end };
using PlainOutcome = std::variant<PlainNext, HttpUpgraded>;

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
