// The running helper, told to use upstreams that refuse, are down or show a wrong certificate:
// what curl -v shows of each failure (the Proxy-Status field), what the status document keeps as
// the last problem, and what helper.log holds after a burst of failed connections and refused
// local logins: every failure counted, a bounded number of lines, no host name or login in them.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include "common/base64.hpp"
#include "instance/client.hpp"
#include "instance/state.hpp"
#include "support/peers.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const test::Login kUpLogin{"failuser", "fail-pass-4"};

// One exchange on a fresh connection to 127.0.0.1:port: bytes sent, then everything until the
// peer ends (within a few seconds).
std::string talk(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

class HelperFailures : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/bin/microsocks", "/usr/bin/tinyproxy", "/usr/bin/stunnel4", "/usr/bin/curl"})
      if (!test::haveProgram(p)) GTEST_SKIP() << p << " not installed";
    socks = test::startMicrosocks(kUpLogin);
    ASSERT_TRUE(socks.ok()) << socks.error();
    tiny = test::startTinyproxy(kUpLogin);
    ASSERT_TRUE(tiny.ok()) << tiny.error();
    ASSERT_TRUE(ca.ok()) << ca.error();
    auto other = ca.issue({"other.invalid"}, {"192.0.2.77"});
    ASSERT_TRUE(other);
    wrongName = test::startStunnel(tiny.port(), *other);
    ASSERT_TRUE(wrongName.ok()) << wrongName.error();

    helper = test::Child({VH_BINARY, "--background"}, {{"HOME", dir / "home"},
                                                       {"QVVH_CONFIG_DIR", dir / "cfg"},
                                                       {"QVVH_ALLOW_LOCAL_UPSTREAM", "1"},
                                                       {"QVVH_NO_PIPELINE", "1"},
                                                       {"SSL_CERT_FILE", ca.caFile()}});
    ::setenv("QVVH_CONFIG_DIR", (dir / "cfg").c_str(), 1);
    ASSERT_TRUE(test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms));
    auto status = controlCall(*st, "GET", "/api/status", std::nullopt);
    ASSERT_TRUE(status) << status.error();
    key = (*status)["proxyAuth"]["password"];
    ASSERT_FALSE(key.empty()) << status->dump();
  }
  void TearDown() override { ::unsetenv("QVVH_CONFIG_DIR"); }

  // Upstreams are named "localhost": the name must show nowhere.
  void use(const std::string& type, int port, const test::Login& login) {
    Json up = {{"type", type}, {"host", "localhost"}, {"port", port}};
    if (!login.user.empty()) up["username"] = login.user;
    if (!login.pass.empty()) up["password"] = login.pass;
    auto set = controlCall(*st, "POST", "/api/upstream", up);
    ASSERT_TRUE(set) << set.error();
    ASSERT_EQ((*set)["ok"], true) << set->dump();
  }
  Json stats() {
    auto s = controlCall(*st, "GET", "/api/status", std::nullopt);
    EXPECT_TRUE(s) << s.error();
    return s ? (*s)["stats"] : Json();
  }
  // curl -v through the HTTP port; what it printed about the proxy's answer.
  test::RunResult curl(const std::string& url) {
    return test::run({"/usr/bin/curl", "-v", "-sS", "--max-time", "20", "-o", "/dev/null", "-x",
                      "http://qvvantry:" + key + "@127.0.0.1:" + std::to_string((*st)->proxyPort), url},
                     {}, "", 30s);
  }
  std::string log() { return test::slurp(dir / "cfg/helper.log"); }

  test::TempDir dir;
  test::Peer socks, tiny, wrongName;
  test::TestCA ca;
  test::Child helper;
  std::optional<ProvenState> st;
  std::string key;
};

