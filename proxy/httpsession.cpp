// The HTTP proxy front end: login, CONNECT tunnels, plain http requests carried over a tunnel
// of our own to the site (kept for the next request to the same place), and upgrades.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <memory>
#include <vector>

#include "proxy/httpsession.hpp"

#include "http/linger.hpp"
#include "http/message.hpp"
#include "proxy/http.hpp"
#include "upstream/iplit.hpp"

namespace vh {

namespace beast = boost::beast;

namespace {

using ReqParser = http::request_parser<http::buffer_body>;
using ResParser = http::response_parser<http::buffer_body>;
using Request = http::request<http::buffer_body>;

// An error page is small: a browser that does not take it in this time is not waited for.
constexpr auto kPageLimit = std::chrono::seconds(10);

constexpr std::string_view kMsgNotProxyRequest = "this is a local proxy, not a web server";
constexpr std::string_view kMsgBadConnect = "bad CONNECT target";
constexpr std::string_view kMsgBadTarget = "bad target";
constexpr std::string_view kMsgUpstreamFailed = "upstream failed";
constexpr std::string_view kMsgBadRequest = "bad request";
constexpr std::string_view kMsgHeadTooLarge = "request head too large";

// Methods that a proxy may send again on its own when the first try met a closed connection.
constexpr std::string_view kRetryable[] = {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"};

constexpr std::string_view kTunnelOK =
    "HTTP/1.1 200 Connection Established\r\n"
    "Proxy-Agent: QuorvaneVantryHelper\r\n"
    "\r\n";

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

// The tunnel to the site of the last plain request, kept for the next one to the same place.
struct Retained {
  HttpPeer side;
  std::string key;
  bool fresh = true;  // dialled for the request now being served

  Retained(ConnPtr c, std::string k) : side(std::move(c)), key(std::move(k)) {}
  ~Retained() {
    if (side.conn) side.conn->close();
  }
  // The connection leaves our hands (to a relay), what it read ahead with it; we no longer
  // close it.
  ConnPtr release() { return std::exchange(side.conn, nullptr); }
};

// What the browser's request decides about its exchange, read before it is rewritten for the site.
struct PlainPlan {
  bool upgrade = false;    // Connection and Upgrade stay for the site; its bytes are not counted
  bool keep = false;       // the browser keeps its connection after this exchange
  bool isHead = false;
  bool hasBody = false;
  bool retryable = false;  // may go again on a new tunnel when the kept one was found closed
  bool expectContinue = false;  // the browser may hold its body back until the site says go on
  bool http11 = false;     // the browser speaks HTTP/1.1: it may be sent interim answers and chunks
  bool dropped = false;    // the site answered before the upload's end; the rest goes unread
  Deadline until;          // the one limit of the whole exchange
};

// How the site's answer head went: a final head, or why none came.
struct Heard {
  error_code ec;
  bool browserGone = false;  // an interim answer could not be written to the browser
};

// An exception from a coroutine of a group may be no more than the group's own cancellation of
// it; anything else is a fault of ours and goes on to the connection's edge.
void rethrowFault(const std::exception_ptr& e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return;
    throw;
  }
}

// Raised once by one coroutine of an exchange, awaited by another.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : t_(ex, std::chrono::steady_clock::time_point::max()) {}
  void raise() {
    raised_ = true;
    t_.cancel();
  }
  // Returns once raised (or when the wait is cancelled).
  Task<void> wait() {
    if (!raised_) co_await t_.async_wait(asTuple);
  }

