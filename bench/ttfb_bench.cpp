// Time to first byte of a new tunnel with the upstream one round trip away, and the connections
// the upstream and the site see per tunnel, with standby upstream connections on and off
// (QVVH_NO_STANDBY=1) measured in the same run, rounds interleaved.
//
// Layout: this program and the helper programs here; behind the delay line (198.18.19.1 here,
// 198.18.19.2 in a namespace of this run, --delay-ms each way) the upstreams (dante with and
// without a login, tinyproxy, stunnel in front of tinyproxy), a counting relay in front of each
// upstream and the site, all beside each other. Relays and site are one loop thread of this
// program whose sockets live in the namespace. Every row has a helper program, relay and site
// port of its own, so nothing one row does is counted for another.
//
// Time to first byte: from the browser's connect to the helper (SOCKS5 with the local login, or
// a plain GET to its HTTP front end) to the site's first answer byte, in ms and in round trips
// of the delay line (TCP connects straight to the site, measured every round). Two cases:
//   ready: a tunnel opened --ready-ms before (standbys, if any, are up);
//   idle:  the first tunnel after --idle-seconds with no tunnel at all.
// Every helper opens one tunnel before the first round, so that what it learns about its
// upstream (pipelining) is known when the rounds start.
//
// Connections per tunnel: the relay counts every connection the helper opens to the upstream
// and whether the helper sent a request on it: for SOCKS5 a byte beyond the greeting and the
// login, for http any byte; for https it sits behind stunnel (which connects on to tinyproxy
// once the TLS handshake is done), so any byte there too. A connection that ended without a
// request after 5 s or more is a standby left to expire; a sooner one a handshake that was
// cancelled (the race's loser) or a standby closed early. The site counts its connections,
// those that asked for nothing, and tunnels asked for twice.
// Burst rows: a helper that has had no tunnel since it was given its upstream opens --burst
// tunnels at once; everything is counted --settle-seconds after the last tunnel ended.
//
// Usage: ttfb_bench [--rounds R] [--idle-seconds S] [--ready-ms M] [--delay-ms D] [--burst N]
//        [--burst-seconds S] [--settle-seconds S] [--delayline PATH] [--path-failures]
//        (default: 3 rounds, 60 s idle, 1500 ms, 25 ms, 400 tunnels bounded by 60 s, 10 s;
//        root only: it makes the namespace qvttfb and the devices qvttfbh/qvttfbn). An idle wait
//        of 8 s or less is quicker but not idle for the helper: it counts the browser active for
//        8 s after a tunnel. --path-failures runs the rows of a network that fails in part alone
//        (below, "when the network fails in part"); of the options it takes --rounds, --ready-ms,
//        --delay-ms and --delayline.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.hpp"
#include "helper_process.hpp"
#include "nsloop.hpp"
#include "proxy/http_peers.hpp"

namespace {

using namespace bench;

constexpr const char* kNs = "qvttfb";
constexpr const char* kHostDev = "qvttfbh";  // the delay line's devices, here and in the namespace
constexpr const char* kNsDev = "qvttfbn";
constexpr const char* kHostIp = "198.18.19.1";
constexpr const char* kNsIp = "198.18.19.2";
constexpr int kDanteLoginPort = 1080, kDanteOpenPort = 1081, kTinyproxyPort = 3128;
constexpr int kStunnelPort0 = 4430, kNsRelayPort0 = 20000, kLocalRelayPort0 = 21000, kSitePort0 = 30000;
constexpr rlim_t kFiles = 8192;

// Sleeps; an interrupt ends the program, and with it everything it started.
void sleepFor(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (interrupted()) die("interrupted");
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(100)));
  }
}

struct Settings {
  int rounds = 3, idleSeconds = 60, readyMs = 1500, delayMs = 25;
  int burst = 400, burstSeconds = 60, settleSeconds = 10;
  std::string delayline = delayLineScript();
  bool pathFailures = false;  // the rows of a network that fails in part, alone
};

// ---- in the namespace: relays and the site, served by one loop -------------------------------

// Bytes the helper sends on a new SOCKS5 upstream connection before its request: the greeting
// and, with a login, the login. The first byte past them is a request.
class RequestWatch {
 public:
  RequestWatch(bool socks, bool login) : socks_(socks), login_(login) {}
  // The helper's next bytes; true once a request has begun.
  bool feed(const char* p, size_t n) {
    if (!socks_) return n > 0;
    head_.append(p, std::min(n, kHead - std::min(kHead, head_.size())));
    seen_ += n;
    auto pre = prefix();
    return pre && seen_ > *pre;
  }

 private:
  static constexpr size_t kHead = 1024;
  std::optional<size_t> prefix() const {
    auto at = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(head_[i])); };
    if (head_.size() < 2) return std::nullopt;
    const size_t greet = 2 + at(1);
    if (!login_) return greet;
    if (head_.size() < greet + 2) return std::nullopt;
    const size_t user = at(greet + 1);
    if (head_.size() < greet + 3 + user) return std::nullopt;
    return greet + 3 + user + at(greet + 2 + user);
  }
  bool socks_, login_;
  std::string head_;
  size_t seen_ = 0;
};

