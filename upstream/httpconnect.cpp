// HTTP CONNECT client: one request, the reply head read and judged by HTTP/1.1 rules.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "common/version.hpp"
#include "http/framing.hpp"
#include "http/limits.hpp"
#include "http/linger.hpp"
#include "http/replyhead.hpp"
#include "upstream/httpconnect.hpp"
#include "upstream/iplit.hpp"

namespace vh {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Code = UpstreamCode;

const UpstreamError errClosed{Code::unreachable, "upstream closed the connection"};
const UpstreamError errNotHttp{Code::protocol, "upstream is not an HTTP proxy (bad CONNECT reply)"};
constexpr const char* kMsgAuth = "upstream HTTP proxy rejected the username or password";

// Whether any of a header's comma-separated lists holds token (case-blind).
bool hasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values)
    if (http::token_list(v).exists(token)) return true;
  return false;
}

// What the reply head says of the body behind it.
struct ReplyBody {
  bool chunked = false;
  int64_t length = -1;  // -1: not given
  bool close = false;   // the upstream closes after the reply
  bool allowed = true;  // the status lets a body follow
};

// The lengths given: as numbers, all the same. A value left empty on every line gives none.
ContentLength lengthOf(const std::vector<std::string>& values) {
  ContentLength cl;
  size_t empty = 0;
  for (const auto& v : values) empty += v.empty();
  if (empty == values.size()) return cl;
  if (empty > 0) cl.differing = true;
  for (const auto& v : values) cl.add(v);
  return cl;
}

// Whether the upstream closes after this reply, and how its body is framed.
std::optional<ReplyBody> judgeFraming(const ReplyHead& h) {
  ReplyBody r;
  auto conn = h.values("Connection");
  if (h.major < 1) {
    r.close = true;
  } else if (h.major == 1 && h.minor == 0) {
    r.close = hasToken(conn, "close") || !hasToken(conn, "keep-alive");
  } else {
    r.close = hasToken(conn, "close");
  }

  auto lengths = h.values("Content-Length");
  if (auto te = h.values("Transfer-Encoding"); !te.empty() && (h.major > 1 || (h.major == 1 && h.minor >= 1))) {
    if (te.size() != 1 || !beast::iequals(te[0], "chunked")) return std::nullopt;
    r.chunked = true;
    lengths.clear();
  }
  const ContentLength cl = lengthOf(lengths);
  if (cl.differing) return std::nullopt;

  r.allowed = !(h.status / 100 == 1 || h.status == 204 || h.status == 304);
  if (!r.allowed) {
    r.chunked = false;
    return r;
  }
  if (r.chunked || (!cl.seen && !cl.bad)) return r;
  if (cl.bad) return std::nullopt;
  r.length = static_cast<int64_t>(cl.length);
  return r;
}

// A body on the reply is consumed so that the tunnel starts behind it; how that goes is not
// judged. Its framing lines are bounded as the head is.
Task<void> discardBody(Conn& c, const ReplyBody& b) {
  if (!b.allowed) co_return;
  if (b.chunked) {
    co_await discardChunked(c, ChunkScan(kConnectReplyHeadLimit, LineEnds::crlfOrLf));
  } else if (b.length > 0 && !b.close) {
    co_await discardBytes(c, static_cast<uint64_t>(b.length));
  }
}

std::string connectRequest(const Upstream& u, std::string_view host, int64_t port) {
  const std::string target = joinHostPort(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!u.username.empty()) req += "Proxy-Authorization: Basic " + encodeBase64(u.username + ":" + u.password) + "\r\n";
  req += "User-Agent: QuorvaneVantryHelper/" + std::string(kVersion) + "\r\n\r\n";
  return req;
}

// 407 asks for a login; 401 is how some upstreams (tinyproxy) turn down the one given. Any other
// refusal is about the destination.
UpstreamError refusedWith(int status) {
  UpstreamError e{Code::target, "upstream HTTP proxy answered " + std::to_string(status)};
  if (status == 407 || status == 401) e = UpstreamError{Code::auth, kMsgAuth};
  e.httpStatus = status;
  return e;
}

// The request (unless it went out already), then the reply read and judged, in one frame: every
// dial of a burst holds it while the upstream connects to the target.
Task<UpResult<ConnPtr>> exchange(ConnPtr c, std::string request) {
  if (!request.empty()) {
    auto sent = co_await c->writeAll(asio::buffer(request));
    if (sent.ec) co_return std::unexpected(errClosed);
  }
  // The reply is waited for without a buffer: a burst of dials waiting on their replies holds none.
  auto waited = co_await c->waitReadable();
  if (waited) co_return std::unexpected(errNotHttp);
  auto head = co_await readReplyHead(*c, kConnectReplyHeadLimit);
  if (!head) co_return std::unexpected(errNotHttp);
  auto body = judgeFraming(*head);
  if (!body) co_return std::unexpected(errNotHttp);
  co_await discardBody(*c, *body);

  if (head->status < 200 || head->status > 299) co_return std::unexpected(refusedWith(head->status));
  // What came behind the reply stays in c's read-ahead: the tunnel's first bytes.
  co_return c;
}

Task<UpResult<ConnPtr>> refused(UpstreamError e) { co_return std::unexpected(std::move(e)); }

}  // namespace

// Not a coroutine itself: the exchange's frame is all the dial holds.
Task<UpResult<ConnPtr>> httpConnect(ConnPtr c, const Upstream& u, std::string_view host, int64_t port) {
  // The host goes into the request line and a header: a line end or blank in it would let the
  // caller write requests of its own to the upstream.
  if (!validDestHost(host)) return refused(errBadDestHost);
  return exchange(std::move(c), connectRequest(u, host, port));
}

Task<std::expected<void, UpstreamError>> httpConnectSend(Conn& c, const Upstream& u, std::string_view host,
                                                         int64_t port) {
  if (!validDestHost(host)) co_return std::unexpected(errBadDestHost);
  const std::string req = connectRequest(u, host, port);
  auto sent = co_await c.writeAll(asio::buffer(req));
  if (sent.ec) co_return std::unexpected(errClosed);
  co_return std::expected<void, UpstreamError>();
}

Task<UpResult<ConnPtr>> httpConnectReply(ConnPtr c) { return exchange(std::move(c), std::string()); }

}  // namespace vh
