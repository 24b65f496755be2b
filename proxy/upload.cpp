// The site's answer heads with their interim answers, and a request's body with its 100-continue
// wait, sent while the site is heard, so that an answer that comes before the body's end is seen.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "common/groupfault.hpp"
#include "http/linger.hpp"
#include "proxy/exchange.hpp"
#include "proxy/http.hpp"

namespace vh {
namespace {

std::chrono::steady_clock::duration timeLeft(Deadline until) { return until - std::chrono::steady_clock::now(); }

// A parser for the site's next answer head; an answer to HEAD has no body whatever it says.
void resetParser(std::optional<ResParser>& res, bool head) {
  res.emplace();
  res->header_limit(kProxyHeadLimit);
  res->body_limit(boost::none);
  if (head) res->skip(true);
}

// A browser that asked to be told holds its body back until the site says go on: the body waits
// for the site's go-ahead, or for the browser sending it anyway.
BeforeBody continueWait(Exchange& ex, Event& goAhead) {
  if (!ex.plan.expectContinue) return {};
  return [&ex, &goAhead]() -> Task<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (ex.browser.conn->waitReadable() || goAhead.wait());
  };
}

// The browser's body to the site.
Task<StreamResult> upload(Exchange& ex, ReqParser& rp, Event& goAhead) {
  const BeforeBody before = continueWait(ex, goAhead);
  int64_t* counter = ex.plan.upgrade ? nullptr : &ex.needs.counts.up;
  auto sent = co_await streamMessage(rp.get(), ex.browser, rp, *ex.site().conn, counter, ex.piece, before);
  co_return sent;
}

struct UploadOrAnswer {
  asio::cancellation_type operator()(const std::exception_ptr& e, const StreamResult& r) const {
    return e || r.readErr ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
  asio::cancellation_type operator()(const std::exception_ptr&, const SiteHead&) const {
    return asio::cancellation_type::terminal;
  }
};

}  // namespace

Task<SiteHead> hearSite(Exchange& ex, Event* goAhead) {
  HttpPeer& site = ex.site();
  // What the site sent while the tunnel sat idle counts as its saying something.
  site.sawBytes = !site.conn->readAheadEmpty();
  for (;;) {
    resetParser(ex.res, ex.plan.head);
    auto ec = co_await readHead(site, *ex.res);
    if (ec) co_return SiteHead{ec, false, site.sawBytes};
    const int status = ex.res->get().result_int();
    if (status / 100 != 1 || status == 101) co_return SiteHead{{}, false, true};
    // An HTTP/1.0 browser knows no interim answers; only 100 lets a held-back body go. One that
    // does not take them within the exchange's limit ends the exchange.
    if (ex.plan.http11) {
      auto w = co_await ex.browser.conn->writeAll(asio::buffer(site.head));
      if (w.ec) co_return SiteHead{w.ec, true, true};
    }
    if (status == 100 && goAhead) goAhead->set();
  }
}

Task<UploadAndAnswer> uploadWhileHearing(Task<StreamResult> upload, Task<SiteHead> hear) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, upErr, sent, hearErr, heard] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(upload), asio::deferred),
                                                       asio::co_spawn(ex, std::move(hear), asio::deferred))
          .async_wait(UploadOrAnswer{}, asio::deferred);
  rethrowFault(upErr);
  rethrowFault(hearErr);
  UploadAndAnswer out;
  out.uploadFirst = order[0] == 0;
  if (!upErr) out.sent = sent;
  if (!hearErr) out.heard = heard;
  co_return out;
}

Task<Sent> sendWithBody(Exchange& ex, ReqParser& rp) {
  Conn& browser = *ex.browser.conn;
  ex.site().conn->setDeadline(timeLeft(ex.plan.until));
  browser.setDeadline(timeLeft(ex.plan.until));
  auto executor = co_await asio::this_coro::executor;
  Event goAhead(executor);
  auto both = co_await uploadWhileHearing(upload(ex, rp, goAhead), hearSite(ex, &goAhead));
  const bool uploaded = both.uploadFirst && both.sent && both.sent->ok();
  // The site is awaited no more; an error page has its own limit.
  browser.clearDeadline();
  if (both.uploadFirst && both.sent && both.sent->readErr) {
    // A body the browser framed wrongly, or past a limit: it is told; a lost connection is not.
    if (clientBodyFault(both.sent->readErr))
      co_await answerUnread(ex.browser, sendRefusal(browser, 400, kMsgBadRequest, ex.plan.head));
    co_return Sent::over;
  }
  if (!both.heard || both.heard->ec) {
    const SiteHead heard = both.heard.value_or(SiteHead{});
    if (heard.browserGone) co_return Sent::over;
    // A site that took the whole request, or said anything at all, gave a bad answer; one that
    // went away before, without a word, gave none.
    if (uploaded) {
      co_await sendBadAnswer(browser, heard.ec, ex.plan.head);
    } else if (heard.siteSpoke) {
      co_await answerUnread(ex.browser, sendBadAnswer(browser, heard.ec, ex.plan.head));
    }
    co_return Sent::over;
  }
  if (!uploaded) co_return Sent::early;
  co_return Sent::answered;
}

}  // namespace vh
