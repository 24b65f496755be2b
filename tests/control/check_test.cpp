// The user's check of the upstream through the control API: real upstreams that take or refuse
// the login, a bad certificate, a dead port, peers that accept and never answer; what the answer
// says and what the statistics keep.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "control/check.hpp"
#include "fixture.hpp"
#include "support/peers.hpp"

namespace vh::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Login kProxyLogin{"vhtester", "pa55-word"};

// Peers live for the whole test program; each starts on first use.
struct Peers {
  std::unique_ptr<TestCA> ca;
  std::optional<CertFiles> otherName, goodName;
  std::map<std::string, Peer> running;

  Peer& get(const std::string& key, const std::function<Peer()>& start) {
    auto it = running.find(key);
    if (it == running.end()) it = running.emplace(key, start()).first;
    return it->second;
  }
  Peer& microsocks() { return get("microsocks", [] { return startMicrosocks(kProxyLogin); }); }
  Peer& openMicrosocks() { return get("microsocks-open", [] { return startMicrosocks(); }); }
  Peer& tinyproxy() { return get("tinyproxy", [] { return startTinyproxy(kProxyLogin); }); }
  Peer& dante() { return get("dante", [] { return startDante(); }); }
  // stunnel in front of tinyproxy, with a certificate for localhost (good) or for another name.
  Peer& stunnel(bool good) {
    return get(good ? "stunnel-good" : "stunnel-other", [this, good] {
      if (!ca) {
        ca = std::make_unique<TestCA>();
        goodName = ca->issue({"localhost"}, {"127.0.0.1"});
        otherName = ca->issue({"other.invalid"}, {"192.0.2.77"});
        ca->trustInThisProcess();
      }
      auto& cert = good ? goodName : otherName;
      if (!cert) return Peer();
      return startStunnel(tinyproxy().port(), *cert);
    });
  }
};

Peers& peers() {
  static Peers p;
  return p;
}

// A loopback listener that never accepts by itself: the kernel completes each connection and
// nothing is ever answered. The test takes the connections to see how many came and whether the
// other side has closed them.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() {
    for (int c : taken_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Takes every connection waiting now; how many there were.
  int take() {
    int n = 0;
    for (;;) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 0) <= 0) return n;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return n;
      taken_.push_back(c);
      ++n;
    }
  }
  // Whether the other side has ended every connection taken (end of stream or reset), within limit.
  bool allClosed(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (int c : taken_) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd pf{c, POLLIN, 0};
        if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        if (::recv(c, buf, sizeof buf, 0) <= 0) break;  // what the check sent, then its end
      }
    }
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> taken_;
};

int closedPort() {
  SilentPeer gone;
  return gone.port();  // closed again when gone goes away
}

class Check : public ControlTest {
 protected:
  static constexpr auto kDial = 1500ms;
  static constexpr auto kHandshake = 1500ms;

  void SetUp() override {
    ControlTest::SetUp();
    if (HasFatalFailure()) return;
    onLoop([this] {
      UpstreamLimits l;
      l.dial = kDial;
      l.handshake = kHandshake;
      px->connector().setLimits(l);
      px->dialLimit = 4s;
    });
  }
  // Loopback upstreams do not pass validation; the slot takes them directly. Set afresh, so the
  // last results start cleared.
  void use(const std::optional<Upstream>& u) {
    onLoop([&] {
      px->setUpstream(std::nullopt);
      px->setUpstream(u);
    });
  }
  Json check(Client* on = nullptr) {
    Reply r;
    if (on) {
      on->send(request("POST", "/api/check"));
      r = on->read().value_or(Reply{});
    } else {
      r = call("POST", "/api/check");
    }
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json");
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.body;
    return j.is_object() ? j : Json::object();
  }
};

struct Want {
  bool ok;
  std::string code, error;  // empty on success
  std::string login;
  bool reachable;
};

