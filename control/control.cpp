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
#include "control/page.hpp"

namespace vh {
namespace {

constexpr const char* kCSP =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kPageHint = "Open this page from the tray icon / the app, or from the Quorvane Vantry extension.";

constexpr const char* kErrUnauthorized = "unauthorized";
constexpr const char* kErrNotFound = "not found";
constexpr const char* kErrBadJSON = "bad json";
constexpr const char* kErrPostJSONOnly = "POST application/json only";
constexpr const char* kErrAutostart = "could not change start-on-login";

Json failure(const char* error) { return Json{{"ok", false}, {"error", error}}; }
Json bareFailure() { return Json{{"ok", false}}; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

template <class J>
void writeJSONText(Answer& w, http::status code, const J& v) {
  w.set(http::field::content_type, "application/json");
  w.set(http::field::cache_control, "no-store");
  w.result(code);
  w.body() = jsonCompact(v);
  w.body() += '\n';
}

}  // namespace

void writeJSON(Answer& w, http::status code, const Json& v) { writeJSONText(w, code, v); }
void writeJSON(Answer& w, http::status code, const OrderedJson& v) { writeJSONText(w, code, v); }

void writeError(Answer& w, http::status code, std::string_view text) {
  w.set(http::field::content_type, kTextPlain);
  w.set("X-Content-Type-Options", "nosniff");
  w.result(code);
  w.body() = std::string(text) + "\n";
}

bool autostartFromJson(const Json& j, AutostartBody& b) {
  if (j.is_null()) return true;  // decoding null into a record leaves it as it was
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "enabled" && !equalFoldASCII(it.key(), "enabled")) continue;
    if (it->is_null()) continue;
    if (!it->is_boolean()) return false;
    b.enabled = it->get<bool>();
  }
  return true;
}

Task<bool> decodeBody(Answer& w, ControlRequest& r, const std::function<bool(const Json&)>& into) {
  if (r.method != "POST" || !r.header("Content-Type").starts_with("application/json")) {
    writeJSON(w, http::status::unsupported_media_type, failure(kErrPostJSONOnly));
    co_return false;
  }
  // Only the first value counts, so stop reading as soon as one is complete; whatever the
  // client sends after it stays unread.
  std::string buf(kBodyLimit, '\0');
  size_t have = 0;
  std::optional<Json> v;
  while (r.readBody && have < kBodyLimit) {
    auto n = co_await r.readBody(asio::buffer(buf.data() + have, kBodyLimit - have));
    if (!n || *n == 0) break;
    have += *n;
    if ((v = parseFirstJson(std::string_view(buf.data(), have)))) break;
  }
  if (!v || !into(*v)) {
    writeJSON(w, http::status::bad_request, failure(kErrBadJSON));
    co_return false;
  }
  co_return true;
}

std::string Control::uiURL() const {
  return statusPageURL(*st);
}

OrderedJson Control::status() const {
  // One copy serves both "upstream" and "udp", so they never disagree.
  const std::optional<vh::Upstream> up = px->upstream();
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  OrderedJson auth = OrderedJson::object();
  auth["password"] = px->authPass();
  auth["username"] = px->authUser();
  // Members go in ascending byte order of their keys, as every answer object is written.
  OrderedJson d = OrderedJson::object();
  d["app"] = kAppName;
  d["autostart"] = autostartEnabled();
  d["ok"] = true;
  d["proxyAuth"] = std::move(auth);
  d["proxyHost"] = "127.0.0.1";
  d["proxyPort"] = px->port;
  d["proxyScheme"] = "http";
  d["scope"] = "browser-only";
  d["stats"] = px->stats().toJson();
  d["udp"] = up.has_value() && up->type == "socks5";
  d["upstream"] = up ? up->view().toJson() : OrderedJson(nullptr);
  d["uptimeSec"] = static_cast<int64_t>(uptime.count());
  d["version"] = kVersion;
  return d;
}

bool Control::okHost(const ControlRequest& r) const {
  const std::string port = std::to_string(st->controlPort);
  return r.host == "127.0.0.1:" + port || r.host == "localhost:" + port;
}

