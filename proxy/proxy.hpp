#pragma once
// The local proxy on 127.0.0.1. Every browser connection is admitted here and taken through its
// steps in order: the front end's handshake (SOCKS5 or HTTP, by the first byte) says what the
// browser asked for, the proxy dials it through the upstream, the front end answers, and the
// relay joins the two. Beside the steps: the local login, the upstream slot, the statistics and
// the connections being served. Like the rest of the helper it lives on the one loop thread:
// tests that drive it from elsewhere post to the loop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/jsontext.hpp"
#include "common/secret.hpp"
#include "proxy/conngroup.hpp"
#include "proxy/failurelog.hpp"
#include "http/keyless.hpp"
#include "stream/relay.hpp"
#include "upstream/connector.hpp"
#include "upstream/upstream.hpp"

namespace vh {

struct FrontLogin;
struct HttpNeeds;

// What the proxy has done so far, as the status shows it.
struct Stats {
  int64_t active = 0;
  int64_t total = 0;
  int64_t failed = 0;
  int64_t bytesUp = 0;
  int64_t bytesDown = 0;
  int64_t lastOK = 0;
  int64_t lastErrAt = 0;
  std::string lastErrCode;
  std::string lastErrMsg;
  int64_t authDenied = 0;
  OrderedJson toJson() const;  // keys in declared order
};

// What the user's check of the upstream found.
struct UpstreamCheck {
  std::optional<Upstream> upstream;   // the one checked; none when none was set
  std::optional<UpstreamError> error;  // none: every step the kind has before a destination passed
  std::chrono::milliseconds took{0};   // until it passed or failed
};

// The front end a new connection speaks to, by its first byte.
enum class FrontEnd { socks, http };
// Waits for a new connection's first bytes, without holding a buffer before they come, and reads
// them ahead: the front end they name, or none when the connection ended or failed first.
Task<std::optional<FrontEnd>> peekFrontEnd(Conn& c);

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // Listens on 127.0.0.1:preferredPort, else on a port the system chooses.
  static std::expected<std::shared_ptr<Proxy>, std::string> listen(asio::any_io_executor ex, int preferredPort);
  Proxy(tcp::acceptor ln, int port);  // use listen

  const int port;

  Task<void> serve();
  // The steps of one admitted connection, from the peek to the end of its relay, under the
  // handshake limit until the relay starts. The caller closes c.
  Task<void> serveAdmitted(ConnPtr c);
  // Stops listening and dialling; the connections being served go on.
  void close();
  // Closes, then ends every connection being served, as one group, and returns once all of them
  // have ended, or grace has passed.
  Task<void> stop(std::chrono::steady_clock::duration grace);

  void setLocalKey(const std::string& user, const std::string& pass);
  const LocalLogin& login() const { return login_; }
  // A refused local login: counted, and logged within the log's bound.
  void denied();

  std::optional<Upstream> upstream() const { return up_; }
  // A change ends the connections being served: they must not go on under the new settings.
  bool setUpstream(std::optional<vh::Upstream> u);
  Stats stats() const;
  // The outcome of a connection attempt. A failure is counted, kept as the last problem unless it
  // is the destination's, and logged within the log's bound.
  void noteSuccess();
  void noteFailure(const UpstreamError& e);
  // The one path to the upstream; tests set its limits and resolver.
  Connector& connector() { return *connector_; }
  // Refuses a destination that is no host name, or whose port is outside 1-65535, without any
  // network activity, and returns by until whatever the connector does; a connection that
  // arrives later is closed.
  Task<UpResult<ConnPtr>> dial(Deadline until, std::string host, int64_t port);
  // The user's check of the current upstream (Connector::check), by until; its result is noted
  // as a dial's is, unless the upstream changed meanwhile.
  Task<UpstreamCheck> check(Deadline until);
  // Relays between a browser and its tunnel both ways until both end (relayBoth, with
  // drainLimit); closes both connections.
  Task<void> relay(ConnPtr browser, ConnPtr tunnel);
  // The byte counters of the statistics, which the relays and the plain exchanges add to.
  RelayCounts& traffic() { return traffic_; }

  // Time limits, set before serve (tests shorten them). handshakeLimit bounds everything a new
  // client does before its relay starts; drainLimit is how long the second direction of a relay
  // may go on after the first has ended.
  std::chrono::steady_clock::duration handshakeLimit = std::chrono::seconds(30);
  std::chrono::steady_clock::duration drainLimit = std::chrono::seconds(30);
  // HTTP front end: how long one plain exchange may take, and how long a kept browser
  // connection may sit idle before its next request.
  std::chrono::steady_clock::duration httpExchangeLimit = std::chrono::seconds(600);
  std::chrono::steady_clock::duration httpIdleLimit = std::chrono::seconds(90);
  // How long a front end waits for dial, and the UDP relay for the upstream's handshake.
  std::chrono::steady_clock::duration dialLimit = std::chrono::seconds(25);
  std::chrono::steady_clock::duration udpHandshakeLimit = std::chrono::seconds(20);
  // How the relays copy, set before serve (tests and benchmarks pick the path and the pipes).
  RelayOptions relayOptions;
  // What HTTP connections may hold before a request of theirs carried the login: each its first
  // heads within the head limit, all of them together within the total.
  KeylessBudget keyless;

 private:
  // One accepted connection: admitted, served, closed.
  Task<void> handle(tcp::socket s);
  Task<void> serveSocks(const ConnPtr& c, Deadline until);
  Task<void> associate(const ConnPtr& c, const SocksAddr& named, Deadline until);
  Task<void> serveHttp(const ConnPtr& c);
  FrontLogin frontLogin();
  HttpNeeds httpNeeds();

  tcp::acceptor ln_;
  ConnGroup served_;
  std::optional<Upstream> up_;
  // What the statistics count as it happens; the connections being served and the bytes are
  // read when they are asked for.
  Stats outcomes_;
  RelayCounts traffic_;
  LocalLogin login_;
  FailureLog failureLog_;
  std::shared_ptr<Connector> connector_ = std::make_shared<Connector>();
};

// Raises the soft limit on open descriptors to the hard limit (a busy browser opens many
// connections at once). Returns the soft limit now in force, or 0 when it cannot be read.
uint64_t raiseOpenFileLimit();

}  // namespace vh
