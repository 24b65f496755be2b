// Upstream settings: normalisation, validation, the view without secrets, and JSON decoding.
#include "upstream/upstream.hpp"

#include <locale.h>
#include <wctype.h>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "upstream/iplit.hpp"

namespace vh {

// The header's extern declaration gives this const external linkage; without it the object would
// be private to this source file.
const UpstreamError errNoUpstream{UpstreamCode::noUpstream,
                                  "no upstream proxy set: choose one in the Quorvane Vantry extension"};

std::string_view codeText(UpstreamCode c) {
  switch (c) {
    case UpstreamCode::noUpstream: return "no-upstream";
    case UpstreamCode::unreachable: return "unreachable";
    case UpstreamCode::timeout: return "timeout";
    case UpstreamCode::protocol: return "protocol";
    case UpstreamCode::auth: return "auth";
    case UpstreamCode::target: return "target";
    case UpstreamCode::pipeline: return "pipeline";
  }
  // Reached only when c holds a value outside the enumerators; having no default label lets the
  // compiler warn when a new code lacks a case.
  return "unknown";
}

namespace {

constexpr const char* kMsgType = "type must be socks5, http or https";
constexpr const char* kMsgHost = "invalid host";
constexpr const char* kMsgPort = "invalid port";
constexpr const char* kMsgLoginLen = "login too long";
constexpr const char* kMsgPassNoUser = "password without username";
constexpr const char* kMsgLocal = "upstream must not be a local address";

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims whole code points from both ends, so a two-byte space such as U+00A0 never leaves half of
// itself behind. A byte that does not decode ends the trimming on its side.
std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto ch = decodeUtf8(s, start);
    if (ch.len == 0 || !isUnicodeSpace(ch.cp)) break;
    start += ch.len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence (at most four bytes).
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    // The sequence found must end exactly at end. For bytes 61 C2 A0, k goes from 2 to 1, two
    // bytes decode as U+00A0, and end becomes 1. For 20 80 the space decodes as one byte, which
    // stops short of end, so nothing is cut.
    auto ch = decodeUtf8(s, k);
    if (ch.len == 0 || k + ch.len != end || !isUnicodeSpace(ch.cp)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

locale_t utf8Locale() {
  // Opened once, on first use, and kept for the life of the process. If no name opens, the result
  // is zero and toLower changes ASCII letters only.
  static locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "en_US.UTF-8", "UTF-8"})
      if (locale_t l = ::newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(0))) return l;
    return static_cast<locale_t>(0);
  }();
  return loc;
}

// Unicode lower case where the platform knows it; bytes that are not UTF-8 stay as they are.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    auto ch = decodeUtf8(s, i);
    if (ch.len == 0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    char32_t cp = ch.cp;
    if (locale_t l = utf8Locale()) cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), l));
    appendUtf8(out, cp);
    // Advances by the length read, since the lower case may take fewer bytes: U+212A takes three,
    // its lower case k one.
    i += ch.len;
  }
  return out;
}

}  // namespace

OrderedJson UpstreamView::toJson() const {
  OrderedJson j = OrderedJson::object();
  j["type"] = type;
  j["host"] = host;
  j["port"] = port;
  j["hasLogin"] = hasLogin;
  return j;
}

