// A cold page load's tunnels, asked in the waves a browser asks them, through the helper program
// and a SOCKS5 upstream with a login one round trip away, against the same waves straight to the
// sites through the same delay line (no proxy at all), rounds interleaved.
//
// Layout: this program and the helper programs here; behind the delay line (198.18.23.1 here,
// 198.18.23.2 in a namespace of this run, --delay-ms each way) dante with a login, a counting relay
// in front of it, and the sites, beside each other. Relay and sites are one loop thread of this
// program whose sockets live in the namespace.
//
// Each tunnel carries what opens a TLS connection: the browser's hello (517 bytes), and the site's
// answer of about 2.7 KB (a certificate chain of real size) written as two segments, --gap-us
// apart (1 ms; 0 writes it at once, and the link cuts it in two).
// The tunnel is answered when that answer is whole; it stays open until the page is done.
//
// The page (counts as DESIGN.md measured them of a real one; times in round trips of no proxy):
//   document  1 origin, 2 tunnels (one spare; --document 1: none)     asked at ~2
//   head      4 origins, 1 tunnel each                                2 after the document's answer (~6)
//   body      6 origins, 16 tunnels within 70 ms: two origins not     6 after all of the head's answers (~14)
//             known yet get 6 each (the browser drops the spares)
//   scripts   2, then 6, then 5 origins, 1 tunnel each                1, 1.5 and 3 after the wave before (~18-27)
// A wave begins once every origin of the one before is answered, an origin by its first tunnel to
// be answered (the spares do not hold a page up). The page is done when the last wave's last
// tunnel is answered: that time, in round trips, is what each row reports, beside the ratio to no
// proxy, the tunnels that waited for a fresh upstream connection (their SOCKS5 reply from the
// helper took more than 1.5 round trips: a standby's takes one), and the upstream connections the
// helper opened per page (counted by the relay until the page was done), per tunnel asked.
//
// Rows: no proxy; the helper with standbys off (QVVH_NO_STANDBY=1); with standbys on at its
// default most and at each --most (QVVH_STANDBY_MAX); and with --before PATH, another build of the
// helper (the last landing, say) with its defaults. Every row runs a fresh helper program per page
// (a cold load: its first tunnels after the upstream was set), in rounds whose order rotates.
//
// Usage: pagewaves_bench [--rounds R] [--delay-ms D] [--gap-us G] [--document 1|2] [--most N,N,...]
//        [--before PATH] [--delayline PATH]   (default: 7 rounds, 25 ms, 1000 us, 2, 4,12,16; root
//        only: it makes the namespace qvpage and the devices qvpageh/qvpagen)
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "benchutil.hpp"
#include "helper_process.hpp"
#include "nsloop.hpp"
#include "upstream/standbypool.hpp"

namespace {

using namespace bench;

constexpr const char* kNs = "qvpage";
constexpr const char* kHostDev = "qvpageh";
constexpr const char* kNsDev = "qvpagen";
constexpr const char* kHostIp = "198.18.23.1";
constexpr const char* kNsIp = "198.18.23.2";
constexpr int kDantePort = 1080, kRelayPort = 2080, kSitePort = 30000;
constexpr size_t kHello = 517, kFirst = 1400, kSecond = 1300;
constexpr rlim_t kFiles = 4096;

struct Settings {
  int rounds = 7, delayMs = 25;
  int gapUs = 1000;  // between the site's two writes; 0: one write, which the link cuts in two
  int document = 2;  // tunnels for the document: 1, or 2 with a spare
  std::vector<int> most = {4, 12, 16};
  std::string before;
  std::string delayline = delayLineScript();
};

// ---- in the namespace: the sites and the counting relay, served by one loop ------------------

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// The hello answered in two segments, as a TLS server sends its first flight; then held open
// until the browser's side closes.
class Site {
 public:
  Site(asio::io_context& io, const std::string& ip, int port, int gapUs) : acceptor_(io, endpointAt(ip, port)) {
    asio::co_spawn(io, acceptEach(acceptor_, [gapUs](tcp::socket c) { return serve(std::move(c), gapUs); }),
                   asio::detached);
  }