 private:
  asio::steady_timer t_;
  bool raised_ = false;
};

// While a body goes to the site, its answer is heard at the same time: when the browser's side
// breaks, the exchange is over; when the site's final answer (or its end) comes, the upload stops.
// A failed write to the site stops nothing: its answer may be waiting to be read.
struct UploadOrAnswer {
  asio::cancellation_type operator()(const std::exception_ptr& e, const StreamResult& r) const {
    return e || r.readErr ? asio::cancellation_type::terminal : asio::cancellation_type::none;
  }
  asio::cancellation_type operator()(const std::exception_ptr&, const Heard&) const {
    return asio::cancellation_type::terminal;
  }
};

std::chrono::steady_clock::duration timeLeft(Deadline until) { return until - std::chrono::steady_clock::now(); }

// A parser for the site's next answer head; an answer to HEAD has no body whatever it says.
void resetParser(std::optional<ResParser>& res, bool isHead) {
  res.emplace();
  res->header_limit(kProxyHeadLimit);
  res->body_limit(boost::none);
  if (isHead) res->skip(true);
}

class Session {
 public:
  Session(HttpSessionHost& host, ConnPtr c) : host_(host), client_(std::move(c)) {
    // Nothing needs a request's raw head once it is parsed.
    client_.keepsHead = false;
    if (auto* budget = host_.keylessBudget()) {
      keyless_.emplace(*budget);
      client_.keyless = &*keyless_;
    }
  }
  ~Session() {
    up_.reset();
    if (client_.conn) client_.conn->close();
  }

  Task<void> run();

 private:
  enum class Next { keep, end };

  // The share is given back: a request carried the login (the limits of a logged-in connection
  // hold from now on), or no head is read any more.
  void endKeyless() {
    client_.keyless = nullptr;
    keyless_.reset();
  }
  // Before a refused request's rest is drained: what was held for its head goes at once.
  void letGo(std::optional<ReqParser>& parser) {
    parser.reset();
    endKeyless();
  }

  Task<Next> serveConnect(std::string_view target);
  Task<Next> servePlain(ReqParser& rp, const HttpTarget& target);
  // Sends the request and reads the site's final answer head into res (interim ones passed on);
  // false when the exchange ended, the browser told where that is its due.
  Task<bool> exchangeHead(ReqParser& rp, const HostPort& hp, PlainPlan& plan, std::optional<ResParser>& res);
  // The same for a request with a body, which goes while the site is heard.
  Task<bool> exchangeWithBody(ReqParser& rp, PlainPlan& plan, std::optional<ResParser>& res);
  // The browser's body to the site. One that asked to be told is held back until the site says
  // go on (goAhead) or the browser sends it anyway.
  Task<StreamResult> upload(ReqParser& rp, const PlainPlan& plan, Signal& goAhead);
  // Reads the site's answer heads until the final one, into res; interim ones go to the browser
  // as they come, and a 100 raises goAhead.
  Task<Heard> hearSite(const PlainPlan& plan, std::optional<ResParser>& res, Signal* goAhead);
  // Writes answer to a browser whose upload was left unread, while what it still sends is read
  // and dropped; then, our side shut, goes on dropping it for a bounded while, so that the close
  // does not reset the answer away.
  Task<void> answerUnread(Task<void> answer) { return vh::answerUnread(client_, std::move(answer)); }
  // The answer to an upload that the site cut short: the connection ends after it.
  Task<void> relayDropped(ResParser& res, const PlainPlan& plan) { co_await relayResponse(res, plan); }
  Task<void> writeOnly(std::string page) { co_await client_.conn->writeAll(asio::buffer(page)); }
  // The site's 101: the connection becomes a relay, if the browser asked for an upgrade.
  Task<Next> switchProtocols(bool asked);
  Task<Next> relayResponse(ResParser& res, const PlainPlan& plan);
  // Rewrites the request for the site and says how the exchange goes.
  static PlainPlan planFor(ReqParser& rp, const HttpTarget& target);
  // Makes up_ a tunnel to hp, reusing the retained one when it goes there and the site left
  // nothing on it; on failure the browser has had its error page.
  Task<bool> tunnelTo(const HostPort& hp);
  // Makes up_ a new tunnel to hp, kept under key; on failure the browser has had its error page.
  Task<bool> openTunnel(const HostPort& hp, std::string key);
  Task<UpResult<ConnPtr>> dial(const HostPort& hp) {
    return host_.dial(std::chrono::steady_clock::now() + host_.limits().dial, hp.host, hp.port);
  }
  // The request as the site gets it: origin form, version 1.1, Host from the URL.
  static void toOriginForm(Request& req, const HttpTarget& target);