// What a relay saw; read on its loop.
// An unused connection that lived this long was a standby left to expire (they live 8 s at
// most); a shorter one was cancelled or closed early.
constexpr auto kExpiredAfter = std::chrono::seconds(5);

struct UpCounts {
  int accepted = 0;
  int used = 0;                      // ended, having carried a request
  int unusedShort = 0, expired = 0;  // ended without one, before and after kExpiredAfter
  int openUsed = 0, openUnused = 0;  // still open
};

// A TCP relay to a backend on the namespace's loopback that counts the connections it carries.
class Relay {
 public:
  Relay(asio::io_context& io, const std::string& ip, int port, int backendPort, bool socks, bool login)
      : acceptor_(io, endpointAt(ip, port)), backend_(endpointAt("127.0.0.1", backendPort)), socks_(socks),
        login_(login) {
    asio::co_spawn(io, acceptEach(acceptor_, [this](tcp::socket c) { return serve(std::move(c)); }), asio::detached);
  }
  UpCounts counts;
  // The helper's ports of the open connections that carried no request yet: its standbys.
  std::set<int> unusedPeers;
  // Connections whose path died: what the helper sends on them goes nowhere.
  std::set<int> deadPeers;

 private:
  awaitable<void> serve(tcp::socket client) {
    const auto born = Clock::now();
    ++counts.accepted;
    ++counts.openUnused;
    error_code pec;
    const int peer = client.remote_endpoint(pec).port();
    unusedPeers.insert(peer);
    bool used = false;
    RequestWatch watch(socks_, login_);
    co_await relayTo(client, backend_, [&](const char* p, size_t n) {
      if (deadPeers.count(peer)) return false;
      if (!used && watch.feed(p, n)) {
        used = true;
        unusedPeers.erase(peer);
        --counts.openUnused;
        ++counts.openUsed;
      }
      return true;
    });
    unusedPeers.erase(peer);
    --(used ? counts.openUsed : counts.openUnused);
    ++(used ? counts.used : Clock::now() - born >= kExpiredAfter ? counts.expired : counts.unusedShort);
  }

  tcp::acceptor acceptor_;
  tcp::endpoint backend_;
  bool socks_, login_;
};

// What a site port saw; read on its loop.
struct SiteCounts {
  int accepted = 0;
  int silent = 0;              // ended without a whole request
  std::map<int, int> asked;    // tunnel number -> connections that asked for it
};

// "GET /t/<n> ..." answered with "tunnel <n>", then the connection closes.
class Site {
 public:
  Site(asio::io_context& io, const std::string& ip, int port) : acceptor_(io, endpointAt(ip, port)) {
    asio::co_spawn(io, acceptEach(acceptor_, [this](tcp::socket c) { return serve(std::move(c)); }), asio::detached);
  }
  SiteCounts counts;

 private:
  static int tunnelOf(const std::string& head) {
    auto at = head.find(" /t/");
    return at == std::string::npos ? -1 : std::atoi(head.c_str() + at + 4);
  }
  awaitable<void> serve(tcp::socket s) {
    ++counts.accepted;
    setNoDelay(s);
    std::string head;
    std::array<char, 4096> buf;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        ++counts.silent;
        co_return;
      }
      head.append(buf.data(), n);
    }
    const int n = tunnelOf(head);
    ++counts.asked[n];
    const std::string body = "tunnel " + std::to_string(n) + "\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(answer), kTuple);
    if (wec) co_return;
    error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
    co_await readToEnd(s);
  }

  tcp::acceptor acceptor_;
};

// ---- the browser's side, here --------------------------------------------------------------

enum class Mode { Socks, Plain, Direct };

struct Target {
  Mode mode = Mode::Socks;
  int port = 0;  // the helper's proxy port, or for Direct the site's
  vh::test::Login local;
  int sitePort = 0;
};

struct Fetch {
  bool ok = false;
  double connectSecs = 0, firstByteSecs = 0;
  std::string failure;
};

std::string siteAuthority(int port) { return std::string(kNsIp) + ":" + std::to_string(port); }

std::string requestFor(const Target& t, int n) {
  const std::string site = siteAuthority(t.sitePort), path = "/t/" + std::to_string(n);
  if (t.mode != Mode::Plain) return "GET " + path + " HTTP/1.1\r\nHost: " + site + "\r\nConnection: close\r\n\r\n";
  return "GET http://" + site + path + " HTTP/1.1\r\nHost: " + site + "\r\nProxy-Authorization: Basic " +
         vh::encodeBase64(t.local.user + ":" + t.local.pass) + "\r\nConnection: close\r\n\r\n";
}

// The site's answer has come whole (it always sends a Content-Length).
bool wholeAnswer(const std::string& a) {
  const auto end = a.find("\r\n\r\n");
  const auto len = a.find("Content-Length: ");
  return end != std::string::npos && len != std::string::npos && len < end &&
         a.size() - end - 4 >= static_cast<size_t>(std::atoi(a.c_str() + len + 16));
}

