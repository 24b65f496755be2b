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

// Why the front end answers with an error of its own, named for tools the standard way: the
// Proxy-Status field (RFC 9209), which curl -v and the browsers' developer tools show.
struct ProxyStatus {
  std::string_view error;             // a proxy error type of the RFC's list
  std::string details;                // what happened, in the words the helper shows elsewhere
  std::optional<int> receivedStatus;  // what an HTTP upstream answered, when it did
  bool operator==(const ProxyStatus&) const = default;
};
// The field's value: this helper's name, then the parameters. details becomes an sf-string of
// printable ASCII (anything else as '?'), bounded in length.
std::string proxyStatusValue(const ProxyStatus& s);
// A failed dial: the type by the connector's code and where the failure came from, the
// connector's message as details. None of it names the upstream or its login.
ProxyStatus proxyStatusFor(const UpstreamError& e);
// The page's message when the site's answer cannot be passed on.
inline constexpr std::string_view kMsgBadAnswer = "bad answer from the site";
// The page's message for a request whose head or body breaks the rules.
inline constexpr std::string_view kMsgBadRequest = "bad request";

// A request refused before anything was dialled; msg is the page's.
ProxyStatus requestRefused(std::string_view msg);
// The site's answer could not be passed on; ec is what reading it met (none: it was read but
// is not one to pass on).
ProxyStatus badAnswerFrom(error_code ec);

// The whole error page for status and message, why named in its Proxy-Status field.
std::string httpErrText(int status, std::string_view msg, const ProxyStatus& why);
// Writes the error page; write errors are of no interest, the connection ends after it anyway.
// why is held by value: the write may start after the caller has gone on.
Task<void> httpErr(Conn& c, int status, std::string_view msg, ProxyStatus why, bool headOnly = false);

// The front end's own error pages, each naming its cause in Proxy-Status; the connection ends
// after each, and a browser that does not take one within a short limit is not waited for.
// headOnly: the request was HEAD. A request refused as it stands, before anything was dialled
// for it (msg is the page's, a constant):
Task<void> sendRefusal(Conn& c, int status, std::string_view msg, bool headOnly);
// No tunnel to the site could be had:
Task<void> sendUpstreamFailed(Conn& c, const UpstreamError& e, bool headOnly);
// The site's answer could not be passed on; ec is what reading it met:
Task<void> sendBadAnswer(Conn& c, error_code ec, bool headOnly);

// The parts of an absolute http URL that the front end needs.
struct HttpTarget {
  std::string hostPart;    // host as the browser wrote it, port included when given
  std::string originForm;  // path and query, at least "/"
};
// Nothing unless the URL is absolute, with the scheme http (any case) and a host.
std::optional<HttpTarget> parseHttpTarget(std::string_view url);

}  // namespace vh