  HttpSessionHost& host_;
  HttpPeer client_;
  std::optional<KeylessShare> keyless_;  // until a request carried the login
  std::unique_ptr<Retained> up_;
  std::unique_ptr<char[]> piece_;
  int demands_ = 0;  // 407 answers on this connection
  bool headReq_ = false;  // the request being served is HEAD

  // The connection ends after every error page; each names its cause in Proxy-Status.
  Task<void> fail(int status, std::string_view msg, ProxyStatus why) {
    client_.conn->setDeadline(kPageLimit);
    return httpErr(*client_.conn, status, msg, std::move(why), headReq_);
  }
  // A request refused as it stands, before anything was dialled for it.
  Task<void> refuse(int status, std::string_view msg) { return fail(status, msg, requestRefused(msg)); }
  Task<void> upstreamFailed(const UpstreamError& e) {
    return fail(httpCodeFor(e), kMsgUpstreamFailed, proxyStatusFor(e));
  }
  // The site's answer could not be passed on; ec is what reading it met.
  Task<void> badAnswer(error_code ec = {}) { return fail(502, kMsgBadAnswer, badAnswerFrom(ec)); }
};

Task<void> Session::run() {
  for (;;) {
    headReq_ = false;
    std::optional<ReqParser> parser(std::in_place);
    ReqParser& rp = *parser;
    rp.header_limit(kProxyHeadLimit);
    rp.body_limit(boost::none);
    auto rec = co_await readHead(client_, rp);
    // What the browser still sends of a refused request is drained, not reset. Over a keyless
    // connection's limits it is refused the same way, and no log line is written for it.
    if (rec == http::error::header_limit) {
      letGo(parser);
      co_await answerUnread(refuse(431, kMsgHeadTooLarge));
      co_return;
    }
    if (rec) {
      letGo(parser);
      if (clientHeadFault(rec)) co_await answerUnread(refuse(400, kMsgBadRequest));
      co_return;
    }
    // Framing that could be read two ways would let the body pass for another request.
    if (!normalizeFraming(rp)) {
      letGo(parser);
      co_await answerUnread(refuse(400, kMsgBadRequest));
      co_return;
    }
    auto& req = rp.get();
    headReq_ = req.method() == http::verb::head;

    if (!host_.loginOK(req)) {
      host_.denied();
      ++demands_;
      bool noBody = req.count(http::field::transfer_encoding) == 0 && rp.content_length().value_or(0) == 0;
      // Every Connection line counts, as the parser reads them.
      bool keep = demands_ < 3 && rp.keep_alive() && noBody;
      auto page = loginDemand(keep);
      if (!noBody) {
        // The body goes unread.
        letGo(parser);
        co_await answerUnread(writeOnly(std::move(page)));
        co_return;
      }
      auto w = co_await client_.conn->writeAll(asio::buffer(page));
      if (w.ec || !keep) co_return;
      continue;
    }
    endKeyless();

    if (req.method_string() == "CONNECT") {
      // A tunnel lives long: of the parse state only its target goes with it.
      std::string target(req.target());
      parser.reset();
      co_await serveConnect(target);
      co_return;
    }

    auto target = parseHttpTarget(std::string_view(req.target().data(), req.target().size()));
    if (!target) {
      co_await refuse(400, kMsgNotProxyRequest);
      co_return;
    }
    auto next = co_await servePlain(rp, *target);
    if (next == Next::end) co_return;
  }
}

Task<Session::Next> Session::serveConnect(std::string_view t) {
  auto hp = t.starts_with("/") ? std::nullopt : splitHostPort(t, 443);
  if (!hp) {
    co_await refuse(400, kMsgBadConnect);
    co_return Next::end;
  }
  up_.reset();
  auto up = co_await dial(*hp);
  if (!up) {
    co_await upstreamFailed(up.error());
    co_return Next::end;
  }
  ConnPtr site = *up;
  auto w = co_await client_.conn->writeAll(asio::buffer(kTunnelOK));
  if (w.ec) {
    site->close();
    co_return Next::end;
  }
  client_.conn->clearDeadline();
  // What the browser sent right behind the CONNECT belongs to the tunnel: it stays in the
  // connection's read-ahead, which the relay reads first.
  std::string().swap(client_.head);
  co_await host_.pipe(client_.conn, site);
  co_return Next::end;
}

Task<bool> Session::tunnelTo(const HostPort& hp) {
  auto key = joinHostPort(hp.host, hp.port);
  // Bytes the site sent unasked while the tunnel sat idle (a second answer, a body after its
  // answer to HEAD, a 408), or its end, would be taken for the answer to this request: such a
  // tunnel is closed, and the request, of which nothing was sent yet, goes on a new one.
  if (up_ && up_->key == key && up_->side.conn->quiet()) {
    up_->fresh = false;
    co_return true;
  }
  const bool opened = co_await openTunnel(hp, std::move(key));
  co_return opened;
}

Task<bool> Session::openTunnel(const HostPort& hp, std::string key) {
  up_.reset();
  auto up = co_await dial(hp);
  if (!up) {
    co_await upstreamFailed(up.error());
    co_return false;
  }
  up_ = std::make_unique<Retained>(*up, std::move(key));
  co_return true;
}

void Session::toOriginForm(Request& req, const HttpTarget& target) {
  Request::header_type h;
  h.method_string(req.method_string());
  h.target(target.originForm);
  h.version(11);
  // The URL names the site; a Host header of the browser's own does not count.
  h.set(http::field::host, target.hostPart);
  for (const auto& f : req)
    if (f.name() != http::field::host) h.insert(f.name(), f.name_string(), f.value());
  req.base() = std::move(h);
}

PlainPlan Session::planFor(ReqParser& rp, const HttpTarget& target) {
  auto& req = rp.get();
  PlainPlan plan;
  plan.http11 = req.version() >= 11;
  // HTTP/1.0 has no protocol switch: such a request is a plain one.
  plan.upgrade = plan.http11 && isUpgrade(req);
  // Decided on the browser's own headers, before the hop-by-hop ones go, on every Connection line.
  plan.keep = plan.http11 && rp.keep_alive();
  plan.isHead = req.method() == http::verb::head;
  plan.hasBody = !rp.is_done();
  plan.expectContinue = plan.hasBody && req.version() >= 11 && beast::iequals(req[http::field::expect], "100-continue");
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

Task<Session::Next> Session::servePlain(ReqParser& rp, const HttpTarget& target) {
  // Only plain requests move bodies through it; a tunnel never needs it.
  if (!piece_) piece_.reset(new char[kBodyPiece]);
  auto hp = splitHostPort(target.hostPart, 80);
  // The host part goes on as the Host field (a port of many leading zeros still splits).
  if (!hp || target.hostPart.size() > kFieldLineMax - std::string_view("Host: ").size()) {
    co_await refuse(400, kMsgBadTarget);
    co_return Next::end;
  }
  bool ready = co_await tunnelTo(*hp);
  if (!ready) co_return Next::end;
  client_.conn->clearDeadline();

  PlainPlan plan = planFor(rp, target);
  // One limit for the whole exchange. It binds the browser's side too while a body moves, so a
  // stalled upload or download is cut as well; not while the site is awaited, so that the error
  // page still gets out.
  plan.until = std::chrono::steady_clock::now() + host_.limits().exchange;
  std::optional<ResParser> res;
  const bool answered = co_await exchangeHead(rp, *hp, plan, res);
  if (!answered) co_return Next::end;
  if (res->get().result_int() == 101) {
    auto next = co_await switchProtocols(plan.upgrade);
    co_return next;
  }
  if (plan.dropped) {
    co_await answerUnread(relayDropped(*res, plan));
    co_return Next::end;
  }
  auto next = co_await relayResponse(*res, plan);
  co_return next;
}

Task<Heard> Session::hearSite(const PlainPlan& plan, std::optional<ResParser>& res, Signal* goAhead) {
  for (;;) {
    resetParser(res, plan.isHead);
    auto ec = co_await readHead(up_->side, *res);
    if (ec) co_return Heard{ec};
    const int status = res->get().result_int();
    if (status / 100 != 1 || status == 101) co_return Heard{};
    // An HTTP/1.0 browser knows no interim answers; only 100 lets a held-back body go. One that
    // does not take them within the exchange's limit ends the exchange.
    if (plan.http11) {
      auto w = co_await client_.conn->writeAll(asio::buffer(up_->side.head));
      if (w.ec) co_return Heard{w.ec, true};
    }
    if (status == 100 && goAhead) goAhead->raise();
  }
}

Task<StreamResult> Session::upload(ReqParser& rp, const PlainPlan& plan, Signal& goAhead) {
  using namespace asio::experimental::awaitable_operators;
  BeforeBody before;
  // Whichever comes first: the site's go-ahead, or the body sent anyway.
  if (plan.expectContinue) before = [&]() -> Task<void> { co_await (client_.conn->waitReadable() || goAhead.wait()); };
  int64_t* counter = plan.upgrade ? nullptr : &host_.traffic().up;
  auto sent = co_await streamMessage(rp.get(), client_, rp, *up_->side.conn, counter, piece_.get(), before);
  co_return sent;
}

Task<bool> Session::exchangeWithBody(ReqParser& rp, PlainPlan& plan, std::optional<ResParser>& res) {
  up_->side.conn->setDeadline(timeLeft(plan.until));
  client_.conn->setDeadline(timeLeft(plan.until));
  up_->side.sawBytes = !up_->side.conn->readAheadEmpty();
  auto ex = co_await asio::this_coro::executor;
  Signal goAhead(ex);
  auto [order, upErr, sent, hearErr, heard] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, upload(rp, plan, goAhead), asio::deferred),
                                                       asio::co_spawn(ex, hearSite(plan, res, &goAhead), asio::deferred))
          .async_wait(UploadOrAnswer{}, asio::deferred);
  rethrowFault(upErr);
  rethrowFault(hearErr);
  const bool uploaded = order[0] == 0 && !upErr && sent.ok();
  // The site is awaited no more; an error page has its own limit.
  client_.conn->clearDeadline();
  if (order[0] == 0 && sent.readErr) {
    // A body the browser framed wrongly, or past a limit: it is told; a lost connection is not.
    if (clientBodyFault(sent.readErr)) co_await answerUnread(refuse(400, kMsgBadRequest));
    co_return false;
  }
  if (hearErr || heard.ec) {
    if (heard.browserGone) co_return false;
    // A site that took the whole request, or said anything at all, gave a bad answer; one that
    // went away before, without a word, gave none.
    if (uploaded) {
      co_await badAnswer(heard.ec);
    } else if (up_->side.sawBytes) {
      co_await answerUnread(badAnswer(heard.ec));
    }
    co_return false;
  }
  if (!uploaded) {
    // The site answered before the body's end: what the browser still sends of it is no request.
    plan.keep = false;
    plan.dropped = true;
  }
  co_return true;
}

