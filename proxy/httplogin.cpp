#include "proxy/httplogin.hpp"

#include "http/linger.hpp"

namespace vh {
namespace {

std::string loginDemand(bool keep) {
  std::string_view token = keep ? "keep-alive" : "close";
  std::string s =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"Quorvane Vantry Helper\", charset=\"UTF-8\"\r\n"
      "Content-Length: 0\r\n";
  s.append("Proxy-Connection: ").append(token).append("\r\n");
  s.append("Connection: ").append(token).append("\r\n\r\n");
  return s;
}

Task<void> writeText(Conn& c, std::string text) { co_await c.writeAll(asio::buffer(text)); }

}  // namespace

HttpLogin::HttpLogin(HttpPeer& browser, FrontLogin login, KeylessBudget* keyless)
    : browser_(browser), login_(std::move(login)) {
  if (!keyless) return;
  keyless_.emplace(*keyless);
  browser_.keyless = &*keyless_;
}

bool HttpLogin::carriedBy(const http::fields& request) const { return proxyAuthOK(login_.login, request); }

void HttpLogin::endKeyless() {
  browser_.keyless = nullptr;
  keyless_.reset();
}

Task<HttpStep> HttpLogin::demand(std::optional<ReqParser>& parser) {
  login_.refused();
  ++demands_;
  const bool noBody =
      parser->get().count(http::field::transfer_encoding) == 0 && parser->content_length().value_or(0) == 0;
  // Every Connection line counts, as the parser reads them.
  const bool keep = demands_ < 3 && parser->keep_alive() && noBody;
  auto page = loginDemand(keep);
  if (!noBody) {
    // The body goes unread; what was held for its head goes at once.
    parser.reset();
    endKeyless();
    co_await answerUnread(browser_, writeText(*browser_.conn, std::move(page)));
    co_return HttpStep::over;
  }
  auto w = co_await browser_.conn->writeAll(asio::buffer(page));
  if (w.ec || !keep) co_return HttpStep::over;
  co_return HttpStep::goOn;
}

}  // namespace vh
