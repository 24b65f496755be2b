#include "instance/client.hpp"

#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "common/asio.hpp"
#include "common/version.hpp"
#include "instance/platform.hpp"

namespace vh {

namespace beast = boost::beast;
namespace http = beast::http;

// Handed out by reference, so a change a caller makes holds for later calls in the process.
ClientLimits& clientLimits() {
  static ClientLimits limits;
  return limits;
}

// An error means the exchange itself failed; a 404 or 500 still comes back as an HttpAnswer, so
// callers must check the status.
std::expected<HttpAnswer, std::string> httpExchange(int64_t port, const std::string& method,
                                                    const std::string& path, const std::string& token,
                                                    const std::optional<std::string>& jsonBody,
                                                    std::chrono::milliseconds timeout, bool readBody,
                                                    size_t bodyLimit) {
  asio::io_context ioc;
  // Stands if the coroutine ends by an exception, which the completion handler drops.
  std::expected<HttpAnswer, std::string> result = std::unexpected(std::string("no answer"));
  std::string hostPort = "127.0.0.1:" + std::to_string(port);

  // Kept in a named variable because the coroutine reaches its captures through the lambda, which
  // must outlive ioc.run().
  auto exchange = [&]() -> asio::awaitable<void> {
    beast::tcp_stream stream(ioc);
    stream.expires_after(timeout);  // one deadline for the whole exchange
    const auto& tok = asTuple;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    auto [cec] = co_await stream.async_connect(ep, tok);
    if (cec) { result = std::unexpected("dial tcp " + hostPort + ": " + cec.message()); co_return; }

    http::request<http::string_body> req{http::string_to_verb(method), path, 11};
    if (req.method() == http::verb::unknown) req.method_string(method);
    req.set(http::field::host, hostPort);
    req.set(http::field::user_agent, std::string("QuorvaneVantryHelper/") + kVersion);
    req.set("X-QV-Token", token);
    if (jsonBody) {
      req.set(http::field::content_type, "application/json");
      req.body() = *jsonBody;
    }
    // Sets Content-Length from the body, so it must come after the body is assigned.
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, req, tok);
    if (wec) { result = std::unexpected("write " + hostPort + ": " + wec.message()); co_return; }

    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    // A body over the limit makes the read fail, so the caller gets an error and not a shortened
    // body.
    if (readBody) parser.body_limit(bodyLimit);
    if (!readBody) {
      auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, tok);
      if (hec) { result = std::unexpected("read " + hostPort + ": " + hec.message()); co_return; }
      result = HttpAnswer{parser.get().result_int(), {}};
      co_return;
    }
    auto [rec, rn] = co_await http::async_read(stream, buf, parser, tok);
    if (rec) { result = std::unexpected("read " + hostPort + ": " + rec.message()); co_return; }
    result = HttpAnswer{parser.get().result_int(), std::move(parser.get().body())};
  };
  asio::co_spawn(ioc, exchange(), [](std::exception_ptr) {});
  ioc.run();
  return result;
}

std::optional<State> aliveState() {
  auto st = readState();
  if (!st) return std::nullopt;
  auto ans = httpExchange(st->controlPort, "GET", "/api/ping", st->token, std::nullopt, clientLimits().alive, false, 0);
  if (!ans || ans->status != 200) return std::nullopt;
  return *st;
}

// The HTTP status is not passed on: an error answer with a JSON object comes back like any other.
// A null body becomes {}, while an array or a string is an error.
std::expected<Json, std::string> controlCall(const State& st, const std::string& method, const std::string& path,
                                             const std::optional<Json>& body) {
  std::optional<std::string> text;
  if (body) text = jsonCompact(*body);
  auto ans = httpExchange(st.controlPort, method, path, st.token, text, clientLimits().call, true,
                          clientLimits().answerLimit);
  if (!ans) return std::unexpected(ans.error());
  auto v = parseFirstJson(ans->body);
  if (!v || !(v->is_object() || v->is_null())) return std::unexpected(std::string("invalid JSON answer"));
  if (v->is_null()) return Json::object();
  return *v;
}

// False means nothing was alive to quit; true does not promise that the helper has ended, since
// the checks can run out.
bool quitRunning() {
  auto st = aliveState();
  if (!st) return false;
  (void)controlCall(*st, "POST", "/api/quit", Json::object());
  auto& lim = clientLimits();
  for (int i = 0; i < lim.quitChecks; ++i) {
    if (!aliveState()) break;
    std::this_thread::sleep_for(lim.quitPause);
  }
  return true;
}

// Success means the process was started, not that it answers yet.
std::expected<void, std::string> spawnHelper() {
  auto pid = spawnDetached(selfPath(), {"--background"});
  if (!pid) return std::unexpected(pid.error());
  pid_t child = *pid;
  // Reap the child if it ends while we still run, so it never lingers as a zombie.
  std::thread([child] { ::waitpid(child, nullptr, 0); }).detach();
  return {};
}

std::expected<State, std::string> ensureHelper() {
  if (auto st = aliveState()) return *st;
  if (auto r = spawnHelper(); !r) return std::unexpected(r.error());
  auto& lim = clientLimits();
  auto deadline = std::chrono::steady_clock::now() + lim.startWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(lim.startPause);
    // Reads the state afresh on each pass, so the new helper's port and token are picked up once
    // saved.
    if (auto st = aliveState()) return *st;
  }
  return std::unexpected(std::string("helper did not start"));
}

}  // namespace vh
