// Against the built helper process: a client or a site that sends chunk framing without end (a
// chunk-size line, a trailer section) is answered and cut off, many connections without the login
// that send heads without end cost a bounded total, and the helper's peak resident memory does
// not grow with what was sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>

#include "http_peers.hpp"
#include "proxy/http.hpp"
#include "proxy/proxy.hpp"
#include "support/peers.hpp"
#include "support/proc.hpp"

namespace vh::test {
namespace {

using namespace std::chrono_literals;

const Login kUpLogin{"hostile", "hostile-pass-1"};
// Per case: far more than any limit of the helper's, small enough to stay quick.
constexpr size_t kFlood = 64u << 20;
constexpr auto kFloodTime = 20s;
// Growth of the helper's peak resident memory over all cases that still counts as flat.
constexpr long kFlatKiB = 16 * 1024;

// A figure of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"), or -1 where the system has none.
long statusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key + ":")) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}
// The peak resident memory of pid.
long peakKiB(pid_t pid) { return statusKiB(pid, "VmHWM"); }

// Sends kFlood bytes of filler in pieces, until the peer stops taking them or time is up.
size_t flood(Browser& b, char filler) {
  const std::string piece(64 << 10, filler);
  const auto until = std::chrono::steady_clock::now() + kFloodTime;
  size_t sent = 0;
  while (sent < kFlood && std::chrono::steady_clock::now() < until) {
    if (!b.send(piece)) break;
    sent += piece.size();
  }
  return sent;
}

// An AddressSanitizer build of the helper holds its redzones, its quarantine of freed memory and
// unoptimised coroutine frames besides: its resident memory says nothing of the product's.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAsan = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
#else
constexpr bool kAsan = false;
#endif

// Keyless floods: many connections at once, none of which ever logs in.
constexpr int kCrowd = 500;
// What all of them may cost the helper at their peak, whatever each sends: a few tens of MiB.
constexpr long kCrowdKiB = 40 * 1024;
// Each phase of a flood (sending, waiting for the answers) ends by this.
constexpr auto kCrowdTime = 20s;

// Connections to one port, driven from the test's thread without blocking: each sends the same
// bytes as fast as the helper takes them, and keeps what comes back.
class Crowd {
 public:
  Crowd(int port, int n) : got_(static_cast<size_t>(n)), sent_(static_cast<size_t>(n)), ended_(static_cast<size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) ::close(fd);
        break;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      fds_.push_back(fd);
    }
  }
  ~Crowd() {
    for (int fd : fds_) ::close(fd);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  size_t size() const { return fds_.size(); }
  const std::string& got(size_t i) const { return got_[i]; }

  // Sends payload on every connection until each has sent all of it or cannot send any more,
  // or the time is up; reads meanwhile.
  void send(const std::string& payload) {
    const auto until = std::chrono::steady_clock::now() + kCrowdTime;
    while (std::chrono::steady_clock::now() < until) {
      bool more = false;
      std::vector<pollfd> p;
      for (size_t i = 0; i < fds_.size(); ++i) {
        short ev = POLLIN;
        if (sent_[i] < payload.size() && !ended_[i]) {
          ev |= POLLOUT;
          more = true;
        }
        p.push_back({fds_[i], ev, 0});
      }
      if (!more) return;
      ::poll(p.data(), p.size(), 100);
      for (size_t i = 0; i < p.size(); ++i) {
        if (p[i].revents & POLLIN) take(i);
        if ((p[i].revents & (POLLOUT | POLLERR | POLLHUP)) && sent_[i] < payload.size() && !ended_[i]) {
          ssize_t n = ::send(fds_[i], payload.data() + sent_[i], payload.size() - sent_[i], MSG_NOSIGNAL);
          if (n > 0) sent_[i] += static_cast<size_t>(n);
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ended_[i] = true;
        }
      }
    }
  }

  // Reads until every connection has got want or ended, or nothing came for quiet, or the time
  // is up.
  void settle(const std::string& want, std::chrono::milliseconds quiet) {
    const auto until = std::chrono::steady_clock::now() + kCrowdTime;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until && std::chrono::steady_clock::now() - last < quiet) {
      std::vector<pollfd> p;
      std::vector<size_t> which;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (got_[i] == want || ended_[i]) continue;
        p.push_back({fds_[i], POLLIN, 0});
        which.push_back(i);
      }
      if (p.empty()) return;
      ::poll(p.data(), p.size(), 100);
      for (size_t k = 0; k < p.size(); ++k)
        if (p[k].revents & (POLLIN | POLLERR | POLLHUP)) {
          take(which[k]);
          last = std::chrono::steady_clock::now();
        }
    }
  }

 private:
  void take(size_t i) {
    char buf[4096];
    ssize_t n = ::recv(fds_[i], buf, sizeof buf, 0);
    if (n > 0) {
      got_[i].append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      ended_[i] = true;
    }
  }

  std::vector<int> fds_;
  std::vector<std::string> got_;
  std::vector<size_t> sent_;
  std::vector<bool> ended_;
};

