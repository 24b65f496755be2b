#include "http/replyhead.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "http/limits.hpp"
#include "http/token.hpp"

namespace vh {

namespace http = boost::beast::http;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The lines of a head, each without its LF or CR LF.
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

// A field value may hold visible bytes, bytes past ASCII, blanks and tabs; a CR alone or another
// control byte makes the field malformed.
bool validValue(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The field lines after the status line into r.
bool parseFields(const std::vector<std::string_view>& lines, ReplyHead& r) {
  auto& fields = r.fields;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!validValue(line)) return false;
    if (isOws(line.front())) {
      if (fields.empty()) return false;
      fields.back().second += ' ';
      fields.back().second += trimOws(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    if (!isToken(name)) return false;
    fields.emplace_back(std::string(name), std::string(trimOws(line.substr(colon + 1))));
  }
  return true;
}

// Where a head ends in bytes: its length up to the empty line, and where what follows begins.
struct HeadEnd {
  size_t head = 0;
  size_t next = 0;
};

// Looks at the whole lines from `scanned` on (moved past them) for the empty line.
std::optional<HeadEnd> findHeadEnd(std::string_view bytes, size_t& scanned) {
  for (size_t nl; (nl = bytes.find('\n', scanned)) != std::string_view::npos; scanned = nl + 1) {
    const size_t start = scanned;
    if (nl == start || (nl == start + 1 && bytes[start] == '\r')) return HeadEnd{start, nl + 1};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ReplyHead::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields)
    if (boost::beast::iequals(k, name)) out.push_back(v);
  return out;
}

std::optional<ReplyHead> parseReplyHead(std::string_view head) {
  auto lines = splitLines(head);
  if (lines.empty()) return std::nullopt;
  auto r = parseStatusLine(lines[0]);
  if (!r || !parseFields(lines, *r)) return std::nullopt;
  return r;
}

Task<std::expected<ReplyHead, error_code>> readReplyHead(Conn& c, size_t limit) {
  size_t scanned = 0;
  for (;;) {
    const std::string_view bytes = c.readAhead();
    if (auto end = findHeadEnd(bytes, scanned)) {
      if (end->head == 0) co_return std::unexpected(error_code(http::error::bad_version));
      if (end->head > limit) co_return std::unexpected(error_code(http::error::header_limit));
      auto head = parseReplyHead(bytes.substr(0, end->head));
      if (!head) co_return std::unexpected(error_code(http::error::bad_value));
      c.consumeReadAhead(end->next);
      co_return std::move(*head);
    }
    if (bytes.size() > limit) co_return std::unexpected(error_code(http::error::header_limit));
    auto r = co_await c.readMore(kConnectReplyRead);
    if (r.ec) co_return std::unexpected(r.ec);
  }
}

}  // namespace vh