// One browser connection and one GET; bounded by deadline (the socket is closed then).
awaitable<Fetch> fetch(Target t, int n, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  asio::steady_timer dog(ex, deadline);
  dog.async_wait([&s](error_code ec) {
    error_code ignored;
    if (!ec) s.close(ignored);
  });
  Fetch f;
  const auto t0 = Clock::now();
  const auto at = t.mode == Mode::Direct ? asio::ip::make_address(kNsIp) : asio::ip::address(asio::ip::address_v4::loopback());
  auto [cec] = co_await s.async_connect(tcp::endpoint(at, static_cast<unsigned short>(t.port)), kTuple);
  if (cec) {
    f.failure = "connect: " + cec.message();
    co_return f;
  }
  f.connectSecs = secondsSince(t0);
  setNoDelay(s);
  if (t.mode == Mode::Socks) f.failure = co_await socksOpen(s, t.local, kNsIp, t.sitePort);
  if (!f.failure.empty()) co_return f;
  auto [wec, w] = co_await asio::async_write(s, asio::buffer(requestFor(t, n)), kTuple);
  std::string answer;
  std::array<char, 4096> buf;
  // Until the whole answer is in: the end of the stream comes seconds later through some upstreams.
  for (error_code ec = wec; !ec && answer.size() < 65536 && !wholeAnswer(answer);) {
    size_t got = 0;
    std::tie(ec, got) = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (answer.empty() && got > 0) f.firstByteSecs = secondsSince(t0);
    answer.append(buf.data(), got);
  }
  const std::string want = "tunnel " + std::to_string(n) + "\n";
  f.ok = answer.starts_with("HTTP/1.1 200") && answer.ends_with(want);
  if (!f.ok) f.failure = answer.empty() ? "no answer" : "answer: " + answer.substr(0, answer.find('\r'));
  co_return f;
}

// Fetches, all at once, each bounded by limit.
std::vector<Fetch> fetchAll(const Target& t, int first, int count, std::chrono::seconds limit) {
  asio::io_context io;
  std::vector<Fetch> out(static_cast<size_t>(count), Fetch{false, 0, 0, "not finished"});
  const auto deadline = Clock::now() + limit;
  for (int k = 0; k < count; ++k)
    asio::co_spawn(io, fetch(t, first + k, deadline), [&out, k](std::exception_ptr e, Fetch f) {
      out[static_cast<size_t>(k)] = e ? Fetch{false, 0, 0, "exception"} : std::move(f);
    });
  io.run_for(limit + std::chrono::seconds(5));
  return out;
}

Fetch fetchOne(const Target& t, int n) { return fetchAll(t, n, 1, std::chrono::seconds(30)).front(); }

// ---- rows --------------------------------------------------------------------------------

struct Kind {
  const char* name;
  const char* type;   // the upstream's
  bool login;         // the upstream's
  bool plainGet;      // the browser's request: a plain GET to the HTTP front end, else SOCKS5
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"SOCKS5 upstream, login (dante)", "socks5", true, false},
      {"SOCKS5 upstream, no login (dante)", "socks5", false, false},
      {"http upstream (tinyproxy)", "http", false, false},
      {"https upstream (stunnel, tinyproxy)", "https", false, false},
      {"plain GET, front end (dante, login)", "socks5", true, true},
  };
  return k;
}

// One helper program with its own relay and site port.
struct Lane {
  const Kind* kind = nullptr;
  bool standby = true;
  bool burst = false;
  int index = 0;  // its ports
  std::unique_ptr<Relay> relay;
  std::unique_ptr<Site> site;
  std::unique_ptr<HelperProcess> helper;
  vh::test::Login local;
  int nextTunnel = 1, tunnels = 0;
  std::vector<double> readySecs, idleSecs;
  std::vector<Fetch> burstFetches;

  bool https() const { return std::string(kind->type) == "https"; }
  int sitePort() const { return kSitePort0 + index; }
  int upstreamPort() const { return https() ? kStunnelPort0 + index : kNsRelayPort0 + index; }
  int relayPort() const { return https() ? kLocalRelayPort0 + index : kNsRelayPort0 + index; }
  int backendPort() const {
    if (std::string(kind->type) != "socks5") return kTinyproxyPort;
    return kind->login ? kDanteLoginPort : kDanteOpenPort;
  }
  Target target() const {
    return {kind->plainGet ? Mode::Plain : Mode::Socks, helper->proxyPort(), local, sitePort()};
  }
  // The next tunnel, counted; ends the program when it fails.
  Fetch fetchNext(const char* what) {
    Fetch f = fetchOne(target(), nextTunnel++);
    if (!f.ok) die(std::string(what) + " tunnel failed, " + kind->name + ": " + f.failure);
    ++tunnels;
    return f;
  }
  std::string label() const { return std::string(kind->name) + (standby ? "  on" : "  off"); }
};

// The upstream proxies inside the namespace, stopped by their PIDs on destruction.
struct Upstreams {
  vh::test::TempDir dir;
  vh::test::Child danteLogin, danteOpen, tinyproxy, stunnel;
};

std::vector<std::string> tinyproxyArgs(const vh::test::TempDir& dir) {
  const std::string conf = textFile(dir, "tinyproxy.conf",
                                    "Port " + std::to_string(kTinyproxyPort) +
                                        "\nListen 127.0.0.1\nTimeout 60\nMaxClients 2000\nAllow 127.0.0.1\n"
                                        "LogLevel Warning\nPidFile \"" + (dir / "tinyproxy.pid") + "\"\n");
  return {"/usr/bin/tinyproxy", "-d", "-c", conf};
}

