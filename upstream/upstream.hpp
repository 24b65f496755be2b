#pragma once
// upstream/: the way out through the upstream proxy: reaching it (its addresses raced, TLS for
// "https"), its handshakes (SOCKS5, pipelined once it is known to take that, and HTTP CONNECT),
// the connections made ready ahead of the tunnels, and the user's check. This header: the settings
// value, its kind and validation, the typed errors a dial returns, deadlines, and the SOCKS5
// address field.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/jsontext.hpp"
#include "stream/conn.hpp"

namespace vh {

// What went wrong on the way to a destination; the text of each is codeText's.
enum class UpstreamCode {
  noUpstream,   // no upstream set
  unreachable,  // the upstream proxy could not be reached, or closed on us
  timeout,      // it did not answer in time
  protocol,     // it answered, but not as the protocol says
  auth,         // it refused the login
  target,       // it answered, but the destination was out of reach
  pipeline,     // a pipelined handshake failed in a way a step-by-step one may not
};

// The text written out for a code (statistics, status document, logs); never compared.
std::string_view codeText(UpstreamCode c);

struct UpstreamError {
  UpstreamCode code = UpstreamCode::unreachable;
  std::string msg;
  // Where it came from: the SOCKS5 reply byte the upstream sent, or the system's error, or the
  // status an HTTP upstream answered.
  std::optional<uint8_t> socksReply;
  error_code sysError;
  std::optional<int> httpStatus;

  std::string error() const { return std::string(codeText(code)) + ": " + msg; }
  // The origin is detail behind the message: two errors that say the same are the same.
  bool operator==(const UpstreamError& o) const { return code == o.code && msg == o.msg; }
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

// The earlier of until and limit from now: a step bounded both by its caller's deadline and by a
// limit of its own.
inline Deadline earlier(Deadline until, std::chrono::steady_clock::duration limit) {
  return std::min(until, std::chrono::steady_clock::now() + limit);
}

template <class T>
using UpResult = std::expected<T, UpstreamError>;

struct SocksAddr {
  std::string host;
  int64_t port = 0;
  bool operator==(const SocksAddr&) const = default;
};

// What an upstream speaks: SOCKS5, HTTP CONNECT, or HTTP CONNECT inside TLS.
enum class UpstreamKind { socks5, http, https };

// The kind a type text names exactly ("socks5", "http", "https"); nothing for any other text.
std::optional<UpstreamKind> kindNamed(std::string_view type);

// The upstream settings: a plain value. Dialing through them is the Connector's.
struct Upstream {
  std::string type;  // the text the settings and the view carry
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;

  // Normalises in place, then checks; the error text is the message shown to the caller.
  std::expected<void, std::string> validate();
  UpstreamView view() const;
  bool operator==(const Upstream&) const = default;
  std::string addr() const;
  // What type names: HTTP CONNECT for any other text, which validate refuses.
  UpstreamKind kind() const { return kindNamed(type).value_or(UpstreamKind::http); }
};

// Absent upstreams compare equal to each other only.
inline bool equal(const std::optional<Upstream>& a, const std::optional<Upstream>& b) { return a == b; }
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

}  // namespace vh
