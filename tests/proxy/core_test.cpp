// The proxy core on real loopback sockets: listening, admission, dispatch on the first byte, the
// handshake deadline, accounting, the local login, the upstream slot and the statistics.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <vector>

#include "common/files.hpp"
#include "common/log.hpp"
#include "fake_upstream.hpp"
#include "support/loop.hpp"
#include "support/proc.hpp"
#include "proxy/loopback.hpp"
#include "proxy/proxy.hpp"

namespace vh::test {
namespace {

class ProxyCore : public ::testing::Test, public Loop {
 protected:
  void SetUp() override {
    auto p = Proxy::listen(ex(), 0);
    ASSERT_TRUE(p.has_value()) << p.error();
    px = *p;
    asio::co_spawn(io, px->serve(), [this](std::exception_ptr) { serveEnded = true; });
  }
  void TearDown() override {
    if (px) px->close();
  }

  std::shared_ptr<Proxy> px;
  bool serveEnded = false;
};

vh::Upstream sampleUpstream(std::string pass = "secret") {
  return vh::Upstream{"socks5", "127.0.0.1", 1080, "user", std::move(pass)};
}

TEST(ProxyListen, PreferredPortOrFallback) {
  asio::io_context io;
  // Something else already holds this one.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int takenPort = taken.local_endpoint().port();
  int freeOne = freePort();

  struct Case {
    const char* name;
    int preferred;
    bool expectPreferred;
  } cases[] = {
      {"free preferred port", freeOne, true},
      {"preferred port in use", takenPort, false},
      {"negative port", -1, false},
      {"port beyond 65535", 70000, false},
  };
  for (const auto& c : cases) {
    auto p = Proxy::listen(io.get_executor(), c.preferred);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << (p ? "" : p.error());
    if (c.expectPreferred)
      EXPECT_EQ((*p)->port, c.preferred) << c.name;
    else
      EXPECT_NE((*p)->port, c.preferred) << c.name;
    EXPECT_GT((*p)->port, 0) << c.name;
    EXPECT_TRUE(waitForPort((*p)->port, 2s)) << c.name;
    (*p)->close();
    io.poll();
  }
}

TEST(ProxyListen, RaisesOpenFileLimitToHard) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to test against";
  // Lowered in a child, so this test process keeps its own limit.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit low = before;
    low.rlim_cur = 64;
    if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(2);
    uint64_t got = raiseOpenFileLimit();
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    _exit(got == before.rlim_max && now.rlim_cur == before.rlim_max ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs in a forked child: exit status 0 when accepting survived an exhausted descriptor table.
int acceptSurvivesNoDescriptors() {
  asio::io_context io;
  auto p = Proxy::listen(io.get_executor(), 0);
  if (!p) return 10;
  auto px = *p;
  bool serveEnded = false;
  asio::co_spawn(io, px->serve(), [&](std::exception_ptr) { serveEnded = true; });
  io.poll();
  // Timers, and the text of a system error (the accept loop's log line), once before the table
  // is full: under UBSan the first use of a polymorphic type is checked through a pipe, which
  // would fail below and read as a fault.
  asio::steady_timer warm(io, 1ms);
  warm.async_wait([](error_code) {});
  io.run_for(20ms);
  (void)error_code(EMFILE, boost::system::system_category()).message();

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  if (client < 0) return 11;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = 128;
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 12;
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers.push_back(fd);
  if (errno != EMFILE) return 13;

  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(px->port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 14;

  // Several failed accepts and their pauses.
  io.run_for(400ms);
  if (serveEnded) return 15;
  if (px->stats().total != 0) return 16;

  for (int fd : fillers) ::close(fd);
  auto end = std::chrono::steady_clock::now() + 5s;
  while (px->stats().total == 0 && std::chrono::steady_clock::now() < end) io.run_for(20ms);
  if (px->stats().total != 1) return 17;
  if (serveEnded) return 18;
  ::close(client);
  return 0;
}

TEST(ProxyServe, AcceptLoopSurvivesExhaustedDescriptors) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(acceptSurvivesNoDescriptors());
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 300 && (got = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(50 * 1000);
  if (got == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "child did not finish";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed in the child";
}

TEST_F(ProxyCore, CloseEndsServe) {
  run([&]() -> Task<void> {
    auto s = co_await connectTo(px->port);
    for (int i = 0; i < 200 && px->stats().total == 0; ++i) co_await sleepFor(5ms);
    px->close();
    for (int i = 0; i < 100 && !serveEnded; ++i) co_await sleepFor(10ms);
    EXPECT_TRUE(serveEnded);
    // An accepted connection is not touched by Close.
    EXPECT_FALSE(co_await seesEnd(s, 200ms));
  }());
  EXPECT_FALSE(waitForPort(px->port, 200ms));
}

TEST(ProxyAdmission, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},       {"127.255.3.9", true},      {"::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:127.8.0.2", true}, {"10.0.0.1", false},
      {"192.168.1.20", false},   {"0.0.0.0", false},         {"::", false},
      {"::ffff:10.0.0.1", false}, {"fe80::1", false},         {"128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackAddr(asio::ip::make_address(c.addr)), c.loopback) << c.addr;
}

struct FirstBytes {
  const char* name;
  std::string bytes;
  bool socks;
};
const FirstBytes kFirstBytes[] = {
    {"socks5 greeting", std::string("\x05\x02\x00\x02", 4), true},
    {"socks5 byte alone", std::string("\x05", 1), true},
    {"http GET", "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n\r\n", false},
    {"http CONNECT", "CONNECT example.test:443 HTTP/1.1\r\n\r\n", false},
    {"socks4", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9), false},
    {"nul byte", std::string("\x00\x05", 2), false},
};

// The first byte names the front end, and the front end gets every byte once: what was peeked,
// then what follows. A client that leaves, or says nothing until its deadline, names none.
TEST(ProxyPeek, FirstByteChoosesFrontEnd) {
  Loop loop;
  for (const auto& tc : kFirstBytes) {
    loop.run([&]() -> Task<void> {
      auto [client, ours] = co_await tcpPair();
      auto c = Conn::plain(std::move(ours));
      co_await writeStr(client, tc.bytes.substr(0, 1));
      auto front = co_await peekFrontEnd(*c);
      CO_ASSERT_TRUE(front.has_value());
      EXPECT_EQ(*front == FrontEnd::socks, tc.socks) << tc.name;
      co_await writeStr(client, tc.bytes.substr(1));
      client.shutdown(tcp::socket::shutdown_send);
      std::string got;
      char buf[256];
      for (;;) {
        auto r = co_await c->readSome(asio::buffer(buf));
        got.append(buf, r.n);
        if (r.ec || r.n == 0) break;
      }
      EXPECT_EQ(got, tc.bytes) << tc.name;
    }());
  }
  loop.run([&]() -> Task<void> {
    auto [leaving, ours] = co_await tcpPair();
    auto c = Conn::plain(std::move(ours));
    leaving.close();
    auto front = co_await peekFrontEnd(*c);
    EXPECT_FALSE(front.has_value()) << "a client that left";
    auto [silent, ours2] = co_await tcpPair();
    auto quiet = Conn::plain(std::move(ours2));
    quiet->setDeadline(100ms);
    front = co_await peekFrontEnd(*quiet);
    EXPECT_FALSE(front.has_value()) << "a client that said nothing";
  }());
}

// Whatever the first byte, the connection is counted as served while its front end has it, and
// closed and counted off once the front end is done with it.
TEST_F(ProxyCore, EveryFirstByteIsServedAndCountedOff) {
  int64_t total = 0;
  for (const auto& tc : kFirstBytes) {
    run([&]() -> Task<void> {
      auto s = co_await connectTo(px->port);
      co_await writeStr(s, tc.bytes);
      for (int i = 0; i < 200 && px->stats().total == total; ++i) co_await sleepFor(5ms);
      EXPECT_EQ(px->stats().active, 1) << tc.name;
      s.shutdown(tcp::socket::shutdown_send);
      // The connection is closed once the front end returns.
      auto [said, ended] = co_await readUntilEnd(s, 5s);
      EXPECT_TRUE(ended) << tc.name;
      for (int i = 0; i < 200 && px->stats().active != 0; ++i) co_await sleepFor(5ms);
    }());
    ++total;
    auto st = px->stats();
    EXPECT_EQ(st.active, 0) << tc.name;
    EXPECT_EQ(st.total, total) << tc.name;
  }
}

TEST_F(ProxyCore, SilentOrLeavingClientIsClosedAndCountedInTotalOnly) {
  px->handshakeLimit = 300ms;
  run([&]() -> Task<void> {
    auto silent = co_await connectTo(px->port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await seesEnd(silent, 5s));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);

    auto leaving = co_await connectTo(px->port);
    leaving.close();
    for (int i = 0; i < 200 && (px->stats().total != 2 || px->stats().active != 0); ++i) co_await sleepFor(10ms);
  }());
  // No front end had them (ProxyPeek above): nothing was refused or failed.
  auto st = px->stats();
  EXPECT_EQ(st.total, 2);
  EXPECT_EQ(st.active, 0);
  EXPECT_EQ(st.failed, 0);
  EXPECT_EQ(st.authDenied, 0);
}

// Both front ends wait for the rest of a handshake no longer than the client's deadline: the
// connection ends then, with nothing more said.
TEST_F(ProxyCore, HandshakeDeadlineStillBindsTheFrontEnd) {
  px->handshakeLimit = 300ms;
  // A head cut short; a SOCKS5 greeting (no login installed: none needed) and a request cut short.
  const std::string partial[] = {"GET ", std::string("\x05\x01\x00\x05\x01", 5)};
  for (const auto& p : partial) {
    run([&]() -> Task<void> {
      auto s = co_await connectTo(px->port);
      co_await writeStr(s, p);
      const auto start = std::chrono::steady_clock::now();
      auto [said, ended] = co_await readUntilEnd(s, 5s);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(ended) << p;
      EXPECT_GE(took, 250ms) << p;
      EXPECT_LT(took, 3s) << p;
      // The SOCKS5 greeting is answered before the request is waited for.
      EXPECT_EQ(said, p[0] == 5 ? std::string("\x05\x00", 2) : "") << p;
    }());
  }
  EXPECT_EQ(px->stats().active, 0);
}

TEST_F(ProxyCore, ActiveFollowsConnectionsInHandling) {
  constexpr int kClients = 5;
  run([&]() -> Task<void> {
    std::vector<tcp::socket> clients;
    // Each one waits in the HTTP front end for the rest of its head.
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(co_await connectTo(px->port));
      co_await writeStr(clients.back(), "X");
    }
    for (int i = 0; i < 200 && px->stats().total != kClients; ++i) co_await sleepFor(10ms);
    co_await sleepFor(50ms);
    auto st = px->stats();
    EXPECT_EQ(st.active, kClients);
    EXPECT_EQ(st.total, kClients);
    for (auto& c : clients) c.shutdown(tcp::socket::shutdown_send);
    for (auto& c : clients) EXPECT_TRUE(co_await seesEnd(c));
  }());
  auto st = px->stats();
  EXPECT_EQ(st.active, 0);
  EXPECT_EQ(st.total, kClients);
}

// Two faults in a row give one line at once; the count held back for the second is written when
// the helper stops, not lost. The fault here is the upstream's name lookup throwing, as a fault of
// ours would, under a tunnel's dial.
TEST_F(ProxyCore, InternalFaultIsCaughtLoggedAndCleanedUp) {
  TempDir dir;
  ASSERT_TRUE(openLogFile(dir / "helper.log"));
  int calls = 0;
  px->connector().setStandbyLimits(StandbyLimits{1s, 1s, 1s, 0});
  px->connector().setResolver([&](std::string, Deadline) -> Task<ResolvedAddrs> {
    ++calls;
    throw std::runtime_error("boom");
    co_return ResolvedAddrs{};
  });
  px->setUpstream(vh::Upstream{"http", "fault.test", 3128, "", ""});
  run([&]() -> Task<void> {
    for (int i = 0; i < 2; ++i) {
      auto faulty = co_await connectTo(px->port);
      co_await writeStr(faulty, "CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\n\r\n");
      EXPECT_TRUE(co_await seesEnd(faulty));
    }
    // The accept loop goes on serving.
    auto fine = co_await connectTo(px->port);
    co_await writeStr(fine, "G");
    fine.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(co_await seesEnd(fine));
  }());
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(serveEnded);
  auto st = px->stats();
  EXPECT_EQ(st.active, 0);
  EXPECT_EQ(st.total, 3);
  auto lines = [&] {
    auto log = readFile(dir / "helper.log");
    EXPECT_TRUE(log.has_value());
    std::vector<std::string> out;
    std::istringstream in(log.value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ', l.find(' ') + 1) + 1));
    return out;
  };
  EXPECT_EQ(lines(), std::vector<std::string>{"proxy: recovered from internal error"});
  flushThrottledLines();
  closeLogFile();
  const std::vector<std::string> want = {"proxy: recovered from internal error",
                                         "proxy: recovered from internal error (1 time since the last line)"};
  EXPECT_EQ(lines(), want);
}

TEST(ProxyLogin, KeyOK) {
  asio::io_context io;
  auto p = Proxy::listen(io.get_executor(), 0);
  ASSERT_TRUE(p.has_value());
  auto px = *p;
  // No login installed: anything goes.
  EXPECT_TRUE(px->login().admits("", ""));
  EXPECT_TRUE(px->login().admits("anyone", "anything"));

  px->setLocalKey("qvvantry", "0123456789abcdef");
  struct Case {
    const char* name;
    std::string user, pass;
    bool ok;
  } cases[] = {
      {"exact", "qvvantry", "0123456789abcdef", true},
      {"user same length other content", "qvvantrz", "0123456789abcdef", false},
      {"password one longer", "qvvantry", "0123456789abcdef0", false},
      {"password one shorter", "qvvantry", "0123456789abcde", false},
      {"password last byte differs", "qvvantry", "0123456789abcdee", false},
      {"both wrong", "nobody", "nothing", false},
      {"empty pair", "", "", false},
      {"swapped", "0123456789abcdef", "qvvantry", false},
      {"user with trailing nul", std::string("qvvantry\0", 9), "0123456789abcdef", false},
  };
  for (const auto& c : cases) EXPECT_EQ(px->login().admits(c.user, c.pass), c.ok) << c.name;
  px->close();
  io.poll();
}

TEST_F(ProxyCore, StatsRecordResults) {
  const UpstreamError timeout{UpstreamCode::timeout, "upstream did not answer"};
  const UpstreamError target{UpstreamCode::target, "connection refused by target"};
  const UpstreamError auth{UpstreamCode::auth, "login refused"};

  px->noteFailure(timeout);
  auto st = px->stats();
  EXPECT_EQ(st.failed, 1);
  EXPECT_GT(st.lastErrAt, 0);
  EXPECT_EQ(st.lastErrCode, "timeout");
  EXPECT_EQ(st.lastErrMsg, "upstream did not answer");
  EXPECT_EQ(st.lastOK, 0);
  const int64_t firstErrAt = st.lastErrAt;

  // The upstream itself answered: counted, but the last error stays the earlier one.
  px->noteFailure(target);
  st = px->stats();
  EXPECT_EQ(st.failed, 2);
  EXPECT_EQ(st.lastErrAt, firstErrAt);
  EXPECT_EQ(st.lastErrCode, "timeout");
  EXPECT_EQ(st.lastErrMsg, "upstream did not answer");

  // Success keeps the last error in view.
  px->noteSuccess();
  st = px->stats();
  EXPECT_EQ(st.failed, 2);
  EXPECT_GE(st.lastOK, firstErrAt);
  EXPECT_EQ(st.lastErrCode, "timeout");

  px->noteFailure(auth);
  st = px->stats();
  EXPECT_EQ(st.failed, 3);
  EXPECT_EQ(st.lastErrCode, "auth");
  EXPECT_EQ(st.lastErrMsg, "login refused");

  px->denied();
  px->denied();
  EXPECT_EQ(px->stats().authDenied, 2);
}

TEST_F(ProxyCore, DialWithoutUpstreamFailsWithoutNetwork) {
  run([&]() -> Task<void> {
    auto r = co_await px->dial(std::chrono::steady_clock::now() + 5s, "example.test", 443);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(r.error(), errNoUpstream);
  }());
  auto st = px->stats();
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(st.lastErrCode, "no-upstream");
  EXPECT_EQ(st.lastErrMsg, errNoUpstream.msg);
  EXPECT_GT(st.lastErrAt, 0);
  EXPECT_EQ(st.total, 0);
}

vh::Upstream localHttp(int port) { return vh::Upstream{"http", "127.0.0.1", port, "", ""}; }

// dial is the one gate to the upstream for both front ends: a destination that is no host name
// never gets a connection, while the names around it do.
TEST_F(ProxyCore, DialAcceptsOnlyHostNamesAndIpLiterals) {
  EnvVar noStandby("QVVH_NO_STANDBY", "1");  // counts one upstream connection per tunnel
  FakeConnectUpstream up(io);
  px->setUpstream(localHttp(up.port()));
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"a.test:80 HTTP/1.1\r\nHost: a\r\n\r\nGET http://evil.test/ HTTP/1.1\r\nX:", false},
      {"a.test\r\n", false},
      {std::string("a\0", 2), false},
      {"a b", false},
      {"a@b", false},
      {"", false},
      {std::string(256, 'a'), false},
      {"example.test", true},
      {"192.0.2.1", true},
      {"2001:db8::1", true},
      {std::string(255, 'a'), true},
  };
  std::vector<std::string> reached;
  for (const auto& c : cases) {
    run([&]() -> Task<void> {
      auto r = co_await px->dial(std::chrono::steady_clock::now() + 5s, c.host, 443);
      EXPECT_EQ(r.has_value(), c.ok) << c.host.substr(0, 40);
      if (r) (*r)->close();
      if (!c.ok && !r) {
        EXPECT_EQ(r.error(), errBadDestHost);
      }
    }());
    if (c.ok) reached.push_back(c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host);
  }
  EXPECT_EQ(up.accepted, static_cast<int>(reached.size()));
  ASSERT_EQ(up.heads.size(), reached.size());
  for (size_t i = 0; i < reached.size(); ++i)
    EXPECT_TRUE(up.heads[i].starts_with("CONNECT " + reached[i] + ":443 HTTP/1.1\r\n")) << up.heads[i];
}

// The connector may take longer than the caller's time; dial still returns by it, and the
// connection that comes later is closed, counted nowhere.
TEST_F(ProxyCore, DialReturnsByItsDeadlineAndClosesWhatComesLater) {
  FakeConnectUpstream up(io, 1500ms);
  px->setUpstream(localHttp(up.port()));
  run([&]() -> Task<void> {
    auto start = std::chrono::steady_clock::now();
    auto r = co_await px->dial(start + 200ms, "example.test", 443);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(r.error(), (UpstreamError{UpstreamCode::timeout, "upstream proxy did not answer"}));
    for (int i = 0; i < 300 && up.ended == 0; ++i) co_await sleepFor(10ms);
    EXPECT_EQ(up.ended, 1);
  }());
  auto st = px->stats();
  EXPECT_EQ(st.failed, 1);
  EXPECT_EQ(st.lastErrCode, "timeout");
  EXPECT_EQ(st.lastOK, 0);
}

// The HTTP front end's CONNECT target goes through the same gate: an error page, no upstream.
TEST_F(ProxyCore, HttpConnectToWhatIsNoHostNameReachesNoUpstream) {
  FakeConnectUpstream up(io);
  px->setUpstream(localHttp(up.port()));
  const std::string targets[] = {"user@a.test:443", "a%0d%0a.test:443", "a,b:443"};
  for (const auto& t : targets) {
    run([&]() -> Task<void> {
      auto s = co_await connectTo(px->port);
      co_await writeStr(s, "CONNECT " + t + " HTTP/1.1\r\nHost: " + t + "\r\n\r\n");
      auto got = co_await readToEnd(s, 5s);
      EXPECT_TRUE(got.starts_with("HTTP/1.1 502 ")) << t << ": " << got.substr(0, 40);
    }());
  }
  EXPECT_EQ(up.accepted, 0);
}

TEST_F(ProxyCore, StatsJsonKeysInOrder) {
  vh::Stats s;
  s.active = 1;
  s.total = 2;
  s.failed = 3;
  s.bytesUp = 4;
  s.bytesDown = 5;
  s.lastOK = 6;
  s.lastErrAt = 7;
  s.lastErrCode = "timeout";
  s.lastErrMsg = "a<b";
  s.authDenied = 8;
  EXPECT_EQ(jsonCompact(s.toJson()),
            "{\"active\":1,\"total\":2,\"failed\":3,\"bytesUp\":4,\"bytesDown\":5,\"lastOk\":6,"
            "\"lastErrorAt\":7,\"lastErrorCode\":\"timeout\",\"lastError\":\"a\\u003cb\",\"authDenied\":8}");
  EXPECT_EQ(jsonCompact(vh::Stats{}.toJson()),
            "{\"active\":0,\"total\":0,\"failed\":0,\"bytesUp\":0,\"bytesDown\":0,\"lastOk\":0,"
            "\"lastErrorAt\":0,\"lastErrorCode\":\"\",\"lastError\":\"\",\"authDenied\":0}");
}

// A served connection held open in the front end, to see whether an upstream change closes it.
class UpstreamSlot : public ProxyCore {
 protected:
  // A client admitted and waiting in the HTTP front end for the rest of its head.
  Task<tcp::socket> servedClient() {
    int64_t want = px->stats().total + 1;
    auto s = co_await connectTo(px->port);
    co_await writeStr(s, "G");
    for (int i = 0; i < 200 && px->stats().total < want; ++i) co_await sleepFor(5ms);
    co_return s;
  }
  void dirtyLastFields() {
    const UpstreamError e{UpstreamCode::unreachable, "no route"};
    px->noteFailure(e);
    px->noteSuccess();
    px->denied();
  }
};

TEST_F(UpstreamSlot, EqualChangedAndCleared) {
  run([&]() -> Task<void> {
    EXPECT_FALSE(px->upstream().has_value());
    // none -> none changes nothing
    dirtyLastFields();
    auto before = px->stats();
    EXPECT_FALSE(px->setUpstream(std::nullopt));
    auto st = px->stats();
    EXPECT_EQ(st.lastErrCode, before.lastErrCode);
    EXPECT_EQ(st.lastOK, before.lastOK);

    // first set: clears the four last fields, keeps the counters
    EXPECT_TRUE(px->setUpstream(sampleUpstream()));
    st = px->stats();
    EXPECT_EQ(st.lastOK, 0);
    EXPECT_EQ(st.lastErrAt, 0);
    EXPECT_EQ(st.lastErrCode, "");
    EXPECT_EQ(st.lastErrMsg, "");
    EXPECT_EQ(st.failed, before.failed);
    EXPECT_EQ(st.authDenied, before.authDenied);
    auto got = px->upstream();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == sampleUpstream());

    // the same settings again: false, nothing reset, nothing closed
    auto held = co_await servedClient();
    dirtyLastFields();
    before = px->stats();
    EXPECT_FALSE(px->setUpstream(sampleUpstream()));
    st = px->stats();
    EXPECT_EQ(st.lastErrAt, before.lastErrAt);
    EXPECT_EQ(st.lastErrCode, "unreachable");
    EXPECT_EQ(st.lastErrMsg, "no route");
    EXPECT_EQ(st.lastOK, before.lastOK);
    EXPECT_FALSE(co_await seesEnd(held, 200ms));
    EXPECT_EQ(px->stats().active, 1);

    // another password is another upstream: served connections are closed
    EXPECT_TRUE(px->setUpstream(sampleUpstream("other")));
    EXPECT_TRUE(co_await seesEnd(held));
    st = px->stats();
    EXPECT_EQ(st.lastErrCode, "");
    EXPECT_EQ(st.lastOK, 0);

    // clearing: true, closes again, counters kept
    auto held2 = co_await servedClient();
    dirtyLastFields();
    px->traffic().up += 11;
    px->traffic().down += 13;
    before = px->stats();
    EXPECT_TRUE(px->setUpstream(std::nullopt));
    EXPECT_TRUE(co_await seesEnd(held2));
    st = px->stats();
    EXPECT_EQ(st.lastOK, 0);
    EXPECT_EQ(st.lastErrAt, 0);
    EXPECT_EQ(st.lastErrCode, "");
    EXPECT_EQ(st.lastErrMsg, "");
    EXPECT_EQ(st.total, before.total);
    EXPECT_EQ(st.failed, before.failed);
    EXPECT_EQ(st.authDenied, before.authDenied);
    EXPECT_EQ(st.bytesUp, before.bytesUp);
    EXPECT_EQ(st.bytesDown, before.bytesDown);
    EXPECT_FALSE(px->upstream().has_value());
    for (int i = 0; i < 200 && px->stats().active != 0; ++i) co_await sleepFor(5ms);
    EXPECT_EQ(px->stats().active, 0);
  }());
}