// One stunnel service per https row, each in front of that row's relay.
std::vector<std::string> stunnelArgs(const vh::test::TempDir& dir, const std::vector<Lane>& lanes,
                                     const vh::test::CertFiles& cert) {
  std::string text = "foreground = yes\npid =\n";
  for (const auto& l : lanes)
    if (l.https())
      text += "[row" + std::to_string(l.index) + "]\naccept = " + kNsIp + ":" + std::to_string(l.upstreamPort()) +
              "\nconnect = 127.0.0.1:" + std::to_string(l.relayPort()) + "\ncert = " + cert.cert +
              "\nkey = " + cert.key + "\n";
  return {"/usr/bin/stunnel4", textFile(dir, "stunnel.conf", text)};
}

void startUpstreams(const SlowLink& link, Upstreams& u, const std::vector<Lane>& lanes,
                    const vh::test::CertFiles& cert) {
  auto dante = [&](vh::test::Child& c, const std::string& name, int port, bool login) {
    startInside(c, link, u.dir, name, danteArgs(u.dir, name, port, login, kNsIp), "127.0.0.1", port);
  };
  dante(u.danteLogin, "dante-login", kDanteLoginPort, true);
  dante(u.danteOpen, "dante-open", kDanteOpenPort, false);
  startInside(u.tinyproxy, link, u.dir, "tinyproxy", tinyproxyArgs(u.dir), "127.0.0.1", kTinyproxyPort);
  int firstHttps = -1;
  for (const auto& l : lanes)
    if (l.https() && firstHttps < 0) firstHttps = l.upstreamPort();
  if (firstHttps > 0)
    startInside(u.stunnel, link, u.dir, "stunnel", stunnelArgs(u.dir, lanes, cert), kNsIp, firstHttps);
}

vh::Json upstreamJson(const Lane& l) {
  vh::Json up = {{"type", l.kind->type}, {"host", kNsIp}, {"port", l.upstreamPort()}};
  if (l.kind->login) {
    up["username"] = vh::test::danteLogin().user;
    up["password"] = vh::test::danteLogin().pass;
  }
  return up;
}

// A row of a network that fails in part (below).
struct PathRow {
  Lane lane;
  bool deadFirst = false;
  std::vector<double> first, later, afterDeath;
  int failed = 0, standbysKilled = 0;
};

// Everything this run starts; set up step by step, so that whatever is up when the program ends
// (die() included) is stopped, in the reverse order: helpers, upstreams, the namespace's loop,
// the delay line and the namespace last.
struct Run {
  ~Run() {
    if (loop) loop->stop();
  }
  void setUp(const Settings& s);
  Settings settings;
  std::unique_ptr<SlowLink> link;
  std::unique_ptr<vh::test::TestCA> ca;
  std::unique_ptr<NsLoop> loop;
  std::unique_ptr<Site> direct;  // the site straight from here: the round trip and the floor
  std::unique_ptr<Upstreams> upstreams;
  std::vector<Lane> lanes;
  std::vector<PathRow> pathRows;
  std::vector<double> rttSecs, directSecs;
};

SlowLinkSettings linkSettings(const Settings& s) {
  // An upper bound of the whole run, so that the delay line ends even if this program is killed.
  const int maxSeconds = s.rounds * (s.idleSeconds + 120) + 10 * (s.burstSeconds + 10) + s.settleSeconds + 600;
  return {kNs, kHostDev, kNsDev, kHostIp, kNsIp, s.delayline, s.delayMs, maxSeconds};
}

std::vector<Lane> makeLanes(const Settings& s) {
  std::vector<Lane> lanes;
  for (bool burst : {false, true}) {
    if (burst && s.burst <= 0) break;
    for (const auto& k : kinds())
      for (bool standby : {false, true}) {
        Lane l;
        l.kind = &k;
        l.standby = standby;
        l.burst = burst;
        l.index = static_cast<int>(lanes.size());
        lanes.push_back(std::move(l));
      }
  }
  return lanes;
}

void Run::setUp(const Settings& s) {
  settings = s;
  link = std::make_unique<SlowLink>(linkSettings(s));
  ca = std::make_unique<vh::test::TestCA>();
  if (!ca->ok()) die("test CA: " + ca->error());
  auto cert = ca->issue({"localhost"}, {kNsIp});
  if (!cert) die("no server certificate");
  ca->trustInThisProcess();  // the helpers inherit it
  loop = std::make_unique<NsLoop>(*link);
  lanes = makeLanes(s);
  {
    SlowLink::Scope inside(*link);
    direct = std::make_unique<Site>(loop->io(), kNsIp, kSitePort0 - 1);
    for (auto& l : lanes) {
      const bool socks = std::string(l.kind->type) == "socks5";
      l.relay = std::make_unique<Relay>(loop->io(), l.https() ? "127.0.0.1" : kNsIp, l.relayPort(), l.backendPort(),
                                        socks, socks && l.kind->login);
      l.site = std::make_unique<Site>(loop->io(), kNsIp, l.sitePort());
    }
  }
  loop->start();
  upstreams = std::make_unique<Upstreams>();
  startUpstreams(*link, *upstreams, lanes, *cert);
  for (auto& l : lanes) {
    vh::test::EnvChanges env;
    if (!l.standby) env["QVVH_NO_STANDBY"] = "1";
    l.helper = std::make_unique<HelperProcess>(kFiles, env);
    l.local = l.helper->setUpstream(upstreamJson(l));
  }
}

