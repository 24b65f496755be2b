#include "instance/client.hpp"

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <thread>

#include "common/asio.hpp"
#include "common/files.hpp"
#include "common/markup.hpp"
#include "common/secret.hpp"
#include "common/version.hpp"
#include "http/message.hpp"
#include "instance/configfolder.hpp"
#include "instance/helperlock.hpp"
#include "instance/platform.hpp"

namespace vh {

namespace beast = boost::beast;
namespace http = beast::http;

// Handed out by reference, so a change a caller makes holds for later calls in the process.
ClientLimits& clientLimits() {
  static ClientLimits limits;
  return limits;
}

namespace {

using ExchangeResult = std::expected<HttpAnswer, std::string>;

// The request as it goes on the wire.
std::string requestBytes(const std::string& method, const std::string& path, const std::string& hostPort,
                         const HeaderList& headers, const std::optional<std::string>& jsonBody) {
  http::request<http::string_body> req{http::string_to_verb(method), path, 11};
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, hostPort);
  req.set(http::field::user_agent, std::string("QuorvaneVantryHelper/") + kVersion);
  for (const auto& [name, value] : headers) req.set(name, value);
  if (jsonBody) {
    req.set(http::field::content_type, "application/json");
    req.body() = *jsonBody;
  }
  req.prepare_payload();
  return wireBytes(req);
}

// The answer's status, and its body unless only the head is wanted.
Task<std::expected<HttpAnswer, error_code>> readAnswer(HttpPeer& peer, bool wantBody, size_t bodyLimit) {
  BodyParser<false> p;
  p.header_limit(kHelperAnswerHeadLimit);
  if (wantBody) p.body_limit(bodyLimit);
  auto hec = co_await readHead(peer, p);
  if (hec) co_return std::unexpected(hec);
  HttpAnswer ans{p.get().result_int(), {}};
  while (wantBody && !p.is_done()) {
    const size_t have = ans.body.size();
    ans.body.resize(have + 4096);
    auto [ec, n] = co_await readBody(peer, p, ans.body.data() + have, 4096);
    ans.body.resize(have + n);
    if (ec) co_return std::unexpected(ec);
  }
  co_return ans;
}

// One exchange on c, whose deadline bounds the whole of it.
Task<ExchangeResult> exchangeOn(ConnPtr c, tcp::endpoint ep, std::string request, bool wantBody, size_t bodyLimit) {
  const std::string hostPort = ep.address().to_string() + ":" + std::to_string(ep.port());
  // A passed deadline reads as the time-out it is, whichever step it stopped.
  auto failed = [&](const char* what, error_code ec) -> ExchangeResult {
    if (c->expired()) ec = beast::error::timeout;
    return std::unexpected(std::string(what) + " " + hostPort + ": " + ec.message());
  };
  auto [cec] = co_await c->socket().async_connect(ep, asTuple);
  if (cec) co_return failed("dial tcp", cec);
  auto w = co_await c->writeAll(asio::buffer(request));
  if (w.ec) co_return failed("write", w.ec);
  HttpPeer peer(c);
  peer.keepsHead = false;
  auto ans = co_await readAnswer(peer, wantBody, bodyLimit);
  if (!ans) co_return failed("read", ans.error());
  co_return std::move(*ans);
}

}  // namespace

ExchangeResult httpExchange(int64_t port, const std::string& method, const std::string& path,
                            const HeaderList& headers, const std::optional<std::string>& jsonBody,
                            std::chrono::milliseconds timeout, bool readBody, size_t bodyLimit) {
  if (port <= 0 || port > 65535) return std::unexpected("no such port: " + std::to_string(port));
  asio::io_context ioc;
  ExchangeResult result = std::unexpected(std::string("no answer"));
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  auto c = std::make_shared<Conn>(tcp::socket(ioc));
  c->setDeadline(timeout);  // one deadline for the whole exchange
  std::string request = requestBytes(method, path, "127.0.0.1:" + std::to_string(port), headers, jsonBody);
  asio::co_spawn(ioc, exchangeOn(c, ep, std::move(request), readBody, bodyLimit),
                 [&](std::exception_ptr e, ExchangeResult r) {
                   if (!e) result = std::move(r);
                   // Its deadline goes with it: the loop then has nothing left to wait for.
                   c->close();
                 });
  ioc.run();
  return result;
}