Task<bool> Session::exchangeHead(ReqParser& rp, const HostPort& hp, PlainPlan& plan,
                                 std::optional<ResParser>& res) {
  if (plan.hasBody) {
    const bool answered = co_await exchangeWithBody(rp, plan, res);
    co_return answered;
  }
  int64_t* upCounter = plan.upgrade ? nullptr : &host_.traffic().up;
  bool retried = false;
  for (;;) {
    up_->side.conn->setDeadline(timeLeft(plan.until));
    // Interim answers go to the browser meanwhile, under the same limit.
    client_.conn->setDeadline(timeLeft(plan.until));
    auto sent = co_await streamMessage(rp.get(), client_, rp, *up_->side.conn, upCounter, piece_.get());
    if (!sent.ok()) co_return false;

    up_->side.sawBytes = !up_->side.conn->readAheadEmpty();
    auto heard = co_await hearSite(plan, res, nullptr);
    // An error page has its own limit, a new tunnel its own.
    client_.conn->clearDeadline();
    if (heard.browserGone) co_return false;
    // The site may have closed a kept tunnel while it sat idle; a request it cannot have acted
    // on goes again, once, on a new one.
    if (heard.ec && !up_->fresh && plan.retryable && !retried && !up_->side.sawBytes &&
        heard.ec != asio::error::timed_out) {
      retried = true;
      // A new tunnel in place of the kept one, which the site closed while it sat idle.
      const bool again = co_await openTunnel(hp, up_->key);
      if (!again) co_return false;
      continue;
    }
    if (heard.ec) {
      co_await badAnswer(heard.ec);
      co_return false;
    }
    co_return true;
  }
}

