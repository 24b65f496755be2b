#pragma once
// proxy/: the local proxy on 127.0.0.1. Here and in proxy.cpp: the listener, admission and local
// login, the connections being served, the upstream slot, the single path to the upstream (dial),
// the relay of a connection (pipe) and the statistics. Beside it: socks.cpp and udp.cpp, the
// SOCKS5 front end; the HTTP front end in httphost.cpp (the proxy as a session sees it),
// httpsession.hpp (one browser connection), httpmessage.hpp (one message moved through Beast),
// httpframing.hpp (how a body is delimited), http.hpp (the login header, targets, error
// pages) and keyless.hpp (what connections hold before they logged in); failurelog.hpp, the
// bounded log lines of failed attempts and refused logins; relay.hpp, moving bytes
// between the two ends through splice.hpp with its pipepool.hpp, or bufferpool.hpp. Like the rest
// of the helper it all lives on the one loop thread: tests that drive it from elsewhere post to
// the loop.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "common/jsontext.hpp"
#include "common/secret.hpp"
#include "proxy/failurelog.hpp"
#include "http/keyless.hpp"
#include "stream/relay.hpp"
#include "upstream/connector.hpp"
#include "upstream/upstream.hpp"

namespace vh {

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

// What the user's check of the upstream found (check.cpp).
struct UpstreamCheck {
  std::optional<Upstream> upstream;   // the one checked; none when none was set
  std::optional<UpstreamError> error;  // none: every step the kind has before a destination passed
  std::chrono::milliseconds took{0};   // until it passed or failed
};

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // proxy.cpp: listening and admission, the local login, the upstream slot, dial, the statistics.

  // Listens on 127.0.0.1:preferredPort, else on a port the system chooses.
  static std::expected<std::shared_ptr<Proxy>, std::string> listen(asio::any_io_executor ex,
                                                                       int preferredPort);
  Proxy(tcp::acceptor ln, int port);  // use listen

  const int port;

  Task<void> serve();
  void close();
  void setLocalKey(const std::string& user, const std::string& pass);
  const LocalLogin& login() const { return login_; }
  const std::string& authUser() const { return login_.user; }
  const std::string& authPass() const { return login_.pass; }

  bool keyOK(std::string_view user, std::string_view pass) const { return login_.admits(user, pass); }
  // A refused local login: counted, and logged within the log's bound.
  void denied();

  std::optional<Upstream> upstream() const { return up_; }
  bool setUpstream(std::optional<vh::Upstream> u);
  Stats stats() const;
  // The outcome of a connection attempt (null: success); a failure is counted, kept as the last
  // problem unless it is the destination's, and logged within the log's bound.
  void noteResult(const UpstreamError* err);
  // The one path to the upstream; tests set its limits and resolver.
  Connector& connector() { return *connector_; }
  // Refuses a destination that is no host name, or whose port is outside 1-65535, without any
  // network activity, and returns by until whatever the connector does; a connection that
  // arrives later is closed.
  Task<UpResult<ConnPtr>> dial(Deadline until, std::string host, int64_t port);
  // check.cpp: the user's check of the current upstream (Connector::check), by until; its result
  // is noted as a dial's is, unless the upstream changed meanwhile.
  Task<UpstreamCheck> check(Deadline until);
  // Relays both directions until both end (relayBoth, with drainLimit); closes both connections.
  Task<void> pipe(ConnPtr client, ConnPtr upstream);
  // The byte counters of the statistics, which the relays and the HTTP front end add to.
  RelayCounts& traffic() { return traffic_; }

 private:
  void closeAll();
  Task<void> handle(tcp::socket s);
  Task<void> frontEnd(const ConnPtr& c);

 public:
  // socks.cpp: the SOCKS5 front end.

  // Like serveHTTP, takes an admitted connection whose read-ahead holds at least the first byte,
  // and closes it on every way out. until is the end of the client's handshake deadline.
  Task<void> serveSocks(ConnPtr c, Deadline until);

 private:
  // The SOCKS5 greeting and, when chosen, the login. True when the client may go on.
  Task<bool> socksLogin(Conn& c);
  Task<void> socksConnect(ConnPtr c, SocksAddr dst, Deadline until);

 public:
  // udp.cpp: the SOCKS5 UDP relay.

  // UDP ASSOCIATE after the request was read (named: the address in it, where the client will
  // send from): writes its one reply, then relays datagrams until either control connection ends.
  Task<void> udpAssociate(ConnPtr c, Deadline until, const SocksAddr& named);

 private:
  // The UDP ASSOCIATE request on the upstream's control connection; a failure is noted.
  Task<UpResult<SocksAddr>> udpHandshake(const Upstream& up, Conn& ctl, Deadline until);

 public:
  // httphost.cpp: the HTTP front end, whose sessions (httpsession.hpp) see the proxy only as
  // their HttpSessionHost.

  // One session on c, taken and closed as serveSocks does.
  Task<void> serveHTTP(ConnPtr c);

  // Settings for all of the above.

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
  // Tests only: when set, takes the place of serveSocks/serveHTTP (socks tells which was chosen).
  std::function<Task<void>(ConnPtr, bool socks)> frontEndSeam;

 private:
  // The state all of the above share.
  std::optional<Upstream> up_;
  Stats stats_;  // bytesUp and bytesDown are kept in traffic_
  RelayCounts traffic_;
  tcp::acceptor ln_;
  bool shutdown_ = false;
  std::unordered_set<ConnPtr> conns_;
  LocalLogin login_;
  FailureLog failureLog_;
  std::shared_ptr<Connector> connector_ = std::make_shared<Connector>();
};

// socks.cpp: SOCKS5 replies, which udp.cpp writes too.

// The SOCKS5 reply code for a failed connection attempt (null: not a connector error).
uint8_t socksCodeFor(const UpstreamError* err);
// Writes a SOCKS5 reply with the bound address ip:port (0.0.0.0:0 unless given). True when it
// was written.
Task<bool> writeSocksReply(Conn& c, uint8_t rep, asio::ip::address_v4 ip = {}, uint16_t port = 0);

// proxy.cpp: the loopback test of admission (udp.cpp holds senders to it) and the descriptor
// limit.

// 127.0.0.0/8, ::1, or an IPv4 loopback address in IPv6 form.
bool isLoopbackAddr(const asio::ip::address& a);
bool isLoopbackConn(const Conn& c);

// Raises the soft limit on open descriptors to the hard limit (a busy browser opens many
// connections at once). Returns the soft limit now in force, or 0 when it cannot be read.
uint64_t raiseOpenFileLimit();

}  // namespace vh