bool Control::okOrigin(const ControlRequest& r) const {
  std::string_view origin = r.header("Origin");
  if (origin.empty()) return true;
  const std::string port = std::to_string(st->controlPort);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

bool Control::okToken(const ControlRequest& r) const { return constEq(r.header(kTokenHeader), st->token); }

void Control::raiseQuitLater(const asio::any_io_executor& ex) {
  if (quitting_.exchange(true)) return;  // the signal is one-shot; a repeat has nothing to add
  asio::co_spawn(
      ex,
      [self = shared_from_this()]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, self->quitDelay);
        co_await t.async_wait(asTuple);
        if (self->quit) self->quit();
      },
      asio::detached);
}

Task<void> Control::serveHTTP(Answer& w, ControlRequest& r) {
  w.set("X-Content-Type-Options", "nosniff");
  w.set("Referrer-Policy", "no-referrer");
  w.set("X-Frame-Options", "DENY");
  if (!okHost(r) || !okOrigin(r)) {
    writeError(w, http::status::forbidden, "forbidden");
    co_return;
  }
  const std::string& path = r.target.path;
  if (path == "/logo.png") {
    w.set(http::field::content_type, "image/png");
    w.result(http::status::ok);
    w.body() = std::string(logoPNG());
    co_return;
  }
  if (path == "/" || path == "/status") {
    if (!constEq(queryValue(r.target.rawQuery, "k"), st->uiKey)) {
      w.set(http::field::content_type, kTextPlain);
      w.result(http::status::forbidden);
      w.body() = std::string(kAppName) + " v" + kVersion + "\n" + kPageHint + "\n";
      co_return;
    }
    w.set("Content-Security-Policy", kCSP);
    w.set(http::field::content_type, "text/html; charset=utf-8");
    w.set(http::field::cache_control, "no-store");
    w.result(http::status::ok);
    auto page = renderPage(pageTemplate(), {{"App", kAppName}, {"Version", kVersion}, {"Token", st->token}});
    // A broken template still answers with what it rendered; the page's own script copes.
    w.body() = page ? std::move(*page) : std::move(page.error().partial);
    co_return;
  }
  if (path.size() >= 5 && path.starts_with("/api/")) {
    co_await serveAPI(w, r);
    co_return;
  }
  writeError(w, http::status::not_found, "404 page not found");
}

Task<void> Control::serveAPI(Answer& w, ControlRequest& r) {
  if (!okToken(r)) {
    writeJSON(w, http::status::unauthorized, failure(kErrUnauthorized));
    co_return;
  }
  const std::string& path = r.target.path;
  if (path == "/api/ping") {
    writeJSON(w, http::status::ok, Json{{"ok", true}, {"version", kVersion}});
  } else if (path == "/api/status") {
    writeJSON(w, http::status::ok, status());
  } else if (path == "/api/quit") {
    if (r.method != "POST") {
      writeJSON(w, http::status::method_not_allowed, bareFailure());
      co_return;
    }
    writeJSON(w, http::status::ok, Json{{"ok", true}});
    raiseQuitLater(co_await asio::this_coro::executor);
  } else if (path == "/api/clear") {
    if (r.method != "POST") {
      writeJSON(w, http::status::method_not_allowed, bareFailure());
      co_return;
    }
    px->setUpstream(std::nullopt);
    writeJSON(w, http::status::ok, status());
  } else if (path == "/api/upstream") {
    vh::Upstream u;
    bool ok = co_await decodeBody(w, r, [&u](const Json& j) {
      if (j.is_null()) return true;
      return j.is_object() && upstreamFromJson(j, u).has_value();
    });
    if (!ok) co_return;
    if (auto v = u.validate(); !v) {
      writeJSON(w, http::status::bad_request, Json{{"ok", false}, {"error", v.error()}});
      co_return;
    }
    if (px->setUpstream(u))
      logLine("upstream set: " + u.type + " (login: " + (u.username.empty() ? "false" : "true") + ")");
    writeJSON(w, http::status::ok, status());
  } else if (path == "/api/autostart") {
    AutostartBody b;
    bool ok = co_await decodeBody(w, r, [&b](const Json& j) { return autostartFromJson(j, b); });
    if (!ok) co_return;
    if (!setAutostart(b.enabled)) {
      writeJSON(w, http::status::internal_server_error, failure(kErrAutostart));
      co_return;
    }
    writeJSON(w, http::status::ok, status());
  } else {
    writeJSON(w, http::status::not_found, failure(kErrNotFound));
  }
}

}  // namespace vh