Task<Session::Next> Session::switchProtocols(bool asked) {
  // Switching protocols without having been asked would leave the browser and the site out
  // of step on what the following bytes are.
  if (!asked) {
    co_await badAnswer();
    co_return Next::end;
  }
  CountWriter toBrowser{*client_.conn, host_.traffic().down};
  auto w = co_await toBrowser.write(asio::buffer(up_->side.head));
  if (w.ec) co_return Next::end;
  up_->side.conn->clearDeadline();
  client_.conn->clearDeadline();
  ConnPtr site = up_->release();
  up_.reset();
  // Bytes already read on either side stay in their read-aheads and are relayed first.
  piece_.reset();
  co_await host_.pipe(client_.conn, site);
  co_return Next::end;
}

Task<Session::Next> Session::relayResponse(ResParser& res, const PlainPlan& plan) {
  if (!normalizeFraming(res)) {
    co_await badAnswer();
    co_return Next::end;
  }
  auto& resp = res.get();
  // keep_alive() is also false for a body that only the end of the stream ends.
  const bool closeAfter = !plan.keep || !res.keep_alive();
  if (!plan.http11 && resp.count(http::field::transfer_encoding) > 0) {
    // An HTTP/1.0 browser reads no transfer coding: a chunked body goes to it without its
    // framing, ended by the close (the connection closes after every answer to it). Any other
    // coding it could not undo.
    if (!beast::iequals(resp[http::field::transfer_encoding], "chunked")) {
      co_await badAnswer(http::error::bad_transfer_encoding);
      co_return Next::end;
    }
    resp.erase(http::field::transfer_encoding);
  }
  dropConnectionNamed(resp, false);
  dropHopByHop(resp);
  if (closeAfter) resp.set(http::field::connection, "close");
  client_.conn->setDeadline(timeLeft(plan.until));
  auto got = co_await streamMessage(resp, up_->side, res, *client_.conn, &host_.traffic().down, piece_.get());
  // A body broken before anything reached the browser can still be answered as a bad answer.
  if (got.readErr && got.written == 0) co_await badAnswer(got.readErr);
  if (!got.ok() || closeAfter) co_return Next::end;

  up_->side.conn->clearDeadline();
  client_.conn->setDeadline(host_.limits().idle);
  co_return Next::keep;
}

}  // namespace

Task<void> serveHttpSession(HttpSessionHost& host, ConnPtr c) {
  Session s(host, std::move(c));
  co_await s.run();
}

}  // namespace vh
