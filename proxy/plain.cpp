#include "proxy/plain.hpp"

#include <algorithm>

#include "proxy/exchange.hpp"
#include "http/linger.hpp"
#include "upstream/iplit.hpp"

namespace vh {

namespace beast = boost::beast;

namespace {

constexpr std::string_view kMsgBadTarget = "bad target";

// Methods that a proxy may send again on its own when the first try met a closed connection.
constexpr std::string_view kRetryable[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};

std::chrono::steady_clock::duration timeLeft(Deadline until) { return until - std::chrono::steady_clock::now(); }

bool isHead(ReqParser& rp) { return rp.get().method() == http::verb::head; }

// Makes tunnel a new one to hp, kept under key.
Task<UpResult<void>> openTunnel(std::optional<SiteTunnel>& tunnel, const PlainNeeds& needs, const HostPort& hp,
                                std::string key) {
  tunnel.reset();
  auto up = co_await needs.dial(std::chrono::steady_clock::now() + needs.limits.dial, hp.host, hp.port);
  if (!up) co_return std::unexpected(up.error());
  tunnel.emplace(*up, std::move(key));
  co_return UpResult<void>{};
}

// The request as the site gets it: origin form, version 1.1, Host from the URL.
void toOriginForm(http::request<http::buffer_body>& req, const HttpTarget& target) {
  http::request<http::buffer_body>::header_type h;
  h.method_string(req.method_string());
  h.target(target.originForm);
  h.version(11);
  // The URL names the site; a Host header of the browser's own does not count.
  h.set(http::field::host, target.hostPart);
  for (const auto& f : req)
    if (f.name() != http::field::host) h.insert(f.name(), f.name_string(), f.value());
  req.base() = std::move(h);
}

// Rewrites the request for the site and says how the exchange goes.
PlainPlan planFor(ReqParser& rp, const HttpTarget& target) {
  auto& req = rp.get();
  PlainPlan plan;
  plan.http11 = req.version() >= 11;
  // HTTP/1.0 has no protocol switch: such a request is a plain one.
  plan.upgrade = plan.http11 && isUpgrade(req);
  // Decided on the browser's own headers, before the hop-by-hop ones go, on every Connection line.
  plan.keep = plan.http11 && rp.keep_alive();
  plan.head = isHead(rp);
  plan.hasBody = !rp.is_done();
  plan.expectContinue = plan.hasBody && plan.http11 && beast::iequals(req[http::field::expect], "100-continue");
  const std::string_view method(req.method_string().data(), req.method_string().size());
  // Sending again is safe only where the site cannot have acted on the first try.
  plan.retryable =
      !plan.hasBody && std::find(std::begin(kRetryable), std::end(kRetryable), method) != std::end(kRetryable);
  dropConnectionNamed(req, plan.upgrade);
  // The request goes on as HTTP/1.1, where the site would wait for a go-ahead that an HTTP/1.0
  // browser never asked for and would not be sent.
  if (!plan.http11) req.erase(http::field::expect);
  if (plan.upgrade) {
    req.erase(http::field::proxy_authorization);
    req.erase("Proxy-Connection");
  } else {
    dropHopByHop(req);
  }
  toOriginForm(req, target);
  if (!plan.keep && !plan.upgrade) req.set(http::field::connection, "close");
  return plan;
}

// Sends a request without a body and hears the site. The site may have closed a kept tunnel while
// it sat idle; a request it cannot have acted on goes again, once, on a new one.
Task<Sent> sendAlone(Exchange& ex, ReqParser& rp, const HostPort& hp) {
  int64_t* upCounter = ex.plan.upgrade ? nullptr : &ex.needs.counts.up;
  for (bool retried = false;; retried = true) {
    ex.site().conn->setDeadline(timeLeft(ex.plan.until));
    // Interim answers go to the browser meanwhile, under the same limit.
    ex.browser.conn->setDeadline(timeLeft(ex.plan.until));
    auto sent = co_await streamMessage(rp.get(), ex.browser, rp, *ex.site().conn, upCounter, ex.piece);
    if (!sent.ok()) co_return Sent::over;
    auto heard = co_await hearSite(ex, nullptr);
    // An error page has its own limit, a new tunnel its own.
    ex.browser.conn->clearDeadline();
    if (heard.browserGone) co_return Sent::over;
    if (!heard.ec) co_return Sent::answered;
    const bool again = !ex.tunnel->fresh && ex.plan.retryable && !retried && !heard.siteSpoke &&
                       heard.ec != asio::error::timed_out;
    if (!again) {
      co_await sendBadAnswer(*ex.browser.conn, heard.ec, ex.plan.head);
      co_return Sent::over;
    }
    auto fresh = co_await openTunnel(ex.tunnel, ex.needs, hp, ex.tunnel->key);
    if (!fresh) {
      co_await sendUpstreamFailed(*ex.browser.conn, fresh.error(), ex.plan.head);
      co_return Sent::over;
    }
  }
}

// The site's 101: the connection becomes a relay, if the browser asked for an upgrade.
Task<PlainOutcome> switchProtocols(Exchange& ex) {
  // Switching protocols without having been asked would leave the browser and the site out
  // of step on what the following bytes are.
  if (!ex.plan.upgrade) {
    co_await sendBadAnswer(*ex.browser.conn, {}, ex.plan.head);
    co_return PlainNext::end;
  }
  CountWriter toBrowser{*ex.browser.conn, ex.needs.counts.down};
  auto w = co_await toBrowser.write(asio::buffer(ex.site().head));
  if (w.ec) co_return PlainNext::end;
  ex.site().conn->clearDeadline();
  ex.browser.conn->clearDeadline();
  // Bytes already read on either side stay in their read-aheads and are relayed first.
  ConnPtr site = ex.tunnel->closing.keep();
  ex.tunnel.reset();
  co_return HttpUpgraded{std::move(site)};
}

// The site's answer to the browser.
Task<PlainNext> relayAnswer(Exchange& ex) {
  ResParser& res = *ex.res;
  if (!normalizeFraming(res)) {
    co_await sendBadAnswer(*ex.browser.conn, {}, ex.plan.head);
    co_return PlainNext::end;
  }
  auto& resp = res.get();
  // keep_alive() is also false for a body that only the end of the stream ends.
  const bool closeAfter = !ex.plan.keep || !res.keep_alive();
  if (!ex.plan.http11 && resp.count(http::field::transfer_encoding) > 0) {
    // An HTTP/1.0 browser reads no transfer coding: a chunked body goes to it without its
    // framing, ended by the close (the connection closes after every answer to it). Any other
    // coding it could not undo.
    if (!beast::iequals(resp[http::field::transfer_encoding], "chunked")) {
      co_await sendBadAnswer(*ex.browser.conn, http::error::bad_transfer_encoding, ex.plan.head);
      co_return PlainNext::end;
    }
    resp.erase(http::field::transfer_encoding);
  }
  dropConnectionNamed(resp, false);
  dropHopByHop(resp);
  if (closeAfter) resp.set(http::field::connection, "close");
  ex.browser.conn->setDeadline(timeLeft(ex.plan.until));
  auto got = co_await streamMessage(resp, ex.site(), res, *ex.browser.conn, &ex.needs.counts.down, ex.piece);
  // A body broken before anything reached the browser can still be answered as a bad answer.
  if (got.readErr && got.written == 0) co_await sendBadAnswer(*ex.browser.conn, got.readErr, ex.plan.head);
  if (!got.ok() || closeAfter) co_return PlainNext::end;
  ex.site().conn->clearDeadline();
  ex.browser.conn->setDeadline(ex.needs.limits.idle);
  co_return PlainNext::keep;
}

// The answer to an upload that the site cut short: the connection ends after it.
Task<void> relayEarlyAnswer(Exchange& ex) {
  ex.plan.keep = false;
  co_await relayAnswer(ex);
}

}  // namespace

PlainExchanges::PlainExchanges(HttpPeer& browser, const PlainNeeds& needs)
    : browser_(browser), needs_(needs), piece_(std::make_unique_for_overwrite<char[]>(kBodyPiece)) {}

PlainExchanges::~PlainExchanges() = default;

Task<UpResult<void>> PlainExchanges::tunnelTo(const HostPort& hp) {
  auto key = joinHostPort(hp.host, hp.port);
  // Bytes the site sent unasked while the tunnel sat idle (a second answer, a body after its
  // answer to HEAD, a 408), or its end, would be taken for the answer to this request: such a
  // tunnel is closed, and the request, of which nothing was sent yet, goes on a new one.
  if (kept_ && kept_->key == key && kept_->side.conn->quiet()) {
    kept_->fresh = false;
    co_return UpResult<void>{};
  }
  auto opened = co_await openTunnel(kept_, needs_, hp, std::move(key));
  co_return opened;
}

Task<PlainOutcome> PlainExchanges::serve(ReqParser& rp, const HttpTarget& target) {
  auto hp = splitHostPort(target.hostPart, 80);
  // The host part goes on as the Host field (a port of many leading zeros still splits).
  if (!hp || target.hostPart.size() > kFieldLineMax - std::string_view("Host: ").size()) {
    co_await sendRefusal(*browser_.conn, 400, kMsgBadTarget, isHead(rp));
    co_return PlainNext::end;
  }
  auto ready = co_await tunnelTo(*hp);
  if (!ready) {
    co_await sendUpstreamFailed(*browser_.conn, ready.error(), isHead(rp));
    co_return PlainNext::end;
  }
  browser_.conn->clearDeadline();
  // One limit for the whole exchange. It binds the browser's side too while a body moves, so a
  // stalled upload or download is cut as well; not while the site is awaited, so that the error
  // page still gets out.
  Exchange ex{browser_, kept_, needs_, piece_.get(), planFor(rp, target), std::nullopt};
  ex.plan.until = std::chrono::steady_clock::now() + needs_.limits.exchange;
  Sent sent = Sent::over;
  if (ex.plan.hasBody)
    sent = co_await sendWithBody(ex, rp);
  else
    sent = co_await sendAlone(ex, rp, *hp);
  if (sent == Sent::over) co_return PlainNext::end;
  if (ex.res->get().result_int() == 101) {
    auto switched = co_await switchProtocols(ex);
    co_return switched;
  }
  if (sent == Sent::early) {
    co_await answerUnread(browser_, relayEarlyAnswer(ex));
    co_return PlainNext::end;
  }
  auto next = co_await relayAnswer(ex);
  co_return next;
}

}  // namespace vh
