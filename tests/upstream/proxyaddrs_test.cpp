// The upstream proxy's addresses on their own: the resolver's answer put in order, IP literals
// taken as they are, and the host cache (fresh, stale, forgotten, bounded), with a fake resolver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakedns.hpp"
#include "harness.hpp"
#include "upstream/proxyaddrs.hpp"

namespace vh {
namespace {

using namespace vh::test;
using Addrs = std::expected<std::vector<std::string>, error_code>;

class ProxyAddrs : public ::testing::Test {
 protected:
  void SetUp() override { addrs_.setResolver(dns_.resolver()); }
  Addrs resolve(const std::string& host) {
    return runTask(io_, addrs_.resolve(Clock::now() + 25s, host)).value_or(Addrs(std::vector<std::string>{"hung"}));
  }

  asio::io_context io_;
  FakeDns dns_;
  ProxyAddresses addrs_;
};

TEST_F(ProxyAddrs, ResolveOrderAndLiterals) {
  dns_.set("mixed.test", {"::1", "127.0.0.3", "2001:db8::5", "::ffff:127.0.0.4", "127.0.0.5"});
  auto r = resolve("mixed.test");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"127.0.0.3", "127.0.0.4", "127.0.0.5", "::1", "2001:db8::5"}));

  for (const char* lit : {"127.0.0.1", "::1", "::ffff:127.0.0.1", "2001:DB8::1"}) {
    auto l = resolve(lit);
    EXPECT_EQ(l, Addrs{std::vector<std::string>{lit}});
    EXPECT_EQ(dns_.calls[lit], 0);
  }
}

TEST_F(ProxyAddrs, CacheFreshStaleAndFailures) {
  dns_.set("cache.test", {"127.0.0.7"});
  EXPECT_EQ(resolve("cache.test"), Addrs{std::vector<std::string>{"127.0.0.7"}});
  dns_.set("cache.test", {"127.0.0.8"});
  EXPECT_EQ(resolve("cache.test"), Addrs{std::vector<std::string>{"127.0.0.7"}});  // fresh: not asked again
  EXPECT_EQ(dns_.calls["cache.test"], 1);

  addrs_.setLimits(15s, 0s);  // every entry stale from now on
  EXPECT_EQ(resolve("cache.test"), Addrs{std::vector<std::string>{"127.0.0.8"}});
  dns_.fail("cache.test", asio::error::host_not_found);
  auto stale = resolve("cache.test");
  EXPECT_EQ(stale, Addrs{std::vector<std::string>{"127.0.0.8"}});  // no error either
  dns_.answers["cache.test"] = std::vector<asio::ip::address>{};  // empty answer: stale entry too
  EXPECT_EQ(resolve("cache.test"), Addrs{std::vector<std::string>{"127.0.0.8"}});
  EXPECT_EQ(dns_.calls["cache.test"], 4);

  addrs_.forget("cache.test");
  auto gone = resolve("cache.test");
  EXPECT_EQ(gone, Addrs{std::vector<std::string>{}});  // an empty answer carries no error
  dns_.fail("cache.test", asio::error::host_not_found);
  EXPECT_EQ(resolve("cache.test"), Addrs{std::unexpected(error_code(asio::error::host_not_found))});
}

// Names come from the upstream too (its UDP relays): the cache stays bounded, losing its oldest.
TEST_F(ProxyAddrs, CacheHoldsABoundedNumberOfNames) {
  const size_t n = ProxyAddresses::kMaxCachedHosts;
  for (size_t i = 0; i <= n; ++i) dns_.set("h" + std::to_string(i) + ".test", {"127.0.0.9"});
  for (size_t i = 0; i <= n; ++i) ASSERT_TRUE(resolve("h" + std::to_string(i) + ".test"));
  // h0 was the oldest when the last name came in: asked again. The newest is still cached.
  resolve("h0.test");
  resolve("h" + std::to_string(n) + ".test");
  EXPECT_EQ(dns_.calls["h0.test"], 2);
  EXPECT_EQ(dns_.calls["h" + std::to_string(n) + ".test"], 1);
}

}  // namespace
}  // namespace vh