// A request head of `lines` fields of about 1 KB each that never ends.
std::string endlessHead(int lines) {
  std::string h = "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n";
  for (int i = 0; i < lines; ++i) h += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  return h;
}

class HostileMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peakKiB(::getpid()) < 0) GTEST_SKIP() << "no /proc/<pid>/status here: peak resident memory cannot be read";
    if (!haveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
    socks = startMicrosocks(kUpLogin);
    ASSERT_TRUE(socks.ok()) << socks.error();
    helper = Child({VH_BINARY, "--background"}, {{"HOME", dir / "home"},
                                                {"QVVH_CONFIG_DIR", dir / "cfg"},
                                                {"QVVH_ALLOW_LOCAL_UPSTREAM", "1"},
                                                {"QVVH_NO_PIPELINE", "1"}});
    nlohmann::json st;
    ASSERT_TRUE(waitFor(
        [&] {
          st = nlohmann::json::parse(slurp(dir / "cfg/state.json"), nullptr, false);
          return st.is_object() && st.value("pid", 0) == helper.pid();
        },
        10s, 50ms));
    ASSERT_TRUE(waitForPort(st["controlPort"].get<int>(), 5s));
    proxyPort = st["proxyPort"];
    controlPort = st["controlPort"];
    token = st["token"];
    nlohmann::json up = {{"type", "socks5"},        {"host", "127.0.0.1"},           {"port", socks.port()},
                         {"username", kUpLogin.user}, {"password", kUpLogin.pass}};
    auto r = control("POST", "/api/upstream", up.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->raw;
    key = nlohmann::json::parse(r->body)["proxyAuth"]["password"];
    loop = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    if (loop.joinable()) loop.join();
  }

  std::optional<Reply> control(const std::string& method, const std::string& path, const std::string& body) {
    Browser b(controlPort);
    if (!b.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(controlPort) +
                "\r\nX-QV-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body))
      return std::nullopt;
    return b.reply();
  }
  std::string authLine() const {
    return "Proxy-Authorization: Basic " + encodeBase64("qvvantry:" + key) + "\r\n";
  }

  TempDir dir;
  Peer socks;
  Child helper;
  int proxyPort = 0, controlPort = 0;
  std::string token, key;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(io)};
  std::thread loop;
};

