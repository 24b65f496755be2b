#pragma once
// What tests may change in the connector: its time limits and the resolver that finds the
// upstream proxy's addresses. The program runs with the defaults and the platform's resolver.
#include <chrono>
#include <functional>
#include <vector>

#include "upstream/upstream.hpp"

namespace vh {

struct UpstreamLimits {
  std::chrono::steady_clock::duration dial = std::chrono::seconds(15);         // per attempt; TLS handshake
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(20);    // SOCKS5 / CONNECT handshake
  std::chrono::steady_clock::duration cacheFresh = std::chrono::seconds(300);  // host cache entries
};

UpstreamLimits upstreamLimits();
void setUpstreamLimits(const UpstreamLimits& l);

using ResolvedAddrs = std::expected<std::vector<asio::ip::address>, error_code>;
// Addresses of a name (IPv4 and IPv6) in the resolver's order. Completes by `until` at the
// latest, with timed_out when it ran out of time.
using HostResolver = std::function<Task<ResolvedAddrs>(std::string host, Deadline until)>;

// Replaces the resolver for every later lookup; an empty function brings the platform's back.
void setHostResolver(HostResolver r);
Task<ResolvedAddrs> platformResolve(std::string host, Deadline until);

}  // namespace vh