TEST_F(UpstreamSlot, CopyIsPrivate) {
  EXPECT_TRUE(px->setUpstream(sampleUpstream()));
  auto copy = px->upstream();
  ASSERT_TRUE(copy.has_value());
  copy->password = "changed by caller";
  EXPECT_EQ(px->upstream()->password, "secret");
}

TEST_F(UpstreamSlot, ChangeEndsRunningRelay) {
  px->drainLimit = 30s;  // the change must not have to wait for the drain
  px->connector().setStandbyLimits(StandbyLimits{1s, 1s, 1s, 0});
  // An HTTP upstream that grants one tunnel; its end of it is the target.
  tcp::acceptor upstream(ex(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket target(ex());
  bool granted = false;
  asio::co_spawn(io, [&]() -> Task<void> {
    auto [ec, s] = co_await upstream.async_accept(tupleAwait);
    if (ec) co_return;
    std::string head;
    auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", tupleAwait);
    if (rec) co_return;
    target = std::move(s);
    granted = true;
    co_await writeStr(target, "HTTP/1.1 200 Connection established\r\n\r\n");
  }, asio::detached);
  ASSERT_TRUE(px->setUpstream(localHttp(upstream.local_endpoint().port())));
  run([&]() -> Task<void> {
    auto browser = co_await connectTo(px->port);
    co_await writeStr(browser, "CONNECT site.test:443 HTTP/1.1\r\nHost: site.test:443\r\n\r\n");
    std::string answer;
    auto [aec, an] = co_await asio::async_read_until(browser, asio::dynamic_buffer(answer), "\r\n\r\n", tupleAwait);
    CO_ASSERT_TRUE(!aec && granted);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
    co_await writeStr(browser, "hello");
    EXPECT_EQ(co_await readN(target, 5), "hello");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(px->setUpstream(sampleUpstream("new")));
    EXPECT_TRUE(co_await seesEnd(browser));
    EXPECT_TRUE(co_await seesEnd(target));
    // The relay has returned: the connection is served no more.
    for (int i = 0; i < 200 && px->stats().active != 0; ++i) co_await sleepFor(5ms);
    EXPECT_EQ(px->stats().active, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }());
  auto st = px->stats();
  EXPECT_EQ(st.active, 0);
  EXPECT_EQ(st.bytesUp, 5);
}

// Stopping ends every connection being served, as one group, and returns once they have ended;
// closing alone leaves them be (CloseEndsServe).
TEST_F(ProxyCore, StopEndsServedConnectionsAndWaitsForThem) {
  run([&]() -> Task<void> {
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(co_await connectTo(px->port));
      co_await writeStr(clients.back(), "G");
    }
    for (int i = 0; i < 200 && px->stats().active != 3; ++i) co_await sleepFor(5ms);
    CO_ASSERT_TRUE(px->stats().active == 3);
    const auto start = std::chrono::steady_clock::now();
    co_await px->stop(5s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(px->stats().active, 0);
    for (auto& c : clients) EXPECT_TRUE(co_await seesEnd(c));
    for (int i = 0; i < 100 && !serveEnded; ++i) co_await sleepFor(10ms);
    EXPECT_TRUE(serveEnded);
  }());
  EXPECT_FALSE(waitForPort(px->port, 200ms));
}

}  // namespace
}  // namespace vh::test