// ---- measuring ------------------------------------------------------------------------------

// The round trip (a TCP connect straight to the site) and a GET straight to it.
void probeDirect(Run& run) {
  static int n = 1;
  Fetch f = fetchOne({Mode::Direct, kSitePort0 - 1, {}, kSitePort0 - 1}, n++);
  if (!f.ok) die("straight to the site: " + f.failure);
  run.rttSecs.push_back(f.connectSecs);
  run.directSecs.push_back(f.firstByteSecs);
}

// Each kind's two rows one after the other, which of them first alternating by round.
std::vector<Lane*> interleaved(Run& run, int round) {
  std::vector<Lane*> order;
  for (auto& l : run.lanes)
    if (!l.burst) order.push_back(&l);
  for (size_t i = 0; i + 1 < order.size(); i += 2)
    if (round % 2 == 1) std::swap(order[i], order[i + 1]);
  return order;
}

void timedRounds(Run& run) {
  const Settings& s = run.settings;
  for (auto& l : run.lanes)
    if (!l.burst) l.fetchNext("first");
  for (int round = 0; round < s.rounds; ++round) {
    std::printf("round %d of %d: %d s idle\n", round + 1, s.rounds, s.idleSeconds);
    std::fflush(stdout);
    sleepFor(std::chrono::seconds(s.idleSeconds));
    probeDirect(run);
    for (Lane* l : interleaved(run, round)) l->idleSecs.push_back(l->fetchNext("idle").firstByteSecs);
    for (Lane* l : interleaved(run, round)) {
      l->fetchNext("priming");
      sleepFor(std::chrono::milliseconds(s.readyMs));
      l->readySecs.push_back(l->fetchNext("ready").firstByteSecs);
      probeDirect(run);
    }
  }
}

void bursts(Run& run) {
  const Settings& s = run.settings;
  for (auto& l : run.lanes) {
    if (!l.burst) continue;
    if (interrupted()) die("interrupted");
    l.burstFetches = fetchAll(l.target(), 1, s.burst, std::chrono::seconds(s.burstSeconds));
    for (const auto& f : l.burstFetches) l.tunnels += f.ok ? 1 : 0;
    std::printf("burst done: %s, %d of %d tunnels\n", l.label().c_str(), l.tunnels, s.burst);
    std::fflush(stdout);
  }
}

std::string rttCell(double secs, double rtt) {
  char b[64];
  std::snprintf(b, sizeof b, "%7.1f %5.2f", secs * 1e3, secs / rtt);
  return b;
}

// ---- when the network fails in part ---------------------------------------------------------
// Rows of their own (--path-failures), through a SOCKS5 upstream with a login (dante), standbys
// on and off, with a fresh helper program per row and round:
//   first address dead: the upstream's name has two addresses and nothing answers the first (it
//     is routed into the delay line, where no one has it): the helper's first tunnel, then two
//     later ones, --ready-ms apart;
//   one live address: a name with the live address alone, the reference for both;
//   standbys' path died: on the reference's helper, once its standbys are up, their connections
//     die (below, killConnections); the next tunnel.
// Each helper resolves the names through a hosts file of its own, in a mount namespace of its own.

constexpr const char* kDeadIp = "198.18.19.3";
constexpr const char* kTwoAddrName = "qvup.test";
constexpr const char* kOneAddrName = "qvlive.test";

// tc inside the namespace; ends the program when it fails unless tolerated.
void tc(const std::vector<std::string>& args, bool tolerate = false) {
  std::vector<std::string> argv{"/usr/sbin/tc", "-n", kNs};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = vh::test::run(argv);
  if (r.status != 0 && !tolerate) die("tc " + args[0] + " " + args[1] + ": " + r.err);
}

// On the namespace's end of the delay line: class 1:1 drops everything (a queue of no room); what
// no filter sends there passes untouched.
void dropClass() {
  tc({"qdisc", "add", "dev", kNsDev, "root", "handle", "1:", "htb", "direct_qlen", "1000"});
  tc({"class", "add", "dev", kNsDev, "parent", "1:", "classid", "1:1", "htb", "rate", "10gbit", "quantum", "1514"});
  tc({"qdisc", "add", "dev", kNsDev, "parent", "1:1", "handle", "10:", "pfifo", "limit", "0"});
}

