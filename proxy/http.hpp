#pragma once
// The HTTP proxy front end's pieces that stand on their own: the login header check, the
// host-and-port reader, the upgrade test, the hop-by-hop rules, and the error pages with their
// status codes.
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "upstream/upstream.hpp"

namespace vh {

namespace http = boost::beast::http;

// Whether the request carries want (Basic) in Proxy-Authorization.
bool proxyAuthOK(const LocalLogin& want, const http::fields& h);

// Whether the request asks to switch protocols (a WebSocket handshake, say).
bool isUpgrade(const http::fields& h);

// The fixed hop-by-hop fields go from a message passed on.
void dropHopByHop(http::fields& f);
// Fields that a Connection field names belong to this hop alone. Framing and Host are the
// proxy's own to set and never go on a peer's word; an upgrade keeps the two fields it needs.
// Every Connection line counts, each element on its own: one that is no token names nothing.
void dropConnectionNamed(http::fields& f, bool upgrade);

struct HostPort {
  std::string host;
  int64_t port = 0;
};
// "host:port", "[v6]:port", or a bare host with defaultPort.
std::optional<HostPort> splitHostPort(std::string_view s, int64_t defaultPort);

int httpCodeFor(const UpstreamError& e);
// The whole error page for status and message.
std::string httpErrText(int status, std::string_view msg);
// Writes the error page; write errors are of no interest, the connection ends after it anyway.
Task<void> httpErr(Conn& c, int status, std::string_view msg, bool headOnly = false);

// The parts of an absolute http URL that the front end needs.
struct HttpTarget {
  std::string hostPart;    // host as the browser wrote it, port included when given
  std::string originForm;  // path and query, at least "/"
};
// Nothing unless the URL is absolute, with the scheme http (any case) and a host.
std::optional<HttpTarget> parseHttpTarget(std::string_view url);

}  // namespace vh