TEST_F(HelperFailures, CurlSeesTheCauseThePageKeepsItAndTheLogCountsIt) {
  test::EchoOrigin origin;
  const int closedSite = test::freePort(), dead = test::freePort();
  const std::string site = "127.0.0.1:" + std::to_string(origin.port());
  const test::Login wrong{kUpLogin.user, "wrong-pass-0"};
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string url;     // https: a CONNECT; http: a plain request
    std::string field;   // the Proxy-Status curl shows, after the helper's name
    std::string code;    // the last problem's code afterwards
    std::string error;   // and its message
  } cases[] = {
      {"no upstream", [] {}, "http://" + site + "/",
       "error=proxy_configuration_error; details=\"no upstream proxy set: choose one in the Quorvane Vantry extension\"",
       "no-upstream", "no upstream proxy set: choose one in the Quorvane Vantry extension"},
      {"HTTP upstream answers a wrong password with 401", [&] { use("http", tiny.port(), wrong); },
       "https://" + site + "/",
       "error=proxy_configuration_error; received-status=401; details=\"upstream HTTP proxy rejected the username or "
       "password\"",
       "auth", "upstream HTTP proxy rejected the username or password"},
      {"SOCKS5 upstream refuses a wrong password", [&] { use("socks5", socks.port(), wrong); }, "http://" + site + "/",
       "error=proxy_configuration_error; details=\"upstream SOCKS5 proxy rejected the username or password\"", "auth",
       "upstream SOCKS5 proxy rejected the username or password"},
      {"certificate for another name", [&] { use("https", wrongName.port(), kUpLogin); }, "https://" + site + "/",
       "error=tls_certificate_error; details=\"TLS handshake with upstream proxy failed\"", "protocol",
       "TLS handshake with upstream proxy failed"},
      {"upstream down", [&] { use("socks5", dead, kUpLogin); }, "https://" + site + "/",
       "error=connection_refused; details=\"cannot reach upstream proxy\"", "unreachable", "cannot reach upstream proxy"},
      // The destination's refusal is no problem of the upstream's: the last one stays.
      {"destination refused behind the upstream", [] {}, "", "", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.code.empty()) {
      // What the upstream before it left stands; this one works but the site refuses.
      const Json before = stats();
      use("socks5", socks.port(), kUpLogin);
      auto r = curl("http://127.0.0.1:" + std::to_string(closedSite) + "/");
      EXPECT_NE(r.err.find("< HTTP/1.1 502 Bad Gateway"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("< Proxy-Status: QuorvaneVantryHelper; error=connection_refused; "
                           "details=\"upstream: connection refused by target\""),
                std::string::npos)
          << r.err;
      const Json after = stats();
      EXPECT_EQ(after["failed"], before["failed"].get<int64_t>() + 1);
      EXPECT_EQ(after["lastErrorAt"], 0) << "cleared by the upstream change, and not set by the site's refusal";
      continue;
    }
    c.setUp();
    auto r = curl(c.url);
    EXPECT_NE(r.err.find("< HTTP/1.1 502 Bad Gateway"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("< Proxy-Status: QuorvaneVantryHelper; " + c.field), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("localhost"), std::string::npos) << r.err;
    const Json s = stats();
    EXPECT_EQ(s["lastErrorCode"], c.code) << s.dump();
    EXPECT_EQ(s["lastError"], c.error) << s.dump();
    EXPECT_GT(s["lastErrorAt"].get<int64_t>(), 0);
  }

  // A burst: 200 failed connections through each front end and 100 refused local logins, in
  // bounded loops.
  use("socks5", dead, kUpLogin);
  const auto t0 = Clock::now();
  const std::string badKey = "Proxy-Authorization: Basic " + encodeBase64("qvvantry:wrong") + "\r\n";
  const std::string socksLogin = std::string("\x01\x08qvvantry", 10) + static_cast<char>(key.size()) + key;
  for (int i = 0; i < 100 && Clock::now() - t0 < 30s; ++i) {
    EXPECT_EQ(talk(static_cast<int>((*st)->proxyPort), "CONNECT " + site + " HTTP/1.1\r\nProxy-Authorization: Basic " +
                                             encodeBase64("qvvantry:" + key) + "\r\n\r\n")
                  .substr(0, 12),
              "HTTP/1.1 502");
    EXPECT_EQ(talk(static_cast<int>((*st)->proxyPort), std::string("\x05\x01\x02", 3) + socksLogin +
                                             std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10))
                  .substr(2, 4),
              std::string("\x01\x00\x05\x01", 4));
    EXPECT_EQ(talk(static_cast<int>((*st)->proxyPort), "GET http://" + site + "/ HTTP/1.1\r\n" + badKey + "Connection: close\r\n\r\n")
                  .substr(0, 12),
              "HTTP/1.1 407");
  }
  const Json final = stats();
  EXPECT_EQ(helper.stop(SIGTERM), 0);
  const auto elapsed = Clock::now() - t0;

  // Per code: the first line, one more a minute at most, and the rest at the stop; the counts
  // add up to what the statistics counted.
  std::map<std::string, int> lines, counted;
  std::istringstream in(log());
  const std::regex failed(R"(^\S+ \S+ proxy: connection failed \(([a-z-]+)\): .+?( \((\d+) times? since the last line\))?$)");
  const std::regex refused(R"(^\S+ \S+ proxy: local login refused( \((\d+) times? since the last line\))?$)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, failed)) {
      lines[m[1]]++;
      counted[m[1]] += m[3].matched ? std::stoi(m[3]) : 1;
    } else if (std::regex_match(l, m, refused)) {
      lines["local login"]++;
      counted["local login"] += m[2].matched ? std::stoi(m[2]) : 1;
    } else {
      EXPECT_EQ(l.find("proxy: "), std::string::npos) << l;
    }
    for (const std::string& secret : {std::string("localhost"), kUpLogin.user, kUpLogin.pass, wrong.pass, key,
                                      ":" + std::to_string(socks.port()), ":" + std::to_string(tiny.port()),
                                      ":" + std::to_string(wrongName.port()), ":" + std::to_string(dead)})
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  const int bound = 2 + static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(elapsed).count());
  for (const auto& [code, n] : lines) EXPECT_LE(n, bound) << code;
  int total = 0;
  for (const auto& [code, n] : counted)
    if (code != "local login") total += n;
  EXPECT_EQ(total, final["failed"].get<int>()) << log();
  EXPECT_EQ(counted["local login"], final["authDenied"].get<int>()) << log();
  EXPECT_GE(counted["unreachable"], 201);
  EXPECT_GE(counted["local login"], 100);
  for (const char* code : {"no-upstream", "auth", "protocol", "unreachable", "target"})
    EXPECT_GE(lines[code], 1) << code << "\n" << log();
}

}  // namespace
}  // namespace vh
