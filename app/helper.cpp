#include "app/helper.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <variant>

#include "instance/client.hpp"
#include "instance/configfolder.hpp"
#include "instance/helperlock.hpp"
#include "instance/localkey.hpp"
#include "instance/netwatch.hpp"
#include "instance/platform.hpp"
#include "instance/state.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/secret.hpp"
#include "common/version.hpp"
#include "control/control.hpp"
#include "control/server.hpp"
#include "proxy/proxy.hpp"

namespace vh {
namespace {

constexpr int kPreferredPort = 17890;
constexpr off_t kLogRotateAbove = 1048576;
constexpr const char* kLocalUser = "qvvantry";
constexpr std::chrono::milliseconds kOpenerPoll{50};

// The log may be unusable (the failure may be its very folder's), so the line goes to standard
// error as well.
[[noreturn]] void fail(const std::string& line) {
  logLine(line);
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

// SIGINT and SIGTERM wait, blocked, from the start until the loop takes them over: one that
// comes while the helper starts ends it in order at the next step, with nothing left behind.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool stopAsked() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

// Another process's opening of a page, before this one steps back: the person who started this
// one learns on standard error when it failed (nothing is logged for a helper that does not serve).
void showPage(const State& st) {
  if (auto r = openStatusPage(st, kOpenerWait); !r) {
    std::fputs((r.error() + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status setupLog() {
  auto dir = openConfigFolder(true);
  if (!dir) return std::unexpected(dir.error());
  useLogFile(openOwnLog(*dir, kLogFile, kLogRotateAbove));
  return {};
}

namespace {

// The local proxy on the preferred port if it is free; null when the port's holder turns out to
// be another helper, which then serves instead (its page opened if asked).
std::shared_ptr<Proxy> listenProxy(asio::io_context& ioc, bool openPage) {
  auto px = Proxy::listen(ioc.get_executor(), kPreferredPort);
  if (!px) fail("cannot listen: " + px.error());
  auto proxy = *px;
  if (proxy->port != kPreferredPort) {
    // Another program holds the preferred port; it may be a helper starting at this moment.
    for (int i = 0; i < 14 && !stopAsked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stopAsked()) return proxy;
    if (auto other = aliveState()) {
      proxy->close();
      if (openPage) showPage(*other);
      return nullptr;
    }
  }
  return proxy;
}

// The helper lock, once no other helper holds it; or the status to end with at once. A helper that
// holds it and answers serves instead of this one (its page opened when asked); one that holds it
// and does not answer yet is starting or stopping, and is waited for within the start wait.
std::variant<HelperLock, int> takeLock(bool openPage) {
  auto dir = openConfigFolder(true);
  if (!dir) fail(dir.error());
  const auto deadline = std::chrono::steady_clock::now() + clientLimits().startWait;
  for (;;) {
    auto r = tryHelperLock(*dir);
    if (!r) fail("cannot take the helper lock: " + r.error());
    if (auto* lock = std::get_if<HelperLock>(&*r)) return std::move(*lock);
    const pid_t holder = std::get<LockHolder>(*r).pid;
    if (auto other = aliveState()) {
      if (openPage) showPage(*other);
      return 0;
    }
    if (stopAsked()) {
      logLine("stopped");
      return 0;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      fail("another helper (process " + std::to_string(holder) + ") holds the helper lock and does not answer");
    std::this_thread::sleep_for(clientLimits().startPause);
  }
}

// The control port: loopback, any free port.
std::shared_ptr<tcp::acceptor> listenControl(asio::io_context& ioc) {
  auto ln = std::make_shared<tcp::acceptor>(ioc);
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  ln->open(ep.protocol(), ec);
  if (!ec) ln->bind(ep, ec);
  if (!ec) ln->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail("cannot listen (control): " + ec.message());
  return ln;
}

// This run as the instance file records it, with fresh secrets.
std::shared_ptr<State> newState(const Proxy& proxy, const tcp::acceptor& ln) {
  auto st = std::make_shared<State>();
  st->version = kVersion;
  st->pid = ::getpid();
  st->proxyPort = proxy.port;
  st->controlPort = ln.local_endpoint().port();
  st->token = randHex(32);
  st->uiKey = randHex(16);
  st->startedAt = nowMillis();
  return st;
}

// The status page 300 ms after start, its opener watched from the loop: when it cannot be started
// or fails, the log (and standard error, where a person may read it) says so, with the file that
// opens the page. An opener still running after the wait is left to end by itself.
Task<void> openOwnPage(std::shared_ptr<const State> st) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(300));
  auto [ec] = co_await timer.async_wait(asTuple);
  if (ec) co_return;
  std::string failure;
  auto file = writeOpenStatusFile(*st);
  std::expected<Opener, std::string> opener = std::unexpected(std::string());
  if (!file) failure = pageNotOpened(file.error(), "");
  if (file) opener = startOpener(fileURL(*file));
  if (file && !opener) failure = pageNotOpened(opener.error(), *file);
  for (auto waited = std::chrono::milliseconds(0); opener && waited < kOpenerWait; waited += kOpenerPoll) {
    timer.expires_after(kOpenerPoll);
    auto [wec] = co_await timer.async_wait(asTuple);
    if (wec) co_return;
    auto end = childEnded(opener->pid, opener->name);
    if (!end) continue;
    if (!*end) failure = pageNotOpened(end->error(), *file);
    opener = std::unexpected(std::string());
  }
  if (opener) reapLater(opener->pid);
  if (failure.empty()) co_return;
  logLine(failure);
  std::fputs((failure + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// How long the connections being served may take to end once they were closed, and how long
// the loop may go on with what is left after that (a page opener still watched, say) before it
// is stopped.
constexpr std::chrono::milliseconds kConnectionsEndWithin{1000};
constexpr std::chrono::milliseconds kLoopEndsWithin{500};

// Serves the proxy and the control port until a quit request or a signal; then closes both, ends
// the connections being served and waits for them, removes the instance file if it is still this
// run's, and lets the loop finish what is left.
void serveUntilStopped(asio::io_context& ioc, std::shared_ptr<Proxy> proxy, std::shared_ptr<tcp::acceptor> ln,
                       std::shared_ptr<const State> st, HelperLock lock, bool openPage) {
  bool stopping = false;
  bool stopped = false;
  std::shared_ptr<ControlServer> server;
  asio::signal_set signals(ioc);
  // On another network the standbys' path may be gone, and what the old one taught is stale.
  auto watch = NetworkWatch::start(ioc.get_executor(), [w = std::weak_ptr<Proxy>(proxy)] {
    if (auto px = w.lock()) px->connector().networkChanged();
  });
  auto finish = [&]() -> Task<void> {
    co_await proxy->stop(kConnectionsEndWithin);
    flushThrottledLines();
    logLine("stopped");
    // The last step: whoever waits for this helper to go may go on now.
    lock = HelperLock(-1);
    stopped = true;
  };
  auto shutdown = [&] {
    if (stopping) return;
    stopping = true;
    if (watch) watch->stop();
    error_code ignored;
    signals.cancel(ignored);
    proxy->close();
    server->close();
    if (auto cur = readState(); cur && cur->pid == st->pid) {
      (void)removeState();
      removeOpenStatusFile();
    }
    asio::co_spawn(ioc, finish(), asio::detached);
  };

  auto ctl = std::make_shared<Control>(st, proxy, [&] { asio::post(ioc, shutdown); });
  server = ControlServer::make(ctl);

  asio::co_spawn(ioc, server->serve(*ln), asio::detached);
  asio::co_spawn(ioc, proxy->serve(), asio::detached);
  logLine(std::string(kAppName) + " v" + kVersion + " started (local proxy on 127.0.0.1:" +
          std::to_string(proxy->port) + ")");

  signals.add(SIGINT);
  signals.add(SIGTERM);
  signals.async_wait([&](error_code ec, int) {
    if (!ec) shutdown();
  });
  // A signal held back during start-up arrives now, and the wait above takes it.
  const sigset_t held = stopSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);

  if (openPage) asio::co_spawn(ioc, openOwnPage(st), asio::detached);

  while (!stopped && ioc.run_one() > 0) {
  }
  // Whatever still holds the loop this long after everything was closed is not waited for.
  ioc.run_for(kLoopEndsWithin);
  ioc.stop();
}

}  // namespace

int runHelper(bool openPage) {
  const sigset_t stops = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  if (auto other = aliveState()) {
    if (openPage) showPage(*other);
    return 0;
  }
  // A folder another account controls is not used at all, not even for the log: the reason goes
  // to standard error alone.
  if (auto r = setupLog(); !r) fail(r.error());

  // Held from before the helper listens until it ends, so that others find it while it starts.
  auto taken = takeLock(openPage);
  if (auto* status = std::get_if<int>(&taken)) return *status;
  HelperLock lock = std::move(std::get<HelperLock>(taken));

  asio::io_context ioc;
  auto proxy = listenProxy(ioc, openPage);
  if (!proxy) return 0;

  auto key = loadOrCreateLocalKey();
  if (!key) fail("cannot create local access key: " + key.error());
  proxy->setLocalKey(kLocalUser, *key);

  auto ln = listenControl(ioc);
  auto st = newState(*proxy, *ln);
  // Told to stop before anyone could find it by its state file: it goes without one.
  if (stopAsked()) {
    logLine("stopped");
    return 0;
  }
  if (auto r = writeState(*st); !r) fail("cannot write state: " + r.error());

  serveUntilStopped(ioc, proxy, ln, st, std::move(lock), openPage);
  return 0;
}

}  // namespace vh