// The answer against what was wanted, and the statistics against the answer: a failure is the
// last problem exactly as a dial's would be, a success the last success.
void expectFound(const Json& got, const Want& w, const Upstream& u, const Stats& before, const Stats& after) {
  EXPECT_EQ(got.value("ok", !w.ok), w.ok) << got.dump();
  EXPECT_EQ(got.value("login", ""), w.login) << got.dump();
  EXPECT_EQ(got.value("reachable", !w.reachable), w.reachable) << got.dump();
  ASSERT_TRUE(got.contains("ms") && got["ms"].is_number_integer()) << got.dump();
  EXPECT_GE(got["ms"].get<int64_t>(), 0);
  EXPECT_EQ(got.value("upstream", Json()), Json::parse(jsonCompact(u.view().toJson())));
  if (!u.password.empty()) {
    EXPECT_EQ(got.dump().find(u.password), std::string::npos) << "the password came back";
  }
  if (w.ok) {
    EXPECT_FALSE(got.contains("code")) << got.dump();
    EXPECT_FALSE(got.contains("error")) << got.dump();
    EXPECT_GT(after.lastOK, 0);
    EXPECT_EQ(after.lastErrAt, 0);
    EXPECT_EQ(after.failed, before.failed);
  } else {
    EXPECT_EQ(got.value("code", ""), w.code) << got.dump();
    EXPECT_EQ(got.value("error", ""), w.error) << got.dump();
    EXPECT_GT(after.lastErrAt, 0);
    EXPECT_EQ(after.lastErrCode, w.code);
    EXPECT_EQ(after.lastErrMsg, w.error);
    EXPECT_EQ(after.lastOK, 0);
    EXPECT_EQ(after.failed, before.failed + 1);
  }
}

TEST_F(Check, AnswersWhatEachKindOfUpstreamCanTell) {
  auto& P = peers();
  REQUIRE_PEER(P.microsocks());
  REQUIRE_PEER(P.openMicrosocks());
  REQUIRE_PEER(P.dante());
  REQUIRE_PEER(P.tinyproxy());
  REQUIRE_PEER(P.stunnel(true));
  REQUIRE_PEER(P.stunnel(false));
  const int ms = P.microsocks().port(), tiny = P.tinyproxy().port();
  const auto& dl = danteLogin();
  struct Case {
    std::string name;
    Upstream u;
    Want want;
  } cases[] = {
      {"socks5, right login", {"socks5", "127.0.0.1", ms, kProxyLogin.user, kProxyLogin.pass}, {true, "", "", "accepted", true}},
      {"socks5 (dante), right login", {"socks5", "127.0.0.1", P.dante().port(), dl.user, dl.pass}, {true, "", "", "accepted", true}},
      {"socks5, wrong password",
       {"socks5", "127.0.0.1", ms, kProxyLogin.user, "wrong"},
       {false, "auth", "upstream SOCKS5 proxy rejected the username or password", "refused", true}},
      {"socks5 (dante), wrong password",
       {"socks5", "127.0.0.1", P.dante().port(), dl.user, "wrong"},
       {false, "auth", "upstream SOCKS5 proxy rejected the username or password", "refused", true}},
      {"socks5, no login where one is needed",
       {"socks5", "127.0.0.1", ms},
       {false, "auth", "upstream SOCKS5 proxy requires a username and password", "refused", true}},
      {"socks5 that asks for no login", {"socks5", "127.0.0.1", P.openMicrosocks().port()}, {true, "", "", "not-needed", true}},
      // An HTTP proxy looks at the login only with a request: right or wrong, the check cannot tell.
      {"http, right login", {"http", "127.0.0.1", tiny, kProxyLogin.user, kProxyLogin.pass}, {true, "", "", "not-checked", true}},
      {"http, wrong login", {"http", "127.0.0.1", tiny, kProxyLogin.user, "wrong"}, {true, "", "", "not-checked", true}},
      {"https, certificate for this name",
       {"https", "localhost", P.stunnel(true).port(), kProxyLogin.user, kProxyLogin.pass},
       {true, "", "", "not-checked", true}},
      {"https, certificate for another name",
       {"https", "127.0.0.1", P.stunnel(false).port(), kProxyLogin.user, kProxyLogin.pass},
       {false, "protocol", "TLS handshake with upstream proxy failed", "not-checked", true}},
      {"socks5, dead port",
       {"socks5", "127.0.0.1", closedPort(), kProxyLogin.user, kProxyLogin.pass},
       {false, "unreachable", "cannot reach upstream proxy", "not-reached", false}},
      {"http, dead port", {"http", "127.0.0.1", closedPort()}, {false, "unreachable", "cannot reach upstream proxy", "not-checked", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.u);
    const Stats before = statsNow();
    Json got = check();
    expectFound(got, c.want, c.u, before, statsNow());
  }
}

// One that accepts and never answers: the check ends by the connector's own limits, says what it
// met, and leaves nothing open. Until the user asks, nothing connects to it.
TEST_F(Check, SilentUpstreamsEndByTheConnectorsLimitsAndAreClosed) {
  struct Case {
    std::string type;
    Want want;
    bool waits;  // for the limit: a step after the connection waits for an answer
  } cases[] = {
      {"socks5", {false, "protocol", "upstream is not a SOCKS5 proxy (no greeting reply)", "not-reached", true}, true},
      {"https", {false, "protocol", "TLS handshake with upstream proxy failed", "not-checked", true}, true},
      // Plain HTTP has nothing to ask before a destination: the connection is all there is.
      {"http", {true, "", "", "not-checked", true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    SilentPeer silent;
    ASSERT_GT(silent.port(), 0);
    Upstream u{c.type, "127.0.0.1", silent.port(), "user", "secret-pass"};
    use(u);
    // Setting it and asking for the status reach nothing.
    EXPECT_EQ(call("GET", "/api/status").status, 200u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(silent.take(), 0);

    const Stats before = statsNow();
    const auto t0 = Clock::now();
    Json got = check();
    const auto took = Clock::now() - t0;
    expectFound(got, c.want, u, before, statsNow());
    if (c.waits) {
      EXPECT_GE(took, kHandshake - 100ms);
      EXPECT_GE(got.value("ms", int64_t{0}), (kHandshake - 100ms).count());
    }
    EXPECT_LT(took, kDial + kHandshake + 2s);
    EXPECT_EQ(silent.take(), 1);
    EXPECT_TRUE(silent.allClosed(2s));
  }
}

TEST_F(Check, WithoutUpstreamNothingIsTriedAndTheMissingOneIsNamed) {
  const Stats before = statsNow();
  Json got = check();
  EXPECT_EQ(got.dump(), R"({"code":"no-upstream","error":"no upstream proxy set: choose one in the Quorvane Vantry extension","login":"not-reached","ms":0,"ok":false,"reachable":false,"upstream":null})");
  const Stats after = statsNow();
  EXPECT_EQ(after.lastErrCode, "no-upstream");
  EXPECT_EQ(after.failed, before.failed + 1);
}

TEST_F(Check, OnlyPostWithTheTokenChecksAndABodyPlaysNoPart) {
  SilentPeer silent;
  use(Upstream{"http", "127.0.0.1", silent.port()});
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    bool token;
    unsigned status;
    std::string answerStart;
  } cases[] = {
      {"GET", {}, std::nullopt, true, 405, "{\"ok\":false}\n"},
      {"HEAD", {}, std::nullopt, true, 405, ""},
      {"POST", {}, std::nullopt, false, 401, R"({"error":"unauthorized","ok":false})"},
      {"POST", {}, std::nullopt, true, 200, R"({"login":"not-checked","ms":)"},
      {"POST", {{"Content-Type", "application/json"}}, "{}", true, 200, R"({"login":"not-checked","ms":)"},
      {"POST", {{"Content-Type", "text/plain"}}, "whatever", true, 200, R"({"login":"not-checked","ms":)"},
  };
  int checks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body.value_or("(no body)"));
    Reply r = call(c.method, "/api/check", c.headers, c.body, c.token);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.answerStart)) << r.body;
    if (c.status == 200) ++checks;
  }
  EXPECT_EQ(silent.take(), checks);
}

