// HTTP CONNECT client: one request, the reply head read and judged by HTTP/1.1 rules.
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <charconv>
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "http/token.hpp"
#include "common/version.hpp"
#include "upstream/httpconnect.hpp"
#include "upstream/iplit.hpp"

namespace vh {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Code = UpstreamCode;

const UpstreamError errClosed{Code::unreachable, "upstream closed the connection"};
const UpstreamError errNotHttp{Code::protocol, "upstream is not an HTTP proxy (bad CONNECT reply)"};
constexpr const char* kMsgAuth = "upstream HTTP proxy rejected the username or password";

constexpr size_t kReadChunk = 4096;
constexpr size_t kMaxHead = 64 * 1024;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether any of a header's comma-separated lists holds token (case-blind).
bool hasToken(const std::vector<std::string>& values, std::string_view token) {
  for (const auto& v : values)
    if (http::token_list(v).exists(token)) return true;
  return false;
}

// What the reply head says about the reply.
struct ReplyHead {
  int major = 0, minor = 0;
  int status = 0;
  bool chunked = false;
  int64_t length = -1;  // -1: not given
  bool close = false;
  bool bodyAllowed = true;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string_view> splitLines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    head.remove_prefix(nl + 1);
  }
  return lines;
}

// "HTTP/x.y nnn[ reason]": the version and the status.
std::optional<ReplyHead> parseStatusLine(std::string_view sl) {
  size_t sp = sl.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  std::string_view proto = sl.substr(0, sp);
  if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || proto[6] != '.') return std::nullopt;
  if (!isDigit(proto[5]) || !isDigit(proto[7])) return std::nullopt;
  ReplyHead r;
  r.major = proto[5] - '0';
  r.minor = proto[7] - '0';
  std::string_view rest = sl.substr(sp + 1);
  if (rest.size() < 3 || !isDigit(rest[0]) || !isDigit(rest[1]) || !isDigit(rest[2])) return std::nullopt;
  if (rest.size() > 3 && rest[3] != ' ') return std::nullopt;
  r.status = (rest[0] - '0') * 100 + (rest[1] - '0') * 10 + (rest[2] - '0');
  return r;
}

// The field lines after the status line; a folded line continues the field before it.
std::optional<Fields> parseFields(const std::vector<std::string_view>& lines) {
  Fields fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (isOws(line.front())) {
      if (fields.empty()) return std::nullopt;
      fields.back().second += ' ';
      fields.back().second += trimOws(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return std::nullopt;
    fields.emplace_back(std::string(name), std::string(trimOws(line.substr(colon + 1))));
  }
  return fields;
}

std::vector<std::string> values(const Fields& fields, std::string_view name) {
  std::vector<std::string> out;
  for (auto& [k, v] : fields)
    if (beast::iequals(k, name)) out.push_back(v);
  return out;
}

// Whether the upstream closes after this reply, and how its body is framed.
std::optional<ReplyHead> judgeFraming(const Fields& fields, ReplyHead r) {
  auto conn = values(fields, "Connection");
  if (r.major < 1) {
    r.close = true;
  } else if (r.major == 1 && r.minor == 0) {
    r.close = hasToken(conn, "close") || !hasToken(conn, "keep-alive");
  } else {
    r.close = hasToken(conn, "close");
  }

  auto lengths = values(fields, "Content-Length");
  if (auto te = values(fields, "Transfer-Encoding"); !te.empty() && (r.major > 1 || (r.major == 1 && r.minor >= 1))) {
    if (te.size() != 1 || !beast::iequals(te[0], "chunked")) return std::nullopt;
    r.chunked = true;
    lengths.clear();
  }
  for (size_t i = 1; i < lengths.size(); ++i)
    if (lengths[i] != lengths[0]) return std::nullopt;

  r.bodyAllowed = !(r.status / 100 == 1 || r.status == 204 || r.status == 304);
  if (!r.bodyAllowed) {
    r.chunked = false;
    return r;
  }
  if (r.chunked || lengths.empty() || lengths[0].empty()) return r;
  const std::string& cl = lengths[0];
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
  if (ec != std::errc() || end != cl.data() + cl.size() || cl[0] == '+' || n > static_cast<uint64_t>(INT64_MAX))
    return std::nullopt;
  r.length = static_cast<int64_t>(n);
  return r;
}

// Parses the head text (status line, fields; the blank line already cut off).
std::optional<ReplyHead> parseHead(std::string_view head) {
  auto lines = splitLines(head);
  if (lines.empty()) return std::nullopt;
  auto status = parseStatusLine(lines[0]);
  if (!status) return std::nullopt;
  auto fields = parseFields(lines);
  if (!fields) return std::nullopt;
  return judgeFraming(*fields, *status);
}

// Bytes of the reply taken from the connection, consumed from the front.
class ReplyReader {
 public:
  explicit ReplyReader(Conn& c) : c_(c) {}

  std::string& buf() { return buf_; }

  // Appends one read of up to kReadChunk bytes; eof when the stream ended. The reply is waited
  // for without a buffer: a burst of dials waiting on their replies holds none.
  Task<error_code> more() {
    auto wec = co_await c_.waitReadable();
    if (wec) co_return wec;
    const size_t had = buf_.size();
    buf_.resize(had + kReadChunk);
    auto r = co_await c_.readSome(asio::buffer(buf_.data() + had, kReadChunk));
    buf_.resize(had + r.n);
    if (r.ec) co_return r.ec;
    if (r.n == 0) co_return asio::error::eof;
    co_return error_code{};
  }

  // A line without its line end; header_limit when it grows past the head's bound.
  Task<std::expected<std::string, error_code>> line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        co_return l;
      }
      if (buf_.size() > kMaxHead) co_return std::unexpected(http::error::header_limit);
      // co_await as a statement of its own: GCC 12 mis-resumes it inside a condition.
      auto ec = co_await more();
      if (ec) co_return std::unexpected(ec);
    }
  }

  // Drops n bytes of the stream.
  Task<error_code> skip(uint64_t n) {
    for (;;) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf_.size()));
      buf_.erase(0, take);
      n -= take;
      if (n == 0) co_return error_code{};
      auto ec = co_await more();
      if (ec) co_return ec;
    }
  }

 private:
  Conn& c_;
  std::string buf_;
};