// The helper's connections from these ports to the relay die: nothing comes back (tc drops the
// relay's packets, acknowledgements included, in the namespace), and what the helper sends goes
// no further than the relay. A drop on the helper's own machine would not do: its TCP would see
// the drop and keep the bytes as unsent, which no dead path far away looks like.
void killConnections(NsLoop& loop, Relay& relay, int relayPort, const std::set<int>& helperPorts) {
  loop.call([&] {
    relay.deadPeers.insert(helperPorts.begin(), helperPorts.end());
    return 0;
  });
  const std::string relayText = std::to_string(relayPort);
  for (int p : helperPorts)
    tc({"filter", "add", "dev", kNsDev, "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip", "sport",
        relayText, "0xffff", "match", "ip", "dport", std::to_string(p), "0xffff", "flowid", "1:1"});
}

void clearDrops() { tc({"filter", "del", "dev", kNsDev, "parent", "1:", "protocol", "ip", "prio", "1"}, true); }

// Whether a TCP connect from here to ip:port is still pending after wait (nothing answers).
bool hangs(const std::string& ip, int port, std::chrono::milliseconds wait) {
  asio::io_context io;
  tcp::socket s(io);
  bool done = false;
  s.async_connect(tcp::endpoint(asio::ip::make_address(ip), static_cast<unsigned short>(port)),
                  [&done](error_code) { done = true; });
  io.run_for(wait);
  return !done;
}

// Runs the helper in a mount namespace of its own with hosts over /etc/hosts (the same process:
// unshare and sh exec what follows).
std::vector<std::string> withHosts(const std::string& hosts) {
  return {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
          "mount --bind \"$0\" /etc/hosts && exec \"$@\"", hosts};
}

void timeTunnel(PathRow& row, std::vector<double>& into) {
  Fetch f = fetchOne(row.lane.target(), row.lane.nextTunnel++);
  if (f.ok)
    into.push_back(f.firstByteSecs);
  else
    ++row.failed;
}

void pathRounds(Run& run, std::vector<PathRow>& rows, const std::string& hosts) {
  const Settings& s = run.settings;
  for (int round = 0; round < s.rounds; ++round) {
    std::printf("path failures, round %d of %d\n", round + 1, s.rounds);
    std::fflush(stdout);
    probeDirect(run);
    for (size_t k = 0; k < rows.size(); ++k) {
      PathRow& row = rows[round % 2 == 1 ? rows.size() - 1 - k : k];
      Lane& l = row.lane;
      vh::test::EnvChanges env;
      if (!l.standby) env["QVVH_NO_STANDBY"] = "1";
      l.helper = std::make_unique<HelperProcess>(kFiles, env, withHosts(hosts));
      vh::Json up = {{"type", "socks5"},
                     {"host", row.deadFirst ? kTwoAddrName : kOneAddrName},
                     {"port", l.upstreamPort()},
                     {"username", vh::test::danteLogin().user},
                     {"password", vh::test::danteLogin().pass}};
      l.local = l.helper->setUpstream(up);
      timeTunnel(row, row.first);
      for (int later = 0; later < 2; ++later) {
        sleepFor(std::chrono::milliseconds(s.readyMs));
        timeTunnel(row, row.later);
      }
      if (!row.deadFirst) {
        sleepFor(std::chrono::milliseconds(s.readyMs));
        auto standbys = run.loop->call([&l] { return l.relay->unusedPeers; });
        row.standbysKilled += static_cast<int>(standbys.size());
        killConnections(*run.loop, *l.relay, l.relayPort(), standbys);
        timeTunnel(row, row.afterDeath);
        clearDrops();
      }
      l.helper.reset();
      probeDirect(run);
    }
  }
}

// The helper's attempt delay while it knows no round trip, and its probe's shortest wait.
constexpr double kAttemptDelaySecs = 0.250, kProbeWaitSecs = 0.500;

// A cell, marked * when its median misses goalSecs.
std::string pathCell(const std::vector<double>& v, double rtt, double goalSecs) {
  if (v.empty()) return "       failed      ";
  return rttCell(median(v), rtt) + (median(v) <= goalSecs ? " " : "*");
}

void printPathRows(const Run& run, const std::vector<PathRow>& rows) {
  const double rtt = median(run.rttSecs);
  std::printf("\nwhen the network fails in part: SOCKS5 upstream with a login (dante), a fresh helper per row and "
              "round; time to first byte, medians of %d rounds, ms and round trips of %.1f ms; off = QVVH_NO_STANDBY=1\n",
              run.settings.rounds, rtt * 1e3);
  std::printf("%-52s | %14s %14s | %s\n", "", "on: ms  RTT ", "off: ms  RTT ", "failed tunnels on/off");
  // rows: dead first off, on; live only off, on. A later tunnel's goal: 2.1 round trips with
  // standbys, 3.1 without.
  const double laterOn = 2.1 * rtt, laterOff = 3.1 * rtt;
  auto line = [&](const char* what, const PathRow& off, const PathRow& on, std::vector<double> PathRow::*v,
                  double goalOn, double goalOff) {
    std::printf("%-52s | %s %s | %d/%d\n", what, pathCell(on.*v, rtt, goalOn).c_str(),
                pathCell(off.*v, rtt, goalOff).c_str(), on.failed, off.failed);
  };
  // A helper's first tunnel has no standby to take, standbys on or off: its goal is a fresh dial's.
  const double inf = std::numeric_limits<double>::infinity();
  line("first tunnel, first of two addresses dead", rows[0], rows[1], &PathRow::first, laterOff + kAttemptDelaySecs,
       laterOff + kAttemptDelaySecs);
  line("later tunnels, first of two addresses dead", rows[0], rows[1], &PathRow::later, laterOn, laterOff);
  line("first tunnel, one live address (reference)", rows[2], rows[3], &PathRow::first, inf, inf);
  line("later tunnels, one live address (reference)", rows[2], rows[3], &PathRow::later, laterOn, laterOff);
  line("next tunnel after the standbys' path died", rows[2], rows[3], &PathRow::afterDeath, laterOn + kProbeWaitSecs,
       laterOff);
  std::printf("standbys whose packets were made to vanish: %d over %d rounds\n", rows[3].standbysKilled,
              run.settings.rounds);
  std::printf("goals (* where missed): later tunnels <= 2.1 round trips with standbys on, <= 3.1 off; a first tunnel "
              "(a fresh dial either way) at most one attempt delay (250 ms) more than 3.1, the one after the standbys died "
              "at most the probe's wait (500 ms) more than a later tunnel's goal\n");
}

