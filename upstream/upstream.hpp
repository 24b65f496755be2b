#pragma once
// The upstream proxy: its settings, their validation, the coded errors of the connector, the
// SOCKS5 address field, and the connector that turns "host:port" into a stream through it.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsontext.hpp"
#include "upstream/conn.hpp"

namespace vh {

struct UpstreamError {
  std::string code;
  std::string msg;
  std::string error() const { return code + ": " + msg; }
  bool operator==(const UpstreamError&) const = default;
};

// The one shared value for "no upstream set".
extern const UpstreamError errNoUpstream;

struct UpstreamView {
  std::string type;
  std::string host;
  int64_t port = 0;
  bool hasLogin = false;
  OrderedJson toJson() const;  // declared field order
};

using Deadline = std::chrono::steady_clock::time_point;

template <class T>
using UpResult = std::expected<T, UpstreamError>;

struct SocksAddr {
  std::string host;
  int64_t port = 0;
  bool operator==(const SocksAddr&) const = default;
};

struct Upstream {
  std::string type;
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;

  // Normalises in place, then checks; the error text is the message shown to the caller.
  std::expected<void, std::string> validate();
  UpstreamView view() const;
  bool equal(const Upstream& o) const;
  std::string addr() const;

  // Connection through the upstream to host:port, ready to relay, no deadline left on it.
  Task<UpResult<ConnPtr>> dialTCP(Deadline ctx, std::string host, int64_t port) const;
  // Connection to the upstream proxy itself (TLS for "https").
  Task<UpResult<ConnPtr>> dialProxy(Deadline ctx) const;
  Task<UpResult<SocksAddr>> socksRequest(Conn& c, uint8_t cmd, std::string_view host, int64_t port) const;
  Task<std::optional<UpstreamError>> socksPipelined(Conn& c, std::string_view host, int64_t port) const;
  Task<UpResult<ConnPtr>> httpConnect(ConnPtr c, std::string_view host, int64_t port) const;
  bool canPipeline() const;
  void noPipeline() const;
};

// Absent upstreams compare equal to each other only.
bool equal(const std::optional<Upstream>& a, const std::optional<Upstream>& b);
std::optional<UpstreamView> view(const std::optional<Upstream>& u);

bool isLoopbackHost(std::string_view host);

// Decodes the control API's JSON body into u: keys matched exactly, else case-insensitively;
// unknown keys ignored; a value of the wrong type is an error.
std::expected<void, std::string> upstreamFromJson(const Json& j, Upstream& u);

// Whether host may be named to the upstream as a destination: an IP literal without brackets or
// zone, or a name of 1 to 255 bytes of ASCII letters, digits, '-', '_' and '.'. Anything else could
// carry line ends, separators or a second address into the bytes sent upstream.
bool validDestHost(std::string_view host);
// The connector's answer to a destination that fails validDestHost, before anything is sent.
extern const UpstreamError errBadDestHost;

// A host that fails validDestHost is written as an empty name, which no upstream can reach.
std::string encodeSocksAddr(std::string_view host, int64_t port);
// Reads exactly one address field from c. Errors: the stream's own, or "bad address type"
// (reported as errBadAddrType).
extern const error_code errBadAddrType;
Task<std::expected<SocksAddr, error_code>> readSocksAddr(Conn& c);

std::string socksReplyText(uint8_t code);

// The upstream proxy's addresses as texts, IPv4 first: the host itself for an IP literal, else
// through the host cache. An error only when nothing could be found.
struct ProxyHostAddrs {
  std::vector<std::string> ips;
  error_code err;
};
Task<ProxyHostAddrs> resolveProxyHost(Deadline ctx, std::string host);
void forgetProxyHost(const std::string& host);

}  // namespace vh