// The size of the next chunk from its size line (extensions ignored).
std::expected<uint64_t, error_code> chunkSize(std::string_view s) {
  s = trimOws(s.substr(0, s.find(';')));
  uint64_t size = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), size, 16);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::unexpected(http::error::bad_chunk);
  return size;
}

Task<error_code> discardChunked(ReplyReader& r) {
  for (;;) {
    auto sizeLine = co_await r.line();
    if (!sizeLine) co_return sizeLine.error();
    auto size = chunkSize(*sizeLine);
    if (!size) co_return size.error();
    if (*size == 0) break;
    auto ec = co_await r.skip(*size);
    if (ec) co_return ec;
    auto crlf = co_await r.line();
    if (!crlf) co_return crlf.error();
    if (!crlf->empty()) co_return http::error::bad_chunk;
  }
  for (;;) {  // trailer fields up to the blank line
    auto l = co_await r.line();
    if (!l) co_return l.error();
    if (l->empty()) co_return error_code{};
  }
}

std::string connectRequest(const Upstream& u, std::string_view host, int64_t port) {
  const std::string target = joinHostPort(host, port);
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!u.username.empty()) req += "Proxy-Authorization: Basic " + encodeBase64(u.username + ":" + u.password) + "\r\n";
  req += "User-Agent: QuorvaneVantryHelper/" + std::string(kVersion) + "\r\n\r\n";
  return req;
}

// 407 asks for a login; 401 is how some upstreams (tinyproxy) turn down the one given. Any other
// refusal is about the destination.
UpstreamError refusedWith(int status) {
  UpstreamError e{Code::target, "upstream HTTP proxy answered " + std::to_string(status)};
  if (status == 407 || status == 401) e = UpstreamError{Code::auth, kMsgAuth};
  e.httpStatus = status;
  return e;
}

}  // namespace

Task<UpResult<ConnPtr>> httpConnect(ConnPtr c, const Upstream& u, std::string_view host, int64_t port,
                                    bool* replied) {
  // The host goes into the request line and a header: a line end or blank in it would let the
  // caller write requests of its own to the upstream.
  if (!validDestHost(host)) co_return std::unexpected(errBadDestHost);
  std::string req = connectRequest(u, host, port);
  auto sent = co_await c->writeAll(asio::buffer(req));
  if (sent.ec) co_return std::unexpected(errClosed);

  ReplyReader rd(*c);
  std::string& buf = rd.buf();
  // The head ends at the first empty line; line ends may be CR LF or LF alone.
  size_t headEnd = std::string::npos, bodyStart = 0;
  size_t scan = 0;
  for (;;) {
    for (size_t nl; (nl = buf.find('\n', scan)) != std::string::npos; scan = nl + 1) {
      size_t lineStart = scan;
      if (nl == lineStart || (nl == lineStart + 1 && buf[lineStart] == '\r')) {
        headEnd = lineStart;
        bodyStart = nl + 1;
        break;
      }
    }
    if (headEnd != std::string::npos) break;
    if (buf.size() > kMaxHead) co_return std::unexpected(errNotHttp);
    // The reply is waited for here, in this frame: the upstream connects to the target first.
    co_await c->waitReadable();
    auto ec = co_await rd.more();
    if (ec) co_return std::unexpected(errNotHttp);
    if (replied) *replied = true;
  }
  if (headEnd == 0 || headEnd > kMaxHead) co_return std::unexpected(errNotHttp);
  auto head = parseHead(std::string_view(buf).substr(0, headEnd));
  if (!head) co_return std::unexpected(errNotHttp);
  buf.erase(0, bodyStart);

  // A body on the reply is consumed so that the tunnel starts behind it; a failure here is not judged.
  if (head->bodyAllowed) {
    if (head->chunked) {
      co_await discardChunked(rd);
    } else if (head->length > 0 && !head->close) {
      co_await rd.skip(static_cast<uint64_t>(head->length));
    }
  }

  if (head->status < 200 || head->status > 299) co_return std::unexpected(refusedWith(head->status));
  c->pushReadAhead(buf);
  co_return c;
}

}  // namespace vh