void pathFailures(Run& run) {
  const Settings& s = run.settings;
  run.link = std::make_unique<SlowLink>(linkSettings(s));
  // The dead address leads into the delay line, where nothing has it: its packets vanish there.
  auto route = vh::test::run({"/usr/sbin/ip", "route", "add", std::string(kDeadIp) + "/32", "dev", kHostDev});
  if (route.status != 0) die("ip route add " + std::string(kDeadIp) + ": " + route.err);
  dropClass();
  run.loop = std::make_unique<NsLoop>(*run.link);
  std::vector<PathRow>& rows = run.pathRows;
  for (bool deadFirst : {true, false})
    for (bool standby : {false, true}) {
      PathRow r;
      r.deadFirst = deadFirst;
      r.lane.kind = &kinds()[0];
      r.lane.standby = standby;
      r.lane.index = static_cast<int>(rows.size());
      rows.push_back(std::move(r));
    }
  {
    SlowLink::Scope inside(*run.link);
    run.direct = std::make_unique<Site>(run.loop->io(), kNsIp, kSitePort0 - 1);
    for (auto& r : rows) {
      Lane& l = r.lane;
      l.relay = std::make_unique<Relay>(run.loop->io(), kNsIp, l.relayPort(), l.backendPort(), true, true);
      l.site = std::make_unique<Site>(run.loop->io(), kNsIp, l.sitePort());
    }
  }
  run.loop->start();
  run.upstreams = std::make_unique<Upstreams>();
  std::vector<Lane> none;
  startUpstreams(*run.link, *run.upstreams, none, {});
  const std::string hosts = textFile(run.upstreams->dir, "hosts",
                                     std::string("127.0.0.1\tlocalhost\n::1\tlocalhost\n") + kDeadIp + "\t" +
                                         kTwoAddrName + "\n" + kNsIp + "\t" + kTwoAddrName + "\n" + kNsIp + "\t" +
                                         kOneAddrName + "\n");
  if (!hangs(kDeadIp, rows[0].lane.relayPort(), std::chrono::milliseconds(1000)))
    die(std::string("the dead address ") + kDeadIp + " answers");
  pathRounds(run, rows, hosts);
  printPathRows(run, rows);
}

// ---- printing -------------------------------------------------------------------------------

void printTimes(const Run& run) {
  const Settings& s = run.settings;
  const double rtt = median(run.rttSecs);
  std::printf("\ndelay line %d ms each way: round trip %.1f ms (median of %zu TCP connects straight to the site); "
              "a GET straight to the site %.1f ms = %.2f round trips\n",
              s.delayMs, rtt * 1e3, run.rttSecs.size(), median(run.directSecs) * 1e3, median(run.directSecs) / rtt);
  std::printf("time to first byte of a new tunnel, medians of %d rounds, ms and round trips; off = QVVH_NO_STANDBY=1,"
              " the reference, measured interleaved\n",
              s.rounds);
  std::printf("%-36s | %-36s | %-36s\n", "", ("ready (a tunnel " + std::to_string(s.readyMs) + " ms before)").c_str(),
              ("first after " + std::to_string(s.idleSeconds) + " s idle").c_str());
  std::printf("%-36s | %13s %13s %6s  | %13s %13s %6s\n", "", "on: ms  RTT", "off: ms  RTT", "on/off", "on: ms  RTT",
              "off: ms  RTT", "on/off");
  for (size_t i = 0; i + 1 < run.lanes.size(); i += 2) {
    const Lane &off = run.lanes[i], &on = run.lanes[i + 1];
    if (on.burst) break;
    const double rOn = median(on.readySecs), rOff = median(off.readySecs);
    const double iOn = median(on.idleSecs), iOff = median(off.idleSecs);
    std::printf("%-36s | %s %s %6.3f%s | %s %s %6.3f\n", on.kind->name, rttCell(rOn, rtt).c_str(),
                rttCell(rOff, rtt).c_str(), rOn / rOff, rOn / rtt <= 2.1 ? " " : "*", rttCell(iOn, rtt).c_str(),
                rttCell(iOff, rtt).c_str(), iOn / iOff);
  }
  if (s.idleSeconds <= 8)
    std::printf("note: %d s is within the 8 s after a tunnel in which the helper counts the browser active, so the"
                " idle columns are not the idle case; the default is 60 s\n",
                s.idleSeconds);
  std::printf("goals: ready with standbys on <= 2.1 round trips on every row (* where missed; without standbys "
              "3.1 SOCKS5, 4.1 https); first after idle unchanged (on/off about 1.00)\n");
}

