#include "upstream/iplit.hpp"

#include <arpa/inet.h>

#include <cstdio>

namespace vh {

bool IpBytes::isV4Like() const {
  if (v4) return true;
  for (int i = 0; i < 10; ++i)
    if (b[i] != 0) return false;
  return b[10] == 0xff && b[11] == 0xff;
}

// Meaningful only when isV4Like() holds; for other IPv6 addresses this is merely the last four
// bytes.
std::array<uint8_t, 4> IpBytes::v4Bytes() const {
  if (v4) return {b[0], b[1], b[2], b[3]};
  return {b[12], b[13], b[14], b[15]};
}

namespace {

std::optional<std::array<uint8_t, 4>> parseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned v = 0;
    // Stopping after three digits keeps v at 999 or less; a fourth digit then fails where a dot or
    // the end is expected.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    size_t len = pos - start;
    if (len == 0 || v > 255) return std::nullopt;
    // Some parsers read a leading zero as octal, so "010" could mean 8 or 10; a lone "0" passes.
    if (len > 1 && s[start] == '0') return std::nullopt;
    out[static_cast<size_t>(part)] = static_cast<uint8_t>(v);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<IpBytes> parseIpLiteral(std::string_view s) {
  if (auto v4 = parseV4(s)) {
    IpBytes ip;
    ip.v4 = true;
    for (size_t i = 0; i < 4; ++i) ip.b[i] = (*v4)[i];
    return ip;
  }
  if (s.find(':') == std::string_view::npos || s.size() > 45) return std::nullopt;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    if (!ok) return std::nullopt;
  }
  // The embedded IPv4 part must follow the same rules as a plain IPv4 literal.
  size_t lastColon = s.rfind(':');
  std::string_view tail = s.substr(lastColon + 1);
  if (tail.find('.') != std::string_view::npos && !parseV4(tail)) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string z(s);
  IpBytes ip;
  if (::inet_pton(AF_INET6, z.c_str(), ip.b.data()) != 1) return std::nullopt;
  return ip;
}

std::string ipv4Text(const uint8_t* b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buf;
}

std::string ipv6Text(const uint8_t* b) {
  IpBytes ip;
  for (size_t i = 0; i < 16; ++i) ip.b[i] = b[i];
  if (ip.isV4Like()) return ipv4Text(b + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // Longest run of two or more zero groups; the first one on a tie.
  int best = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      best = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0; -1 never matches i below.
  if (bestLen < 2) best = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's ++i takes the last step: for 2001:db8::1, best 2 and bestLen 5 move i to 6,
      // then 7.
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[i]);
    out += buf;
  }
  return out;
}

std::string ipText(const IpBytes& ip) {
  if (ip.isV4Like()) {
    auto v = ip.v4Bytes();
    return ipv4Text(v.data());
  }
  return ipv6Text(ip.b.data());
}

std::string joinHostPort(std::string_view host, int64_t port) {
  std::string out;
  // Brackets keep the port's colon apart from the address: "::1" and 443 give "[::1]:443".
  if (host.find(':') != std::string_view::npos)
    out.append("[").append(host).append("]");
  else
    out.append(host);
  return out + ":" + std::to_string(port);
}

std::string_view stripBrackets(std::string_view s) {
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!s.empty() && bracket(s.front())) s.remove_prefix(1);
  while (!s.empty() && bracket(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vh
