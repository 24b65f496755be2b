// What the log says about failures a peer can repeat at will: a flood of failed connection
// attempts of every kind and of refused local logins gives at most one line per code a minute,
// each later line with the count since the last; no line names a host or a login.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/log.hpp"
#include "support/loop.hpp"
#include "proxy/failurelog.hpp"
#include "proxy/proxy.hpp"
#include "support/proc.hpp"

namespace vh::test {
namespace {

using namespace std::chrono_literals;
using C = UpstreamCode;

const std::string kPrefix = "proxy: connection failed ";

// One failure of each kind the connector reports, with a message it gives for it (made when
// asked for: errNoUpstream may not be there yet while statics are made).
const std::vector<UpstreamError>& kinds() {
  static const std::vector<UpstreamError> all = {
      errNoUpstream,
      {C::unreachable, "cannot reach upstream proxy", {}, asio::error::connection_refused},
      {C::timeout, "upstream proxy did not answer"},
      {C::protocol, "TLS handshake with upstream proxy failed"},
      {C::auth, "upstream HTTP proxy rejected the username or password", {}, {}, 401},
      {C::target, "upstream: connection refused by target", 5},
  };
  return all;
}

// 200 failures of each kind and 200 refused logins within one second, interleaved: the first of
// each writes its line at once, the rest wait for the minute; the first after it tells how many
// it stands for, and carries the latest message of its code.
TEST(FailureLog, AFloodGivesOneLinePerCodeAMinute) {
  FailureLog log;
  const auto t0 = FailureLog::Clock::time_point() + 1h;
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    const auto at = t0 + i * 5ms;
    for (const auto& e : kinds())
      if (auto l = log.attempt(e, at)) lines.push_back(*l);
    if (auto l = log.refusedLogin(at)) lines.push_back(*l);
  }
  const std::vector<std::string> first = {
      kPrefix + "(no-upstream): no upstream proxy set: choose one in the Quorvane Vantry extension",
      kPrefix + "(unreachable): cannot reach upstream proxy",
      kPrefix + "(timeout): upstream proxy did not answer",
      kPrefix + "(protocol): TLS handshake with upstream proxy failed",
      kPrefix + "(auth): upstream HTTP proxy rejected the username or password",
      kPrefix + "(target): upstream: connection refused by target",
      "proxy: local login refused",
  };
  EXPECT_EQ(lines, first);

  // Within the minute, another message of a code is held as well; after it, one line per code.
  EXPECT_EQ(log.attempt({C::target, "upstream HTTP proxy answered 403", {}, {}, 403}, t0 + 59s), std::nullopt);
  lines.clear();
  for (const auto& e : kinds())
    if (auto l = log.attempt(e, t0 + 61s)) lines.push_back(*l);
  if (auto l = log.refusedLogin(t0 + 61s)) lines.push_back(*l);
  const std::vector<std::string> counted = {
      kPrefix + "(no-upstream): no upstream proxy set: choose one in the Quorvane Vantry extension (200 times since the last line)",
      kPrefix + "(unreachable): cannot reach upstream proxy (200 times since the last line)",
      kPrefix + "(timeout): upstream proxy did not answer (200 times since the last line)",
      kPrefix + "(protocol): TLS handshake with upstream proxy failed (200 times since the last line)",
      kPrefix + "(auth): upstream HTTP proxy rejected the username or password (200 times since the last line)",
      kPrefix + "(target): upstream: connection refused by target (201 times since the last line)",
      "proxy: local login refused (200 times since the last line)",
  };
  EXPECT_EQ(lines, counted);
  // A lone failure after a quiet minute is written as it is.
  EXPECT_EQ(log.attempt(kinds()[1], t0 + 200s), kPrefix + "(unreachable): cannot reach upstream proxy");
}

// Through the proxy: every failed dial and every refused login is counted, none is lost from
// the log when the helper stops, and the log holds no more than the bound.
TEST(FailureLog, ProxyLogsWhatItCountsWithinTheBound) {
  TempDir dir;
  ASSERT_TRUE(openLogFile(dir / "helper.log"));
  asio::io_context io;
  auto p = Proxy::listen(io.get_executor(), 0);
  ASSERT_TRUE(p.has_value());
  auto px = *p;
  Upstream u{"socks5", "upstream-host.test", 1080, "secret-user", "secret-pass"};
  px->setUpstream(u);
  for (int i = 0; i < 200; ++i) {
    for (const auto& e : kinds()) px->noteFailure(e);
    px->denied();
  }
  EXPECT_EQ(px->stats().failed, 200 * static_cast<int64_t>(kinds().size()));
  EXPECT_EQ(px->stats().authDenied, 200);
  flushThrottledLines();
  closeLogFile();
  std::istringstream in(readFile(dir / "helper.log").value_or(""));
  std::map<std::string, int> perKind;
  int count = 0;
  for (std::string l; std::getline(in, l);) {
    const std::string msg = l.substr(l.find(' ', l.find(' ') + 1) + 1);
    EXPECT_EQ(msg.find("upstream-host.test"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("secret"), std::string::npos) << msg;
    // Lines of other tests' making held back in this process may come with the flush.
    if (!msg.starts_with(kPrefix) && !msg.starts_with("proxy: local login refused")) continue;
    ++count;
    std::string kind = msg;
    if (msg.ends_with(" since the last line)")) {
      EXPECT_TRUE(msg.ends_with(" (199 times since the last line)")) << msg;
      kind.resize(msg.rfind(" ("));
    }
    perKind[kind]++;
  }
  // Per kind: the first, then the rest held back until the stop.
  EXPECT_EQ(count, 2 * (static_cast<int>(kinds().size()) + 1));
  for (const auto& [kind, n] : perKind) EXPECT_EQ(n, 2) << kind;
  EXPECT_EQ(perKind.size(), kinds().size() + 1);
}

}  // namespace
}  // namespace vh::test
