// Each kind of failure the HTTP front end answers itself, met for real: upstreams that are down,
// that never answer, that refuse the login or the destination, that show a certificate for
// another name; no upstream at all; requests it refuses; a site whose answer it cannot pass on.
// What the browser gets: the page's status and text as ever, and the exact Proxy-Status field,
// which names no upstream host, port or login. A SOCKS5 browser hears a refused login as such.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "http_peers.hpp"
#include "support/loop.hpp"
#include "support/peers.hpp"

namespace vh::test {
namespace {

using namespace std::chrono_literals;

const Login kUpLogin{"statususer", "status-pass-7"};
const std::string kKey = "9a8b7c6d5e4f30211203f4e5d6c7b8a99a8b7c6d5e4f3021";

std::string authLine() { return "Proxy-Authorization: Basic " + encodeBase64("qvvantry:" + kKey) + "\r\n"; }

// A loopback listener that takes connections into its queue and never answers them.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, backlog) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Fills the accept queue, so that the kernel drops every new connection's first packet: a
  // connect to it waits for its caller's limit.
  void fillQueue() {
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
    std::this_thread::sleep_for(100ms);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

class FrontEndFailures : public ::testing::Test, protected ProxyOnThread {
 protected:
  static constexpr auto kLimit = 1s;  // the connector's, for each step

  static void SetUpTestSuite() {
    ::setenv("QVVH_NO_PIPELINE", "1", 1);
    ::setenv("QVVH_ALLOW_LOCAL_UPSTREAM", "1", 1);
  }
  void SetUp() override {
    for (const char* p : {"/usr/bin/microsocks", "/usr/bin/tinyproxy", "/usr/bin/stunnel4"})
      if (!haveProgram(p)) GTEST_SKIP() << p << " not installed";
    socks = startMicrosocks(kUpLogin);
    ASSERT_TRUE(socks.ok()) << socks.error();
    tiny = startTinyproxy(kUpLogin);
    ASSERT_TRUE(tiny.ok()) << tiny.error();
    ca = std::make_unique<TestCA>();
    ASSERT_TRUE(ca->ok()) << ca->error();
    auto other = ca->issue({"other.invalid"}, {"192.0.2.77"});
    ASSERT_TRUE(other);
    wrongName = startStunnel(tiny.port(), *other);
    ASSERT_TRUE(wrongName.ok()) << wrongName.error();
    ca->trustInThisProcess();
    auto failed = start(kKey, upstream("socks5", socks.port(), kUpLogin));
    ASSERT_FALSE(failed) << *failed;
    callOn(io, [&] {
      UpstreamLimits l;
      l.dial = kLimit;
      l.handshake = kLimit;
      px->connector().setLimits(l);
    });
  }
  void TearDown() override {
    stop();
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }

  // Upstreams are named "localhost", so that the answer can be searched for the name.
  static vh::Upstream upstream(const std::string& type, int port, const Login& login = {},
                               const std::string& host = "localhost") {
    vh::Upstream u{type, host, port, login.user, login.pass};
    auto ok = u.validate();
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    return u;
  }
  void use(const std::optional<vh::Upstream>& u) {
    callOn(io, [&] {
      px->setUpstream(std::nullopt);
      px->setUpstream(u);
    });
  }

  Peer socks, tiny, wrongName;
  std::unique_ptr<TestCA> ca;
};

TEST_F(FrontEndFailures, EachKindNamesItsCause) {
  SilentListener silent;
  SilentListener full(0);
  full.fillQueue();
  const int dead = freePort();
  const int closedSite = freePort();
  // Sites behind the upstream, each with a way of answering that cannot be passed on.
  Site garbage(io, [](SiteConn& c, SiteLog&) -> Task<void> {
    auto h = co_await c.head();
    if (h) co_await c.send("NOT HTTP AT ALL\r\n\r\n");
    co_await c.waitEnd();
  });
  Site mute(io, [](SiteConn& c, SiteLog&) -> Task<void> { co_await c.head(); });
  Site cut(io, [](SiteConn& c, SiteLog&) -> Task<void> {
    auto h = co_await c.head();
    if (h) co_await c.send("HTTP/1.1 200 OK\r\nContent-Le");
  });
  const Login wrong{kUpLogin.user, "not-the-password"};
  auto get = [&](const std::string& target) { return "GET http://" + target + "/ HTTP/1.1\r\n" + authLine() + "\r\n"; };
  auto connect = [&](const std::string& target) { return "CONNECT " + target + " HTTP/1.1\r\n" + authLine() + "\r\n"; };
  const std::string site = "127.0.0.1:" + std::to_string(closedSite);
  const std::string tls = "TLS handshake with upstream proxy failed";
  const std::string httpAuth = "upstream HTTP proxy rejected the username or password";
  struct Case {
    const char* name;
    std::optional<vh::Upstream> up;
    std::string request;
    int status;
    std::string page;   // the page's message
    std::string field;  // Proxy-Status after the helper's name
  } cases[] = {
      {"no upstream", std::nullopt, connect("example.com:443"), 502, "upstream failed",
       "error=proxy_configuration_error; details=\"no upstream proxy set: choose one in the Quorvane Vantry extension\""},
      {"upstream down", upstream("http", dead, kUpLogin), connect("example.com:443"), 502, "upstream failed",
       "error=connection_refused; details=\"cannot reach upstream proxy\""},
      // By address: a name might have an address that refuses at once.
      {"upstream takes no connection", upstream("socks5", full.port(), kUpLogin, "127.0.0.1"), connect("example.com:443"), 504,
       "upstream failed", "error=connection_timeout; details=\"upstream proxy did not answer\""},
      {"SOCKS5 upstream connects and never answers", upstream("socks5", silent.port(), kUpLogin),
       get("example.com"), 502, "upstream failed",
       "error=http_protocol_error; details=\"upstream is not a SOCKS5 proxy (no greeting reply)\""},
      {"TLS upstream connects and never answers", upstream("https", silent.port(), kUpLogin), connect("example.com:443"),
       502, "upstream failed", "error=connection_read_timeout; details=\"" + tls + "\""},
      {"SOCKS5 upstream refuses the login", upstream("socks5", socks.port(), wrong), connect(site), 502,
       "upstream failed",
       "error=proxy_configuration_error; details=\"upstream SOCKS5 proxy rejected the username or password\""},
      {"SOCKS5 upstream wants a login", upstream("socks5", socks.port()), connect(site), 502, "upstream failed",
       "error=proxy_configuration_error; details=\"upstream SOCKS5 proxy requires a username and password\""},
      {"HTTP upstream refuses the login (401)", upstream("http", tiny.port(), wrong), connect(site), 502,
       "upstream failed", "error=proxy_configuration_error; received-status=401; details=\"" + httpAuth + "\""},
      {"HTTP upstream wants a login (407)", upstream("http", tiny.port()), get(site), 502, "upstream failed",
       "error=proxy_configuration_error; received-status=407; details=\"" + httpAuth + "\""},
      {"certificate for another name", upstream("https", wrongName.port(), kUpLogin), connect(site), 502,
       "upstream failed", "error=tls_certificate_error; details=\"" + tls + "\""},
      {"destination refused behind the upstream", upstream("socks5", socks.port(), kUpLogin), connect(site), 502,
       "upstream failed", "error=connection_refused; details=\"upstream: connection refused by target\""},
      {"bad request", upstream("socks5", socks.port(), kUpLogin),
       "GET http://example.com/ HTTP/1.1\r\nNo colon here\r\n" + authLine() + "\r\n", 400, "bad request",
       "error=http_request_error; details=\"bad request\""},
      {"bad CONNECT target", upstream("socks5", socks.port(), kUpLogin), connect("example.com:0"), 400,
       "bad CONNECT target", "error=http_request_error; details=\"bad CONNECT target\""},
      {"not a proxy request", upstream("socks5", socks.port(), kUpLogin),
       "GET / HTTP/1.1\r\nHost: example.com\r\n" + authLine() + "\r\n", 400, "this is a local proxy, not a web server",
       "error=http_request_error; details=\"this is a local proxy, not a web server\""},
      {"head too large", upstream("socks5", socks.port(), kUpLogin),
       "GET http://example.com/ HTTP/1.1\r\nX-Pad: " + std::string(1100000, 'p') + "\r\n" + authLine() + "\r\n", 431,
       "request head too large", "error=http_request_error; details=\"request head too large\""},
      {"site answers what is no HTTP", upstream("socks5", socks.port(), kUpLogin), get(garbage.hostPort()), 502,
       "bad answer from the site", "error=http_protocol_error; details=\"bad answer from the site\""},
      {"site closes without an answer", upstream("socks5", socks.port(), kUpLogin), get(mute.hostPort()), 502,
       "bad answer from the site", "error=connection_terminated; details=\"bad answer from the site\""},
      {"site cuts its answer short", upstream("socks5", socks.port(), kUpLogin), get(cut.hostPort()), 502,
       "bad answer from the site", "error=http_response_incomplete; details=\"bad answer from the site\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    use(c.up);
    Browser b(px->port, 10s);
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.send(c.request));
    auto r = b.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "Quorvane Vantry Helper: " + c.page + "\n");
    const std::string field = r->header("Proxy-Status").value_or("(none)");
    EXPECT_EQ(field, "QuorvaneVantryHelper; " + c.field);
    EXPECT_EQ(r->head.find("localhost"), std::string::npos) << r->head;
    if (c.up) {
      EXPECT_EQ(r->head.find(":" + std::to_string(c.up->port)), std::string::npos) << r->head;
      EXPECT_EQ(r->head.find(kUpLogin.user), std::string::npos) << r->head;
      EXPECT_EQ(r->head.find(c.up->password.empty() ? "\x01" : c.up->password), std::string::npos) << r->head;
    }
    EXPECT_TRUE(b.ended());
  }
}

// A wrong password at an HTTP upstream that answers 401 is a refused login for a SOCKS5 browser
// as well: REP 0x02, as for 407, and the last problem names it; a 403 stays the destination's.
TEST_F(FrontEndFailures, SocksBrowserHearsTheRefusedLogin) {
  const std::string httpAuth = "upstream HTTP proxy rejected the username or password";
  const Login wrong{kUpLogin.user, "not-the-password"};
  auto socksConnect = [&](const std::string& host, int port) {
    Browser b(px->port, 10s);
    EXPECT_TRUE(b.send(std::string("\x05\x01\x02", 3)));
    EXPECT_EQ(b.read(2), std::string("\x05\x02", 2));
    EXPECT_TRUE(b.send("\x01" + std::string(1, 8) + "qvvantry" + std::string(1, static_cast<char>(kKey.size())) + kKey));
    EXPECT_EQ(b.read(2), std::string("\x01\x00", 2));
    std::string req = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host;
    req.push_back(static_cast<char>(port >> 8));
    req.push_back(static_cast<char>(port & 0xff));
    EXPECT_TRUE(b.send(req));
    std::string rep = b.read(10);
    return rep.size() == 10 ? static_cast<int>(static_cast<unsigned char>(rep[1])) : -1;
  };
  use(upstream("http", tiny.port(), wrong));
  EXPECT_EQ(socksConnect("example.com", 443), 0x02);
  Stats st = callOn(io, [&] { return px->stats(); });
  EXPECT_EQ(st.lastErrCode, "auth");
  EXPECT_EQ(st.lastErrMsg, httpAuth);

  use(upstream("http", tiny.port()));
  EXPECT_EQ(socksConnect("example.com", 443), 0x02);
  EXPECT_EQ(callOn(io, [&] { return px->stats(); }).lastErrCode, "auth");
}

}  // namespace
}  // namespace vh::test
