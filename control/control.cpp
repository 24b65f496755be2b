#include "control/control.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "autostart/autostart.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/version.hpp"
#include "control/check.hpp"
#include "control/page.hpp"

namespace vh {
namespace {

constexpr const char* kCSP =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kPageHint = "Open this page from the tray icon / the app, or from the Quorvane Vantry extension.";

constexpr const char* kErrUnauthorized = "unauthorized";
constexpr const char* kErrNotFound = "not found";
constexpr const char* kErrBadJSON = "bad json";
constexpr const char* kErrPostJSONOnly = "POST application/json only";
constexpr const char* kErrAutostart = "could not change start-on-login";
constexpr const char* kErrBadChallenge = "bad challenge";

Json failure(const char* error) { return Json{{"ok", false}, {"error", error}}; }
Json bareFailure() { return Json{{"ok", false}}; }

bool isJSONPost(const ControlRequest& r) {
  return r.method == "POST" && r.header("Content-Type").starts_with("application/json");
}

}  // namespace

bool autostartFromJson(const Json& j, AutostartBody& b) {
  if (j.is_null()) return true;  // decoding null into a record leaves it as it was
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "enabled" && !beast::iequals(it.key(), "enabled")) continue;
    if (it->is_null()) continue;
    if (!it->is_boolean()) return false;
    b.enabled = it->get<bool>();
  }
  return true;
}

bool decodeBody(Answer& w, const ControlRequest& r, const std::function<bool(const Json&)>& into) {
  if (!isJSONPost(r)) {
    writeJSON(w, http::status::unsupported_media_type, failure(kErrPostJSONOnly));
    return false;
  }
  std::optional<Json> v = parseFirstJson(r.body);
  if (!v || !into(*v)) {
    writeJSON(w, http::status::bad_request, failure(kErrBadJSON));
    return false;
  }
  return true;
}

Control::Control(std::shared_ptr<const State> st, std::shared_ptr<Proxy> px, std::function<void()> quit,
                 std::chrono::milliseconds quitDelay)
    : st_(std::move(st)), px_(std::move(px)), quit_(std::move(quit)), quitDelay_(quitDelay) {}

std::string Control::uiURL() const {
  return statusPageURL(*st_);
}

OrderedJson Control::status() const {
  // One copy serves both "upstream" and "udp", so they never disagree.
  const std::optional<vh::Upstream> up = px_->upstream();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_);
  OrderedJson auth = OrderedJson::object();
  auth["password"] = px_->login().pass;
  auth["username"] = px_->login().user;
  // Members go in ascending byte order of their keys, as every answer object is written.
  OrderedJson d = OrderedJson::object();
  d["app"] = kAppName;
  d["autostart"] = autostartEnabled();
  d["ok"] = true;
  d["proxyAuth"] = std::move(auth);
  d["proxyHost"] = "127.0.0.1";
  d["proxyPort"] = px_->port;
  d["proxyScheme"] = "http";
  d["scope"] = "browser-only";
  d["stats"] = px_->stats().toJson();
  d["udp"] = up.has_value() && up->kind() == UpstreamKind::socks5;
  d["upstream"] = up ? up->view().toJson() : OrderedJson(nullptr);
  d["uptimeSec"] = static_cast<int64_t>(uptime.count());
  d["version"] = kVersion;
  return d;
}

bool Control::okHost(const ControlRequest& r) const {
  const std::string port = std::to_string(st_->controlPort);
  return r.host == "127.0.0.1:" + port || r.host == "localhost:" + port;
}

bool Control::okOrigin(const ControlRequest& r) const {
  std::string_view origin = r.header("Origin");
  if (origin.empty()) return true;
  const std::string port = std::to_string(st_->controlPort);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

bool Control::okToken(const ControlRequest& r) const { return constEq(r.header(kTokenHeader), st_->token); }

void Control::raiseQuitLater(const asio::any_io_executor& ex) {
  if (quitting_) return;  // the signal is one-shot; a repeat has nothing to add
  quitting_ = true;
  asio::co_spawn(
      ex,
      [self = shared_from_this()]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, self->quitDelay_);
        co_await t.async_wait(asTuple);
        if (self->quit_) self->quit_();
      },
      asio::detached);
}

// Where a request goes, decided by the checks in the order they apply.
enum class Control::Route {
  forbidden, logo, pageLocked, page, prove, unauthorized, ping, status, quit, clear, upstream, autostart, check,
  noSuchAPI, notFound
};

Control::Route Control::route(const ControlRequest& r) const {
  if (!okHost(r) || !okOrigin(r)) return Route::forbidden;
  const std::string& path = r.target.path;
  if (path == "/logo.png") return Route::logo;
  if (path == "/" || path == "/status")
    return constEq(queryValue(r.target.rawQuery, "k"), st_->uiKey) ? Route::page : Route::pageLocked;
  if (!path.starts_with("/api/")) return Route::notFound;
  // The one API answer without the token: it is how a client learns, before it sends the token,
  // that the token's holder answers here.
  if (path == "/api/prove") return Route::prove;
  if (!okToken(r)) return Route::unauthorized;
  if (path == "/api/ping") return Route::ping;
  if (path == "/api/status") return Route::status;
  if (path == "/api/quit") return Route::quit;
  if (path == "/api/clear") return Route::clear;
  if (path == "/api/upstream") return Route::upstream;
  if (path == "/api/autostart") return Route::autostart;
  if (path == "/api/check") return Route::check;
  return Route::noSuchAPI;
}

