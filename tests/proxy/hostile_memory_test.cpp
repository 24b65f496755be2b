// Against the built helper process: a client or a site that sends chunk framing without end (a
// chunk-size line, a trailer section) is answered and cut off, and the helper's peak resident
// memory does not grow with what was sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "http_peers.hpp"
#include "proxy/http.hpp"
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

// The peak resident memory of pid, or -1 where the system has no /proc/<pid>/status to tell it.
long peakKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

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
       httpErrText(400, "bad request")},
      {"proxy: the browser's trailer section", false,
       "POST " + url + "/up HTTP/1.1\r\n" + authLine() + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: ", 't',
       httpErrText(400, "bad request")},
      {"proxy: the site's chunk line", false, "GET " + url + "/line HTTP/1.1\r\n" + authLine() + "\r\n", 0,
       httpErrText(502, "bad answer from the site")},
      {"proxy: the site's trailer section", false, "GET " + url + "/trailer HTTP/1.1\r\n" + authLine() + "\r\n", 0,
       httpErrText(502, "bad answer from the site")},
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

}  // namespace
}  // namespace vh::test