 private:
  static awaitable<void> serve(tcp::socket s, int gapUs) {
    setNoDelay(s);
    std::string hello(kHello, '\0');
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(hello), kTuple);
    if (rec) co_return;
    static const std::string first(kFirst, 'a'), second(kSecond, 'b'), whole = first + second;
    const std::string& head = gapUs > 0 ? first : whole;
    auto [w1, n1] = co_await asio::async_write(s, asio::buffer(head), kTuple);
    if (!w1 && gapUs > 0) {
      asio::steady_timer gap(s.get_executor(), std::chrono::microseconds(gapUs));
      co_await gap.async_wait(kTuple);
      co_await asio::async_write(s, asio::buffer(second), kTuple);
    }
    co_await readToEnd(s);
  }
  tcp::acceptor acceptor_;
};

// A TCP relay in front of the upstream that counts the connections the helper opens to it.
class Relay {
 public:
  Relay(asio::io_context& io, const std::string& ip, int port, int backendPort)
      : acceptor_(io, endpointAt(ip, port)), backend_(endpointAt("127.0.0.1", backendPort)) {
    asio::co_spawn(io, acceptEach(acceptor_, [this](tcp::socket c) { return serve(std::move(c)); }), asio::detached);
  }
  int accepted = 0;  // read on the loop

 private:
  awaitable<void> serve(tcp::socket client) {
    ++accepted;
    co_await relayTo(client, backend_);
  }
  tcp::acceptor acceptor_;
  tcp::endpoint backend_;
};

// ---- the page --------------------------------------------------------------------------------

struct WaveSpec {
  const char* name;
  double gapRtt;             // after every origin of the wave before was answered (the first: from the start)
  std::vector<int> origins;  // one per tunnel, in the order asked
  double spreadMs;           // from the first ask to the last
};

int documentTunnels = 2;  // --document

const std::vector<WaveSpec>& page() {
  static const std::vector<WaveSpec> p = {
      {"document", 2, std::vector<int>(static_cast<size_t>(documentTunnels), 0), 1},
      {"head", 2, {1, 2, 3, 4}, 2},
      {"body", 6, {5, 6, 7, 8, 5, 9, 6, 10, 5, 6, 5, 6, 5, 6, 5, 6}, 70},
      {"scripts 1", 1, {11, 12}, 1},
      {"scripts 2", 1.5, {13, 14, 15, 16, 17, 18}, 3},
      {"scripts 3", 3, {19, 20, 21, 22, 23}, 3},
  };
  return p;
}

int tunnelsPerPage() {
  int n = 0;
  for (const auto& w : page()) n += static_cast<int>(w.origins.size());
  return n;
}

struct Target {
  bool direct = true;
  int port = 0;  // the helper's proxy port
  vh::test::Login local;
};

struct TunnelResult {
  bool done = false, ok = false;
  double answeredSecs = 0;   // since the page's start
  double handshakeSecs = 0;  // from the connect to the helper to its SOCKS5 reply
  std::string failure;
};

struct PageRun {
  asio::io_context& io;
  Target target;
  Clock::time_point t0;
  std::vector<TunnelResult> results;
  std::vector<std::shared_ptr<tcp::socket>> open;
  asio::steady_timer changed{io, Clock::time_point::max()};  // cancelled whenever a tunnel is answered

  double since() const { return secondsSince(t0); }
};

awaitable<void> tunnel(PageRun& run, size_t index) {
  auto s = std::make_shared<tcp::socket>(run.io);
  run.open.push_back(s);
  TunnelResult& res = run.results[index];
  const auto c0 = Clock::now();
  const auto at = run.target.direct ? asio::ip::make_address(kNsIp) : asio::ip::address(asio::ip::address_v4::loopback());
  const auto port = static_cast<unsigned short>(run.target.direct ? kSitePort : run.target.port);
  auto [cec] = co_await s->async_connect(tcp::endpoint(at, port), kTuple);
  if (cec) res.failure = "connect: " + cec.message();
  if (res.failure.empty()) {
    setNoDelay(*s);
    if (!run.target.direct) {
      res.failure = co_await socksOpen(*s, run.target.local, kNsIp, kSitePort);
      res.handshakeSecs = secondsSince(c0);
    }
  }
  if (res.failure.empty()) {
    static const std::string hello(kHello, 'h');
    std::string answer(kFirst + kSecond, '\0');
    const bool ok = co_await exchange(*s, hello, reinterpret_cast<unsigned char*>(answer.data()), answer.size());
    if (!ok || answer != std::string(kFirst, 'a') + std::string(kSecond, 'b')) res.failure = "answer";
  }
  res.ok = res.failure.empty();
  res.answeredSecs = run.since();
  res.done = true;
  run.changed.cancel();
}

