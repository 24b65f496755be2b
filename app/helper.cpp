#include "app/helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "instance/client.hpp"
#include "instance/configfolder.hpp"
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

// The log may be unusable (the failure may be its very folder's), so the line goes to standard
// error as well.
[[noreturn]] void fail(const std::string& line) {
  logLine(line);
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Status setupLog() {
  auto dir = openConfigFolder(true);
  if (!dir) return std::unexpected(dir.error());
  useLogFile(openOwnLog(*dir, "helper.log", kLogRotateAbove));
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
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    if (auto other = aliveState()) {
      proxy->close();
      if (openPage) openStatusPage(*other);
      return nullptr;
    }
  }
  return proxy;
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

// Serves the proxy and the control port until a quit request or a signal; then closes both and
// removes the instance file if it is still this run's.
void serveUntilStopped(asio::io_context& ioc, std::shared_ptr<Proxy> proxy, std::shared_ptr<tcp::acceptor> ln,
                       std::shared_ptr<const State> st, bool openPage) {
  bool stopping = false;
  std::shared_ptr<ControlServer> server;
  asio::signal_set signals(ioc);
  // On another network the standbys' path may be gone, and what the old one taught is stale.
  auto watch = NetworkWatch::start(ioc.get_executor(), [w = std::weak_ptr<Proxy>(proxy)] {
    if (auto px = w.lock()) px->connector().networkChanged();
  });
  auto shutdown = [&] {
    if (stopping) return;
    stopping = true;
    if (watch) watch->stop();
    proxy->close();
    server->close();
    if (auto cur = readState(); cur && cur->pid == st->pid) {
      (void)removeState();
      removeOpenStatusFile();
    }
    flushThrottledLines();
    logLine("stopped");
    ioc.stop();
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

  asio::steady_timer pageTimer(ioc);
  if (openPage) {
    pageTimer.expires_after(std::chrono::milliseconds(300));
    pageTimer.async_wait([&](error_code ec) {
      if (!ec) openStatusPage(*st);
    });
  }

  ioc.run();
}

}  // namespace

int runHelper(bool openPage) {
  if (auto other = aliveState()) {
    if (openPage) openStatusPage(*other);
    return 0;
  }
  // A folder another account controls is not used at all, not even for the log: the reason goes
  // to standard error alone.
  if (auto r = setupLog(); !r) fail(r.error());

  asio::io_context ioc;
  auto proxy = listenProxy(ioc, openPage);
  if (!proxy) return 0;

  auto key = loadOrCreateLocalKey();
  if (!key) fail("cannot create local access key: " + key.error());
  proxy->setLocalKey(kLocalUser, *key);

  auto ln = listenControl(ioc);
  auto st = newState(*proxy, *ln);
  if (auto r = writeState(*st); !r) fail("cannot write state: " + r.error());

  serveUntilStopped(ioc, proxy, ln, st, openPage);
  return 0;
}

}  // namespace vh