struct Counted {
  UpCounts up;
  SiteCounts site;
};

void printCounts(Run& run) {
  const Settings& s = run.settings;
  std::printf("\nconnections per tunnel, counted %d s after the last tunnel (a standby lives 8 s at most)\n",
              s.settleSeconds);
  std::printf("  upstream: connections the helper opened to it; used = sent a request (SOCKS5: a byte past greeting"
              " and login; http/https: any byte, behind stunnel); ended without one: expired = after %lld s or more"
              " (standbys left to expire), short = sooner (cancelled handshakes, standbys closed early);"
              " open = still open\n",
              static_cast<long long>(kExpiredAfter.count()));
  std::printf("  site: connections per tunnel; silent = no request; twice = tunnels asked for on more than one\n");
  std::printf("%-42s %-5s %8s | %8s %7s %6s %5s %5s | %8s %6s %5s\n", "row", "stby", "tunnels", "used/tun", "expired",
              "short", "open", "all", "site/tun", "silent", "twice");
  for (auto& l : run.lanes) {
    Counted c = run.loop->call([&l] { return Counted{l.relay->counts, l.site->counts}; });
    int twice = 0;
    for (auto& [n, k] : c.site.asked) twice += k > 1 ? 1 : 0;
    const double t = std::max(1, l.tunnels);
    std::printf("%-42s %-5s %8d | %8.3f %7d %6d %5d %5d | %8.3f %6d %5d\n",
                ((l.burst ? "burst " : "timed ") + std::string(l.kind->name)).c_str(), l.standby ? "on" : "off",
                l.tunnels, (c.up.used + c.up.openUsed) / t, c.up.expired, c.up.unusedShort,
                c.up.openUnused + c.up.openUsed, c.up.accepted, c.site.accepted / t, c.site.silent, twice);
  }
  std::printf("goal: exactly one upstream connection used per tunnel (used/tun 1.000) and one site connection per "
              "tunnel (site/tun 1.000, twice 0); unused ones are counted apart\n");
}

void printBurstTimes(const Run& run) {
  std::printf("\nburst of %d tunnels at once per row, bounded by %d s: first byte over the tunnels that came back\n",
              run.settings.burst, run.settings.burstSeconds);
  for (const auto& l : run.lanes) {
    if (!l.burst) continue;
    std::vector<double> t;
    std::map<std::string, int> failures;
    for (const auto& f : l.burstFetches) {
      if (f.ok) t.push_back(f.firstByteSecs);
      else ++failures[f.failure];
    }
    std::string failed;
    for (auto& [what, k] : failures) failed += "; " + what + " x" + std::to_string(k);
    std::printf("  %-42s %-3s %4zu ok, median %7.1f ms, worst %7.1f ms%s\n", l.kind->name, l.standby ? "on" : "off",
                t.size(), t.empty() ? 0.0 : median(t) * 1e3,
                t.empty() ? 0.0 : *std::max_element(t.begin(), t.end()) * 1e3, failed.c_str());
  }
}

Settings parseSettings(int argc, char** argv) {
  Settings s;
  parseOptions(argc, argv,
               {numberOption("--rounds", s.rounds, 1), numberOption("--idle-seconds", s.idleSeconds, 1),
                numberOption("--ready-ms", s.readyMs, 0), numberOption("--delay-ms", s.delayMs, 1, 500),
                numberOption("--burst", s.burst, 0, 2000), numberOption("--burst-seconds", s.burstSeconds, 5, 300),
                numberOption("--settle-seconds", s.settleSeconds, 0, 120),
                {"--delayline", [&](const char* v) { s.delayline = v; }},
                {"--path-failures", [&](const char*) { s.pathFailures = true; }, false}},
               "ttfb_bench [--rounds R] [--idle-seconds S] [--ready-ms M] [--delay-ms D] [--burst N] "
               "[--burst-seconds S] [--settle-seconds S] [--delayline PATH] [--path-failures]");
  return s;
}

// Held here so that die() (which exits) stops everything too.
std::optional<Run> theRun;

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parseSettings(argc, argv);
  catchInterrupts();
  // The helpers' switches come from here alone.
  ::unsetenv("QVVH_NO_STANDBY");
  ::unsetenv("QVVH_NO_PIPELINE");
  setFileLimit(kFiles);
  Run& run = theRun.emplace();
  if (s.pathFailures) {
    run.settings = s;
    pathFailures(run);
    theRun.reset();
    return 0;
  }
  run.setUp(s);
  timedRounds(run);
  if (s.burst > 0) {
    bursts(run);
    sleepFor(std::chrono::seconds(s.settleSeconds));
  }
  printTimes(run);
  if (s.burst > 0) printBurstTimes(run);
  printCounts(run);
  theRun.reset();
  return 0;
}