// Whether every origin of wave w has a tunnel answered.
bool originsAnswered(const PageRun& run, size_t w, size_t first) {
  const auto& planned = page()[w];
  std::set<int> waiting(planned.origins.begin(), planned.origins.end());
  for (size_t k = 0; k < planned.origins.size(); ++k)
    if (run.results[first + k].done) waiting.erase(planned.origins[k]);
  return waiting.empty();
}

bool allDone(const PageRun& run, size_t first, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (!run.results[first + k].done) return false;
  return true;
}

awaitable<void> waitUntil(PageRun& run, std::function<bool()> pred) {
  while (!pred()) {
    run.changed.expires_at(Clock::time_point::max());
    co_await run.changed.async_wait(kTuple);
  }
}

awaitable<void> drive(PageRun& run, double rttSecs, double* doneSecs) {
  auto ex = co_await asio::this_coro::executor;
  size_t first = 0;
  for (size_t w = 0; w < page().size(); ++w) {
    const auto& planned = page()[w];
    if (w > 0) {
      const size_t prev = first - page()[w - 1].origins.size();
      std::function<bool()> answered = [&run, w, prev] { return originsAnswered(run, w - 1, prev); };
      co_await waitUntil(run, answered);
    }
    co_await pause(std::chrono::milliseconds(static_cast<long>(planned.gapRtt * rttSecs * 1e3 + 0.5)));
    const size_t n = planned.origins.size();
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) co_await pause(std::chrono::milliseconds(static_cast<long>(planned.spreadMs / double(n - 1) + 0.5)));
      asio::co_spawn(ex, tunnel(run, first + k), asio::detached);
    }
    first += n;
  }
  const size_t last = first - page().back().origins.size();
  std::function<bool()> lastDone = [&run, last] { return allDone(run, last, page().back().origins.size()); };
  co_await waitUntil(run, lastDone);
  double end = 0;
  for (size_t k = last; k < first; ++k) end = std::max(end, run.results[k].answeredSecs);
  *doneSecs = end;
}

struct PageResult {
  bool ok = false;
  double doneSecs = 0;
  int fresh = 0;  // tunnels whose SOCKS5 reply took more than 1.5 round trips
  std::string failure;
};

PageResult loadPage(const Target& target, double rttSecs) {
  asio::io_context io;
  PageRun run{io, target, Clock::now(), std::vector<TunnelResult>(static_cast<size_t>(tunnelsPerPage())), {}};
  double done = -1;
  asio::co_spawn(io, drive(run, rttSecs, &done), asio::detached);
  const auto limit = Clock::now() + std::chrono::seconds(30);
  while (done < 0 && Clock::now() < limit && !interrupted()) io.run_one_for(std::chrono::milliseconds(50));
  PageResult r;
  r.doneSecs = done;
  r.ok = done >= 0;
  for (auto& t : run.results) {
    if (t.done && !t.ok && r.failure.empty()) r.failure = t.failure;
    if (t.done && !t.ok) r.ok = false;
    if (t.done && t.ok && !target.direct && t.handshakeSecs > 1.5 * rttSecs) ++r.fresh;
  }
  if (done < 0 && r.failure.empty()) r.failure = "the page did not finish within 30 s";
  for (auto& s : run.open) {
    error_code ignored;
    s->close(ignored);
  }
  io.run_for(std::chrono::milliseconds(20));
  return r;
}