TEST_F(HostileMemory, EndlessChunkFramingIsCutOffWithoutGrowth) {
  // The site reads a request head and then floods a chunked answer with what the path asks for;
  // the rest of the request is read and dropped.
  // Shared with the site's script, which may still be sending when the test is done with it.
  auto siteSent = std::make_shared<std::atomic<size_t>>(0);
  Site site(io, [siteSent](SiteConn& c, SiteLog& log) -> Task<void> {
    auto h = co_await c.head();
    if (!h) co_return;
    log.note(firstLine(*h));
    std::string lead;
    if (h->find(" /line ") != std::string::npos) lead = "1;";
    if (h->find(" /trailer ") != std::string::npos) lead = "0\r\nX: ";
    if (lead.empty()) {
      co_await c.waitEnd();
      co_return;
    }
    bool ok = co_await c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + lead);
    const std::string piece(64 << 10, 'x');
    const auto until = std::chrono::steady_clock::now() + kFloodTime;
    while (ok && *siteSent < kFlood && std::chrono::steady_clock::now() < until) {
      ok = co_await c.send(piece);
      if (ok) *siteSent += piece.size();
    }
  });
  const std::string url = "http://" + site.hostPort();
  const std::string controlHost = "Host: 127.0.0.1:" + std::to_string(controlPort) + "\r\n";
  struct Case {
    const char* name;
    bool toControl;
    std::string request;  // head and the start of the framing that never ends
    char filler;          // what the browser then floods with; 0: the site floods
    std::string answer;   // exact, or a status line prefix when it ends with a space
  } cases[] = {
      {"control: chunk line", true,
       "POST /api/ping HTTP/1.1\r\n" + controlHost + "X-QV-Token: " + token +
           "\r\nTransfer-Encoding: chunked\r\n\r\n1;",
       'e', "HTTP/1.1 200 "},
      {"control: trailer section, no token", true,
       "POST /api/ping HTTP/1.1\r\n" + controlHost + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: ", 't',
       "HTTP/1.1 401 "},
      {"proxy: the browser's chunk line", false,
       "POST " + url + "/up HTTP/1.1\r\n" + authLine() + "Transfer-Encoding: chunked\r\n\r\n1;", 'e',
       refusedPage(400, "bad request")},
      {"proxy: the browser's trailer section", false,
       "POST " + url + "/up HTTP/1.1\r\n" + authLine() + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: ", 't',
       refusedPage(400, "bad request")},
      {"proxy: the site's chunk line", false, "GET " + url + "/line HTTP/1.1\r\n" + authLine() + "\r\n", 0,
       badAnswerPage("http_response_transfer_coding")},
      {"proxy: the site's trailer section", false, "GET " + url + "/trailer HTTP/1.1\r\n" + authLine() + "\r\n", 0,
       badAnswerPage("http_response_transfer_coding")},
  };
  // One ordinary exchange first, so that what the helper sets up once is in the baseline.
  {
    auto r = control("GET", "/api/status", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  const long before = peakKiB(helper.pid());
  ASSERT_GT(before, 0);
  for (const auto& c : cases) {
    *siteSent = 0;
    Browser b(c.toControl ? controlPort : proxyPort, 25s);
    ASSERT_TRUE(b.ok()) << c.name;
    ASSERT_TRUE(b.send(c.request)) << c.name;
    size_t sent = 0;
    std::thread sender;
    if (c.filler) sender = std::thread([&] { sent = flood(b, c.filler); });
    std::string got = b.rest();
    if (sender.joinable()) sender.join();
    if (c.answer.ends_with(" "))
      EXPECT_TRUE(got.starts_with(c.answer)) << c.name << ": " << got.substr(0, 200);
    else
      EXPECT_EQ(got, c.answer) << c.name;
    const size_t flooded = c.filler ? sent : siteSent->load();
    const long peak = peakKiB(helper.pid());
    ASSERT_GT(peak, 0) << c.name << ": the helper's status is gone";
    EXPECT_LT(peak - before, kFlatKiB) << c.name << " after " << flooded << " bytes";
  }
  EXPECT_TRUE(helper.running());
  // Still serving.
  auto r = control("GET", "/api/ping", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// 500 connections without the login, each sending a request head that never ends: those over the
// keyless head limit (all, at about 1 MB each) and those past the shared budget (heads that stall
// below the limit) get the 431 page, the rest are held; SOCKS5 clients that never finish their
// login hold nothing that grows. The helper's peak resident memory grows by a few tens of MiB at
// most, nothing is logged for them, and once they are gone a keyless request is answered again.
TEST_F(HostileMemory, KeylessConnectionsHoldABoundedTotal) {
  raiseOpenFileLimit();
  if (kAsan) std::cout << "AddressSanitizer build: what the helper answers is checked, its memory is not\n";
  const std::string tooLarge = refusedPage(431, "request head too large");
  const std::string kLoginDemand =
      "HTTP/1.1 407 Proxy Authentication Required\r\n"
      "Proxy-Authenticate: Basic realm=\"Quorvane Vantry Helper\", charset=\"UTF-8\"\r\n"
      "Content-Length: 0\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive\r\n\r\n";
  const std::string socksUnfinished = std::string("\x05\x01\x02\x01\xff", 5) + std::string(100, 'u');
  struct Case {
    const char* name;
    std::string payload;
    std::string answer;  // what each connection gets, when it is answered
    bool allAnswered;    // every connection gets it (else only those past the budget)
  } cases[] = {
      {"connections that send nothing", "", "", true},
      {"heads of about 1 MB that never end", endlessHead(1000), tooLarge, true},
      // 500 of them are more than the budget holds.
      {"heads that stall below the limit", endlessHead(60), tooLarge, false},
      {"SOCKS5 logins that never end", socksUnfinished, std::string("\x05\x02", 2), true},
  };
  {
    auto r = control("GET", "/api/status", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  const std::string log = slurp(dir / "cfg/helper.log");
  const long before = peakKiB(helper.pid());
  ASSERT_GT(before, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Crowd crowd(proxyPort, kCrowd);
    ASSERT_EQ(crowd.size(), static_cast<size_t>(kCrowd));
    crowd.send(c.payload);
    crowd.settle(c.answer, c.allAnswered ? kCrowdTime : std::chrono::milliseconds(1000));
    // Measured once the helper serves every one of them.
    EXPECT_TRUE(waitFor(
        [&] {
          auto r = control("GET", "/api/status", "");
          auto st = r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
          return st.is_object() && st["stats"]["active"].get<int>() >= kCrowd;
        },
        5s, 20ms));
    const long peak = peakKiB(helper.pid());
    const long now = statusKiB(helper.pid(), "VmRSS");
    ASSERT_GT(peak, 0) << "the helper's status is gone";
    if (!kAsan) {
      EXPECT_LT(peak - before, kCrowdKiB) << "now " << now << " KiB, before " << before << " KiB";
    }
    size_t answered = 0, other = 0;
    for (size_t i = 0; i < crowd.size(); ++i) {
      if (crowd.got(i) == c.answer)
        ++answered;
      else if (!crowd.got(i).empty())
        ++other;
    }
    EXPECT_EQ(other, 0u) << "first: " << [&] {
      for (size_t i = 0; i < crowd.size(); ++i)
        if (!crowd.got(i).empty() && crowd.got(i) != c.answer) return crowd.got(i).substr(0, 200);
      return std::string();
    }();
    if (c.allAnswered)
      EXPECT_EQ(answered, crowd.size());
    else
      EXPECT_GT(answered, 0u);
  }
  // Once they are gone, what they held is given back: a keyless request is asked for the login.
  std::string got;
  EXPECT_TRUE(waitFor(
      [&] {
        Browser b(proxyPort, 2s);
        if (!b.send("GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\n\r\n")) return false;
        auto r = b.reply();
        got = r ? r->raw : "";
        return got == kLoginDemand;
      },
      10s, 100ms))
      << got;
  EXPECT_TRUE(helper.running());
  // Nothing is logged for the crowd; the refused logins of the last requests make one line.
  const std::string after = slurp(dir / "cfg/helper.log");
  ASSERT_TRUE(after.starts_with(log)) << after;
  const std::string added = after.substr(log.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_TRUE(added.ends_with(" proxy: local login refused\n")) << added;
}

}  // namespace
}  // namespace vh::test
