#include "proxy/httpfront.hpp"

#include <boost/beast/http/error.hpp>

#include "http/linger.hpp"

namespace vh {
namespace {

constexpr std::string_view kMsgNotProxyRequest = "this is a local proxy, not a web server";
constexpr std::string_view kMsgBadConnect = "bad CONNECT target";
constexpr std::string_view kMsgHeadTooLarge = "request head too large";

constexpr std::string_view kTunnelOK =
    "HTTP/1.1 200 Connection Established\r\n"
    "Proxy-Agent: QuorvaneVantryHelper\r\n"
    "\r\n";

// A CONNECT's target: where the proxy is to dial, or the refusal of what names no destination.
Task<HttpAsk> tunnelAsked(Conn& browser, std::string_view target, std::chrono::steady_clock::duration dialLimit) {
  auto hp = target.starts_with("/") ? std::nullopt : splitHostPort(target, 443);
  if (!hp) {
    co_await sendRefusal(browser, 400, kMsgBadConnect, false);
    co_return HttpEnded{};
  }
  co_return HttpConnect{hp->host, hp->port, std::chrono::steady_clock::now() + dialLimit};
}

}  // namespace

HttpFront::HttpFront(ConnPtr c, HttpNeeds needs)
    : needs_(std::move(needs)), browser_(std::move(c)), login_(browser_, needs_.login, needs_.keyless) {
  // Nothing needs a request's raw head once it is parsed.
  browser_.keepsHead = false;
}

Task<HttpStep> HttpFront::readRequest(std::optional<ReqParser>& parser) {
  parser.emplace();
  parser->header_limit(kProxyHeadLimit);
  parser->body_limit(boost::none);
  auto ec = co_await readHead(browser_, *parser);
  // Framing that could be read two ways would let the body pass for another request.
  if (!ec && normalizeFraming(*parser)) co_return HttpStep::goOn;
  // What the browser still sends of a refused request is drained, not reset, and what was held
  // for its head goes first. Over a keyless connection's limits it is refused the same way, and
  // no log line is written for it.
  parser.reset();
  login_.endKeyless();
  Conn& c = *browser_.conn;
  if (ec == http::error::header_limit)
    co_await answerUnread(browser_, sendRefusal(c, 431, kMsgHeadTooLarge, false));
  else if (!ec || clientHeadFault(ec))
    co_await answerUnread(browser_, sendRefusal(c, 400, kMsgBadRequest, false));
  co_return HttpStep::over;
}

Task<HttpAsk> HttpFront::next() {
  for (;;) {
    std::optional<ReqParser> parser;
    auto read = co_await readRequest(parser);
    if (read == HttpStep::over) co_return HttpEnded{};
    auto& req = parser->get();
    if (!login_.carriedBy(req)) {
      auto again = co_await login_.demand(parser);
      if (again == HttpStep::over) co_return HttpEnded{};
      continue;
    }
    login_.endKeyless();

    if (req.method_string() == "CONNECT") {
      // A tunnel lives long: of the parse state only its target goes with it, and nothing of
      // the plain exchanges before it.
      const std::string target(req.target());
      parser.reset();
      plain_.reset();
      auto asked = co_await tunnelAsked(*browser_.conn, target, needs_.plain.limits.dial);
      co_return asked;
    }

    auto target = parseHttpTarget(std::string_view(req.target().data(), req.target().size()));
    if (!target) {
      co_await sendRefusal(*browser_.conn, 400, kMsgNotProxyRequest, req.method() == http::verb::head);
      co_return HttpEnded{};
    }
    if (!plain_) plain_.emplace(browser_, needs_.plain);
    auto served = co_await plain_->serve(*parser, *target);
    if (auto* up = std::get_if<HttpUpgraded>(&served)) {
      plain_.reset();
      co_return std::move(*up);
    }
    if (std::get<PlainNext>(served) == PlainNext::end) co_return HttpEnded{};
  }
}

Task<error_code> HttpFront::tunnelReady() {
  auto w = co_await browser_.conn->writeAll(asio::buffer(kTunnelOK));
  if (w.ec) co_return w.ec;
  // What the browser sent right behind the CONNECT belongs to the tunnel: it stays in the
  // connection's read-ahead, which the relay reads first.
  std::string().swap(browser_.head);
  co_return error_code{};
}

Task<void> HttpFront::tunnelFailed(const UpstreamError& e) {
  co_await sendUpstreamFailed(*browser_.conn, e, false);
}

}  // namespace vh