// A TCP connect straight to the site: the round trip.
double probeRtt() {
  asio::io_context io;
  tcp::socket s(io);
  const auto t0 = Clock::now();
  error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address(kNsIp), kSitePort), ec);
  if (ec) die("straight to the site: " + ec.message());
  return secondsSince(t0);
}

// ---- rows ------------------------------------------------------------------------------------

struct Row {
  std::string name;
  bool direct = false;
  vh::test::EnvChanges env;
  std::string binary;
  std::vector<double> doneSecs, ratios;
  std::vector<int> fresh, conns;
};

struct Run {
  ~Run() {
    if (loop) loop->stop();
  }
  Settings settings;
  std::unique_ptr<SlowLink> link;
  std::unique_ptr<NsLoop> loop;
  std::unique_ptr<Site> site;
  std::unique_ptr<Relay> relay;
  vh::test::TempDir dir;
  vh::test::Child dante;
  std::vector<Row> rows;
  std::vector<double> rtts;
};

void setUp(Run& run, const Settings& s) {
  run.settings = s;
  run.link = std::make_unique<SlowLink>(SlowLinkSettings{kNs, kHostDev, kNsDev, kHostIp, kNsIp, s.delayline, s.delayMs,
                                                         600 + s.rounds * 60 * static_cast<int>(s.most.size() + 4)});
  run.loop = std::make_unique<NsLoop>(*run.link);
  {
    SlowLink::Scope inside(*run.link);
    run.site = std::make_unique<Site>(run.loop->io(), kNsIp, kSitePort, s.gapUs);
    run.relay = std::make_unique<Relay>(run.loop->io(), kNsIp, kRelayPort, kDantePort);
  }
  run.loop->start();
  startInside(run.dante, *run.link, run.dir, "dante", danteArgs(run.dir, "dante", kDantePort, true, kNsIp),
              "127.0.0.1", kDantePort);

  run.rows.push_back(Row{"no proxy", true, {}, {}});
  run.rows.push_back(Row{"helper, standbys off", false, {{"QVVH_NO_STANDBY", "1"}}, {}});
  run.rows.push_back(Row{"helper, standbys on, most " + std::to_string(vh::StandbyLimits{}.most) + " (default)", false,
                         {}, {}});
  for (int m : s.most)
    run.rows.push_back(Row{"helper, standbys on, most " + std::to_string(m), false,
                           {{"QVVH_STANDBY_MAX", std::to_string(m)}}, {}});
  if (!s.before.empty()) run.rows.push_back(Row{"before: " + s.before, false, {}, s.before});
}

int relayAccepted(Run& run) {
  return run.loop->call([&run] { return run.relay->accepted; });
}

void loadOnce(Run& run, Row& row, double rtt) {
  if (row.direct) {
    PageResult r = loadPage(Target{}, rtt);
    if (!r.ok) die("no proxy: " + r.failure);
    row.doneSecs.push_back(r.doneSecs);
    return;
  }
  HelperProcess helper(kFiles, row.env, {}, row.binary);
  vh::Json up = {{"type", "socks5"},
                 {"host", kNsIp},
                 {"port", kRelayPort},
                 {"username", vh::test::danteLogin().user},
                 {"password", vh::test::danteLogin().pass}};
  Target t{false, helper.proxyPort(), helper.setUpstream(up)};
  const int before = relayAccepted(run);
  PageResult r = loadPage(t, rtt);
  if (!r.ok) die(row.name + ": " + r.failure);
  // What the helper had begun by the page's end has reached the relay a round trip later.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(2 * rtt * 1e3)));
  row.conns.push_back(relayAccepted(run) - before);
  row.doneSecs.push_back(r.doneSecs);
  row.fresh.push_back(r.fresh);
}

void rounds(Run& run) {
  const Settings& s = run.settings;
  for (int round = 0; round < s.rounds; ++round) {
    std::printf("round %d of %d\n", round + 1, s.rounds);
    std::fflush(stdout);
    double direct = 0;
    for (size_t k = 0; k < run.rows.size(); ++k) {
      if (interrupted()) die("interrupted");
      Row& row = run.rows[(k + static_cast<size_t>(round)) % run.rows.size()];
      const double rtt = probeRtt();
      run.rtts.push_back(rtt);
      loadOnce(run, row, median(run.rtts));
      if (row.direct) direct = row.doneSecs.back();
    }
    for (auto& row : run.rows)
      if (!row.direct && direct > 0) row.ratios.push_back(row.doneSecs.back() / direct);
  }
}