namespace {

constexpr const char* kTokenHeader = "X-QV-Token";
// A proof answer is one short JSON object; anything longer is no helper's.
constexpr size_t kProofAnswerLimit = 4096;

std::string helperProgram() {
  if (!clientLimits().helperProgram.empty()) return clientLimits().helperProgram;
  std::string self = selfPath();
  return self.substr(self.rfind('/') + 1);
}

// Whether the helper on st's control port holds st's token, asked without sending it.
bool proves(const State& st) {
  const std::string challenge = randHex(kChallengeBytes);
  auto ans = httpExchange(st.controlPort, "GET", "/api/prove", {{kChallengeHeader, challenge}}, std::nullopt,
                          clientLimits().alive, true, kProofAnswerLimit);
  if (!ans || ans->status != 200) return false;
  auto v = parseFirstJson(ans->body);
  if (!v || !v->is_object()) return false;
  auto it = v->find("proof");
  if (it == v->end() || !it->is_string()) return false;
  return constEq(it->get_ref<const std::string&>(), aliveProof(st.token, challenge));
}

// What the state file says and what stands behind it.
struct Probe {
  std::optional<State> st;
  ProcessLook process = ProcessLook::gone;
  bool proven = false;
};

Probe probe() {
  Probe p;
  auto st = readState();
  if (!st) return p;
  p.st = std::move(*st);
  // A dead helper's port may be anyone's by now: its process tells, where the system says so.
  p.process = lookAtProcess(p.st->pid, helperProgram());
  if (p.process != ProcessLook::thisProgram && p.process != ProcessLook::unknownProgram) return p;
  p.proven = proves(*p.st);
  return p;
}

}  // namespace

std::optional<ProvenState> aliveState() {
  Probe p = probe();
  if (!p.proven) return std::nullopt;
  return ProvenState(std::move(*p.st));
}

std::expected<Json, std::string> controlCall(const ProvenState& proven, const std::string& method,
                                             const std::string& path, const std::optional<Json>& body) {
  const State& st = proven.state();
  std::optional<std::string> text;
  if (body) text = jsonCompact(*body);
  auto ans = httpExchange(st.controlPort, method, path, {{kTokenHeader, st.token}}, text, clientLimits().call, true,
                          clientLimits().answerLimit);
  if (!ans) return std::unexpected(ans.error());
  auto v = parseFirstJson(ans->body);
  if (!v || !(v->is_object() || v->is_null())) return std::unexpected(std::string("invalid JSON answer"));
  if (v->is_null()) return Json::object();
  return *v;
}

namespace {

// A process the helper lock names may be signalled when it is this user's and, as far as the
// system tells, runs this program.
bool mayStop(pid_t pid, const std::string& program) {
  if (pid <= 1 || pid == ::getpid()) return false;
  const ProcessLook look = lookAtProcess(pid, program);
  return look == ProcessLook::thisProgram || look == ProcessLook::unknownProgram;
}

bool holdsLock(pid_t pid) {
  auto holder = helperLockHolder();
  return holder && holder->pid == pid;
}

// What the state file does not name: a helper still starting, one whose file went missing, and
// one that was waiting for the lock of the helper just stopped and has it now. True when one was.
bool stopLockHolders() {
  auto& lim = clientLimits();
  const std::string program = helperProgram();
  bool told = false;
  pid_t last = 0;
  for (int round = 0; round < 3; ++round) {
    auto holder = helperLockHolder();
    if (!holder || holder->pid == last || !mayStop(holder->pid, program)) break;
    last = holder->pid;
    if (::kill(last, SIGTERM) != 0) break;
    told = true;
    for (int i = 0; i < lim.quitChecks && holdsLock(last); ++i) std::this_thread::sleep_for(lim.quitPause);
  }
  return told;
}

}  // namespace

bool quitRunning() {
  Probe p = probe();
  auto& lim = clientLimits();
  if (p.proven) {
    const auto pid = static_cast<pid_t>(p.st->pid);
    (void)controlCall(ProvenState(*p.st), "POST", "/api/quit", Json::object());
    // Gone once it no longer answers and has let go of the lock, its last step.
    for (int i = 0; i < lim.quitChecks; ++i) {
      if (!aliveState() && !holdsLock(pid)) break;
      std::this_thread::sleep_for(lim.quitPause);
    }
    stopLockHolders();
    return true;
  }
  // A helper older than the proof answers it with a refusal, and cannot be told by its answers
  // from a stranger on its port; its process can, and it shuts down in order on SIGTERM. The
  // token goes nowhere.
  if (!p.st || p.process != ProcessLook::thisProgram || p.st->pid == ::getpid()) return stopLockHolders();
  const auto pid = static_cast<pid_t>(p.st->pid);
  if (::kill(pid, SIGTERM) != 0) return stopLockHolders();
  const std::string program = helperProgram();
  for (int i = 0; i < lim.quitChecks; ++i) {
    if (lookAtProcess(pid, program) != ProcessLook::thisProgram) break;
    std::this_thread::sleep_for(lim.quitPause);
  }
  stopLockHolders();
  return true;
}