// The upstream changes while its check is under way: the answer tells of the one checked, and
// the new one's last results stay clear.
TEST_F(Check, ResultOfAReplacedUpstreamIsNotNoted) {
  SilentPeer silent;
  Upstream old{"socks5", "127.0.0.1", silent.port()};
  use(old);
  Client pending(port, 10s);
  pending.send(request("POST", "/api/check"));
  ASSERT_TRUE(waitFor([&] { return silent.take() == 1; }, 2s));
  const Upstream now{"http", "127.0.0.1", closedPort()};
  use(now);
  auto r = pending.read();
  ASSERT_TRUE(r);
  auto got = Json::parse(r->body);
  EXPECT_EQ(got.value("code", ""), "protocol");
  EXPECT_EQ(got["upstream"]["type"], "socks5");
  const Stats after = statsNow();
  EXPECT_EQ(after.lastErrAt, 0);
  EXPECT_EQ(after.lastErrMsg, "");
  EXPECT_EQ(after.failed, 0);
}

// A check may take longer than the server gives a request to be read and answered; the answer
// still comes, and the connection serves the next request.
class CheckOnTightServer : public Check {
 protected:
  ControlLimits limits() const override {
    ControlLimits l;
    l.header = 300ms;
    l.request = 500ms;
    l.write = 500ms;
    return l;
  }
};

TEST_F(CheckOnTightServer, TheAnswerOutlastsTheServersOwnLimits) {
  SilentPeer silent;
  use(Upstream{"socks5", "127.0.0.1", silent.port(), "user", "pass"});
  Client c(port, 10s);
  const auto t0 = Clock::now();
  Json got = check(&c);
  EXPECT_GE(Clock::now() - t0, kHandshake - 100ms);
  EXPECT_EQ(got.value("error", ""), "upstream is not a SOCKS5 proxy (no greeting reply)");
  c.send(request("GET", "/api/ping"));
  auto ping = c.read();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200u);
}

}  // namespace
}  // namespace vh::test