double medianInts(const std::vector<int>& v) {
  std::vector<double> d(v.begin(), v.end());
  return d.empty() ? 0 : median(d);
}

void print(const Run& run) {
  const double rtt = median(run.rtts);
  const int tunnels = tunnelsPerPage();
  double direct = 0;
  for (const auto& row : run.rows)
    if (row.direct) direct = median(row.doneSecs);
  std::printf("\npage waves: %d tunnels in %zu waves, each a 517-byte hello and a 2.7 KB answer in two segments; "
              "delay line %d ms each way, round trip %.1f ms (median of %zu TCP connects straight to the site); "
              "SOCKS5 upstream with a login (dante); medians of %d rounds, rows interleaved\n",
              tunnels, page().size(), run.settings.delayMs, rtt * 1e3, run.rtts.size(), run.settings.rounds);
  std::printf("%-52s | %9s %6s | %8s %9s | %6s | %13s\n", "", "done: ms", "RTT", "/no prx", "med/round", "fresh",
              "upstream/tun");
  for (const auto& row : run.rows) {
    const double d = median(row.doneSecs);
    if (row.direct) {
      std::printf("%-52s | %9.1f %6.2f | %8s %9s | %6s | %13s\n", row.name.c_str(), d * 1e3, d / rtt, "1.000", "", "",
                  "");
      continue;
    }
    const double conns = medianInts(row.conns);
    std::printf("%-52s | %9.1f %6.2f | %8.3f %9.3f | %6.1f | %5.1f = %5.3f\n", row.name.c_str(), d * 1e3, d / rtt,
                d / direct, median(row.ratios), medianInts(row.fresh), conns, conns / tunnels);
  }
  std::printf("done: until the last wave's last answer; /no prx: the row's median over no proxy's; med/round: the "
              "median of each round's ratio; fresh: tunnels whose SOCKS5 reply took more than 1.5 round trips (a "
              "fresh upstream connection); upstream/tun: connections the helper opened to the upstream per page, "
              "and per tunnel asked\n");
  std::printf("goals: standbys on (default) within 1.05 of no proxy; upstream connections per tunnel at most 1.25\n");
}

std::vector<int> parseList(const char* v) {
  std::vector<int> out;
  std::stringstream in(v);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(std::clamp(std::atoi(item.c_str()), 0, 64));
  return out;
}

Settings parseSettings(int argc, char** argv) {
  Settings s;
  parseOptions(argc, argv,
               {numberOption("--rounds", s.rounds, 1), numberOption("--delay-ms", s.delayMs, 1, 500),
                numberOption("--gap-us", s.gapUs, 0, 20000), numberOption("--document", s.document, 1, 2),
                {"--most", [&](const char* v) { s.most = parseList(v); }},
                {"--before", [&](const char* v) { s.before = v; }},
                {"--delayline", [&](const char* v) { s.delayline = v; }}},
               "pagewaves_bench [--rounds R] [--delay-ms D] [--gap-us G] [--document 1|2] [--most N,N,...] [--before PATH] "
               "[--delayline PATH]");
  if (!s.before.empty() && ::access(s.before.c_str(), X_OK) != 0) die("--before: no program at " + s.before);
  return s;
}

std::optional<Run> theRun;

}  // namespace

int main(int argc, char** argv) {
  const Settings s = parseSettings(argc, argv);
  documentTunnels = s.document;
  catchInterrupts();
  // The helpers' switches come from here alone.
  ::unsetenv("QVVH_NO_STANDBY");
  ::unsetenv("QVVH_STANDBY_MAX");
  ::unsetenv("QVVH_NO_PIPELINE");
  setFileLimit(kFiles);
  Run& run = theRun.emplace();
  setUp(run, s);
  rounds(run);
  print(run);
  theRun.reset();
  return 0;
}
