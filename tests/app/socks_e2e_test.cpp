// A browser-side client (curl) through the running helper's SOCKS5 port and every kind of real
// upstream, fetching a file from a local origin: the bytes received are the bytes served.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "instance/client.hpp"
#include "instance/state.hpp"
#include "support/peers.hpp"
#include "support/proc.hpp"

namespace vh {
namespace {

using namespace std::chrono_literals;

const test::Login kUpLogin{"e2euser", "e2e-pass-9"};

struct Kind {
  const char* name;
  const char* type;
  bool pipelining;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

class CurlThroughHelper : public ::testing::TestWithParam<Kind> {};

TEST_P(CurlThroughHelper, FileArrivesWhole) {
  const Kind k = GetParam();
  test::TempDir dir;
  // The origin: a folder served over HTTP on loopback.
  const std::string body = pattern(24 << 20);
  { std::ofstream(dir / "big.bin", std::ios::binary) << body; }
  int originPort = test::freePort();
  test::Child origin({"/usr/bin/python3", "-m", "http.server", std::to_string(originPort), "--bind", "127.0.0.1",
                      "--directory", dir.path()});
  ASSERT_TRUE(test::waitForPort(originPort, 10s));

  // The upstream, real.
  test::Peer upstream, front;
  std::unique_ptr<test::TestCA> ca;
  vh::Json up = {{"type", k.type}, {"host", "127.0.0.1"}, {"username", kUpLogin.user}, {"password", kUpLogin.pass}};
  test::EnvChanges env = {{"HOME", dir / "home"},
                          {"QVVH_CONFIG_DIR", dir / "cfg"},
                          {"QVVH_ALLOW_LOCAL_UPSTREAM", "1"},
                          {"QVVH_NO_PIPELINE", k.pipelining ? std::optional<std::string>() : "1"}};
  std::string which = k.name;
  if (which == "microsocks") {
    if (!test::haveProgram("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks not installed";
    upstream = test::startMicrosocks(kUpLogin);
  } else if (which == "dante") {
    if (!test::haveProgram("/usr/sbin/danted")) GTEST_SKIP() << "dante-server not installed";
    upstream = test::startDante();
    up["username"] = test::danteLogin().user;
    up["password"] = test::danteLogin().pass;
  } else {
    if (!test::haveProgram("/usr/bin/tinyproxy")) GTEST_SKIP() << "tinyproxy not installed";
    upstream = test::startTinyproxy(kUpLogin);
  }
  ASSERT_TRUE(upstream.ok()) << upstream.error();
  up["port"] = upstream.port();
  if (which == "stunnel+tinyproxy") {
    if (!test::haveProgram("/usr/bin/stunnel4")) GTEST_SKIP() << "stunnel4 not installed";
    ca = std::make_unique<test::TestCA>();
    ASSERT_TRUE(ca->ok()) << ca->error();
    auto cert = ca->issue({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(cert);
    front = test::startStunnel(upstream.port(), *cert);
    ASSERT_TRUE(front.ok()) << front.error();
    up["port"] = front.port();
    env["SSL_CERT_FILE"] = ca->caFile();
  }

  test::Child helper({VH_BINARY, "--background"}, env);
  setenv("QVVH_CONFIG_DIR", (dir / "cfg").c_str(), 1);
  std::optional<ProvenState> st;
  ASSERT_TRUE(test::waitFor([&] { return (st = aliveState()).has_value(); }, 10s, 50ms));
  auto set = controlCall(*st, "POST", "/api/upstream", up);
  ASSERT_TRUE(set) << set.error();
  ASSERT_EQ((*set)["ok"], true) << set->dump();
  std::string key = (*set)["proxyAuth"]["password"];

  auto r = test::run({"/usr/bin/curl", "-sS", "--max-time", "60", "-o", dir / "got.bin", "-w", "%{http_code}",
                      "-x", "socks5h://qvvantry:" + key + "@127.0.0.1:" + std::to_string((*st)->proxyPort),
                      "http://127.0.0.1:" + std::to_string(originPort) + "/big.bin"},
                     {}, "", 90s);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "200");
  std::string got = test::slurp(dir / "got.bin");
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the file arrived changed";

  // A wrong key is refused and counted.
  auto bad = test::run({"/usr/bin/curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-x",
                        "socks5h://qvvantry:wrong@127.0.0.1:" + std::to_string((*st)->proxyPort),
                        "http://127.0.0.1:" + std::to_string(originPort) + "/big.bin"},
                       {}, "", 30s);
  EXPECT_NE(bad.status, 0);

  // The counters move once the tunnel has ended.
  vh::Json stats;
  EXPECT_TRUE(test::waitFor(
      [&] {
        auto s = controlCall(*st, "GET", "/api/status", std::nullopt);
        if (!s) return false;
        stats = (*s)["stats"];
        return stats["active"] == 0 && stats["bytesDown"].get<int64_t>() >= static_cast<int64_t>(body.size());
      },
      10s, 100ms))
      << stats.dump();
  EXPECT_EQ(stats["failed"], 0);
  EXPECT_EQ(stats["authDenied"], 1);
  EXPECT_GT(stats["lastOk"].get<int64_t>(), 0);
  EXPECT_GT(stats["bytesUp"].get<int64_t>(), 0);

  EXPECT_EQ(helper.stop(SIGTERM), 0);
  unsetenv("QVVH_CONFIG_DIR");
}

INSTANTIATE_TEST_SUITE_P(Upstreams, CurlThroughHelper,
                         ::testing::Values(Kind{"microsocks", "socks5", false}, Kind{"dante", "socks5", true},
                                           Kind{"tinyproxy", "http", true},
                                           Kind{"stunnel+tinyproxy", "https", true}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (auto& c : n)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

}  // namespace
}  // namespace vh