std::expected<pid_t, std::string> spawnHelper() { return spawnDetached(selfPath(), {"--background"}); }

namespace {
// A child that is not wanted any more goes as a helper does, on SIGTERM; one that does not
// within the quit wait is killed. Either way it is reaped.
void stopChild(pid_t child) {
  auto& lim = clientLimits();
  if (::kill(child, SIGTERM) == 0)
    for (int i = 0; i < lim.quitChecks; ++i) {
      if (childEnded(child, "")) return;
      std::this_thread::sleep_for(lim.quitPause);
    }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
}  // namespace

std::expected<ProvenState, std::string> awaitHelper(pid_t child, bool stopSilent) {
  auto& lim = clientLimits();
  const auto deadline = std::chrono::steady_clock::now() + lim.startWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(lim.startPause);
    if (auto end = childEnded(child, "the helper")) {
      // It stepped back for a helper that answers, or it failed.
      if (auto st = aliveState()) return std::move(*st);
      if (!*end) return std::unexpected(end->error());
      return std::unexpected(std::string("the helper ended, and no helper answers"));
    }
    if (auto st = aliveState(); st && st->state().pid == child) {
      reapLater(child);
      return std::move(*st);
    }
  }
  if (stopSilent) stopChild(child);
  else reapLater(child);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lim.startWait).count();
  const std::string waited = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
  return std::unexpected("the helper did not answer within " + waited);
}

std::expected<ProvenState, std::string> ensureHelper() {
  if (auto st = aliveState()) return std::move(*st);
  auto child = spawnHelper();
  if (!child) return std::unexpected(child.error());
  auto st = awaitHelper(*child, false);
  if (!st) return std::unexpected(std::string("helper did not start"));
  return st;
}

namespace {
constexpr const char* kOpenStatusFile = "open-status.html";
}  // namespace

void removeOpenStatusFile() {
  auto dir = openConfigFolder(false);
  if (dir) ::unlinkat(dir->fd(), kOpenStatusFile, 0);
}

std::string redirectPage(const std::string& url) {
  const std::string attr = htmlEsc(url);
  // In the script the address is a JSON string, whose escapes of < > & keep it inside.
  const std::string literal = jsonCompact(Json(url));
  return "<!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; script-src 'unsafe-inline'\">\n"
         "<meta name=\"referrer\" content=\"no-referrer\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + attr + "\">\n"
         "<title>" + std::string(kAppName) + "</title>\n"
         "</head>\n"
         "<body>\n"
         "<p><a href=\"" + attr + "\">" + std::string(kAppName) + "</a></p>\n"
         "<script>location.replace(" + literal + ");</script>\n"
         "</body>\n"
         "</html>\n";
}

std::string fileURL(const std::string& absolutePath) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : absolutePath) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::expected<std::string, std::string> writeOpenStatusFile(const State& s) {
  // Written through the checked folder: a folder or a link that another account controls gets
  // nothing, and without the file nothing is opened, so the address never goes on a command line.
  auto dir = openConfigFolder(true);
  if (!dir) return std::unexpected(dir.error());
  std::string path = dir->pathOf(kOpenStatusFile);
  if (path.empty() || path[0] != '/') {
    // A relative folder (QVVH_CONFIG_DIR may be one) is the working folder's.
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return std::unexpected(sysErr("getcwd", "", errno));
    path = cleanPath(std::string(cwd) + "/" + path);
  }
  if (auto r = replaceFileAt(dir->fd(), dir->path(), kOpenStatusFile, redirectPage(statusPageURL(s)), 0600); !r)
    return std::unexpected(r.error());
  return path;
}

std::string pageNotOpened(const std::string& why, const std::string& file) {
  std::string line = "cannot open the status page: " + why;
  if (!file.empty()) line += "; open " + file + " in a browser";
  return line;
}

Status openStatusPage(const State& s, std::chrono::milliseconds wait) {
  auto file = writeOpenStatusFile(s);
  if (!file) return std::unexpected(pageNotOpened(file.error(), ""));
  if (auto r = openURL(fileURL(*file), wait); !r) return std::unexpected(pageNotOpened(r.error(), *file));
  return {};
}

}  // namespace vh