bool Control::wantsBody(const ControlRequest& r) const {
  const Route to = route(r);
  return (to == Route::upstream || to == Route::autostart) && isJSONPost(r);
}

bool Control::bodyComplete(std::string_view body) { return parseFirstJson(body).has_value(); }

ControlReply Control::handle(const ControlRequest& r) {
  ControlReply out;
  Answer& w = out.answer;
  w.version(11);
  w.result(http::status::ok);
  w.set("X-Content-Type-Options", "nosniff");
  w.set("Referrer-Policy", "no-referrer");
  w.set("X-Frame-Options", "DENY");
  const bool post = r.method == "POST";
  switch (route(r)) {
    case Route::forbidden: writeError(w, http::status::forbidden, "forbidden"); break;
    case Route::logo:
      w.set(http::field::content_type, "image/png");
      w.body() = std::string(logoPNG());
      break;
    case Route::pageLocked:
      w.set(http::field::content_type, kTextPlain);
      w.result(http::status::forbidden);
      w.body() = std::string(kAppName) + " v" + kVersion + "\n" + kPageHint + "\n";
      break;
    case Route::page: servePage(w); break;
    case Route::prove: prove(w, r); break;
    case Route::unauthorized: writeJSON(w, http::status::unauthorized, failure(kErrUnauthorized)); break;
    case Route::ping: writeJSON(w, http::status::ok, Json{{"ok", true}, {"version", kVersion}}); break;
    case Route::status: writeJSON(w, http::status::ok, status()); break;
    case Route::quit:
      if (!post) {
        writeJSON(w, http::status::method_not_allowed, bareFailure());
        break;
      }
      writeJSON(w, http::status::ok, Json{{"ok", true}});
      out.quit = true;
      break;
    case Route::clear:
      if (!post) {
        writeJSON(w, http::status::method_not_allowed, bareFailure());
        break;
      }
      px_->setUpstream(std::nullopt);
      writeJSON(w, http::status::ok, status());
      break;
    case Route::upstream: setUpstream(w, r); break;
    case Route::autostart: setAutostartFrom(w, r); break;
    case Route::check:
      if (!post) {
        writeJSON(w, http::status::method_not_allowed, bareFailure());
        break;
      }
      startCheck(out);
      break;
    case Route::noSuchAPI: writeJSON(w, http::status::not_found, failure(kErrNotFound)); break;
    case Route::notFound: writeError(w, http::status::not_found, "404 page not found"); break;
  }
  return out;
}

void Control::servePage(Answer& w) const {
  w.set("Content-Security-Policy", kCSP);
  w.set(http::field::content_type, "text/html; charset=utf-8");
  w.set(http::field::cache_control, "no-store");
  w.result(http::status::ok);
  auto page = renderPage(pageTemplate(), {{"App", kAppName}, {"Version", kVersion}, {"Token", st_->token}});
  // A broken template still answers with what it rendered; the page's own script copes.
  w.body() = page ? std::move(*page) : std::move(page.error().partial);
}

void Control::prove(Answer& w, const ControlRequest& r) const {
  if (r.method != "GET") {
    writeJSON(w, http::status::method_not_allowed, bareFailure());
    return;
  }
  std::string_view challenge = r.header(kChallengeHeader);
  if (!isChallenge(challenge)) {
    writeJSON(w, http::status::bad_request, failure(kErrBadChallenge));
    return;
  }
  writeJSON(w, http::status::ok,
            Json{{"ok", true}, {"proof", aliveProof(st_->token, challenge)}, {"version", kVersion}});
}

void Control::setUpstream(Answer& w, const ControlRequest& r) {
  vh::Upstream u;
  bool ok = decodeBody(w, r, [&u](const Json& j) {
    if (j.is_null()) return true;
    return j.is_object() && upstreamFromJson(j, u).has_value();
  });
  if (!ok) return;
  if (auto v = u.validate(); !v) {
    writeJSON(w, http::status::bad_request, Json{{"ok", false}, {"error", v.error()}});
    return;
  }
  if (px_->setUpstream(u))
    logLine("upstream set: " + u.type + " (login: " + (u.username.empty() ? "false" : "true") + ")");
  writeJSON(w, http::status::ok, status());
}

void Control::setAutostartFrom(Answer& w, const ControlRequest& r) {
  AutostartBody b;
  if (!decodeBody(w, r, [&b](const Json& j) { return autostartFromJson(j, b); })) return;
  if (!setAutostart(b.enabled)) {
    writeJSON(w, http::status::internal_server_error, failure(kErrAutostart));
    return;
  }
  writeJSON(w, http::status::ok, status());
}

// Nothing connects until the user asks; the answer waits for the check, which the front ends'
// dial limit bounds.
void Control::startCheck(ControlReply& out) {
  const auto until = std::chrono::steady_clock::now() + px_->dialLimit;
  out.finishBy = until;
  out.finish = [px = px_, until](Answer& w) { return answerCheck(px, w, until); };
}

}  // namespace vh