bool isLoopbackHost(std::string_view host) {
  std::string h(stripBrackets(host));
  for (auto& c : h)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (h == "localhost") return true;
  constexpr std::string_view suffix = ".localhost";
  if (h.size() >= suffix.size() && h.compare(h.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  auto ip = parseIpLiteral(h);
  if (!ip) return false;
  if (ip->isV4Like()) {
    auto v = ip->v4Bytes();
    return v[0] == 127 || (v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0);
  }
  for (int i = 0; i < 15; ++i)
    if (ip->b[static_cast<size_t>(i)] != 0) return false;
  return ip->b[15] == 0 || ip->b[15] == 1;
}

std::expected<void, std::string> Upstream::validate() {
  type = toLower(trimSpace(type));
  host = std::string(stripBrackets(trimSpace(host)));
  if (!kindNamed(type)) return std::unexpected(kMsgType);
  if (host.empty() || host.size() > 253 || host.find_first_of(" /\\?#@") != std::string::npos)
    return std::unexpected(kMsgHost);
  if (port < 1 || port > 65535) return std::unexpected(kMsgPort);
  if (username.size() > 255 || password.size() > 255) return std::unexpected(kMsgLoginLen);
  if (!password.empty() && username.empty()) return std::unexpected(kMsgPassNoUser);
  if (isLoopbackHost(host) && env("QVVH_ALLOW_LOCAL_UPSTREAM") != "1") return std::unexpected(kMsgLocal);
  return {};
}

// The username alone decides hasLogin, which is enough after validate, as it refuses a password
// without one.
UpstreamView Upstream::view() const { return UpstreamView{type, host, port, !username.empty()}; }

std::string Upstream::addr() const { return joinHostPort(host, port); }

std::optional<UpstreamKind> kindNamed(std::string_view type) {
  if (type == "socks5") return UpstreamKind::socks5;
  if (type == "http") return UpstreamKind::http;
  if (type == "https") return UpstreamKind::https;
  return std::nullopt;
}

std::optional<UpstreamView> view(const std::optional<Upstream>& u) {
  if (!u) return std::nullopt;
  return u->view();
}

namespace {

// Case-blind match of a JSON key against a field name (ASCII letters, plus the long s and the
// Kelvin sign, which fold to "s" and "k").
bool foldEqual(std::string_view key, std::string_view field) {
  // Two indexes are needed because one field letter can match several key bytes: the long s moves
  // i by two and j by one. Only the key is folded, so field must be lower-case ASCII.
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    char f = field[j];
    unsigned char c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      if (lc != f) return false;
      ++i;
      ++j;
      continue;
    }
    auto ch = decodeUtf8(key, i);
    if (ch.len == 0) return false;
    if (!((ch.cp == 0x17F && f == 's') || (ch.cp == 0x212A && f == 'k'))) return false;
    i += ch.len;
    ++j;
  }
  // Both must be used up, or "po" would match "port".
  return i == key.size() && j == field.size();
}

// An exact key wins wherever it stands: with "Port" and "port" both present, "port" is taken. The
// pointer refers into j, which must be an object and outlive its use.
const Json* findKey(const Json& j, std::string_view field) {
  auto exact = j.find(std::string(field));
  if (exact != j.end()) return &*exact;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (foldEqual(it.key(), field)) return &*it;
  return nullptr;
}

}  // namespace

// Missing or null fields keep what u already holds. Fields are written one by one, so an error can
// leave earlier ones changed. Ranges are left to validate.
std::expected<void, std::string> upstreamFromJson(const Json& j, Upstream& u) {
  if (j.is_null()) return {};
  if (!j.is_object()) return std::unexpected("json: cannot decode " + std::string(j.type_name()) + " into upstream");
  auto text = [&](std::string_view key, std::string& out) -> std::expected<void, std::string> {
    const Json* v = findKey(j, key);
    if (!v || v->is_null()) return {};
    if (!v->is_string()) return std::unexpected("json: " + std::string(key) + " must be a string");
    out = v->get<std::string>();
    return {};
  };
  if (auto r = text("type", u.type); !r) return r;
  if (auto r = text("host", u.host); !r) return r;
  if (const Json* v = findKey(j, "port"); v && !v->is_null()) {
    // Tested before is_number_integer, which is also true for unsigned values; the range check
    // then stops 2^63 from turning negative. A fraction or 1080.0 reaches the error branch.
    if (v->is_number_unsigned()) {
      if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::unexpected("json: port out of range");
      u.port = static_cast<int64_t>(v->get<uint64_t>());
    } else if (v->is_number_integer()) {
      u.port = v->get<int64_t>();
    } else {
      return std::unexpected("json: port must be an integer");
    }
  }
  if (auto r = text("username", u.username); !r) return r;
  if (auto r = text("password", u.password); !r) return r;
  return {};
}

}  // namespace vh
