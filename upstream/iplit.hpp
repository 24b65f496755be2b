#pragma once
// IP literals as this program reads and writes them. Kept apart from the platform's own
// parser and printer, which differ between systems (leading zeros, zones, embedded IPv4).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vh {

struct IpBytes {
  bool v4 = false;                 // true: the first four bytes hold the IPv4 address
  std::array<uint8_t, 16> b{};     // IPv6 bytes, or the IPv4 address in b[0..3]

  // An IPv4-mapped IPv6 address counts as its IPv4 address.
  bool isV4Like() const;
  std::array<uint8_t, 4> v4Bytes() const;  // only when isV4Like()
};

// Dotted-decimal IPv4 (four parts, no leading zeros) or IPv6 text without brackets or zone.
std::optional<IpBytes> parseIpLiteral(std::string_view s);

// Dotted decimal for IPv4 and IPv4-mapped addresses, RFC 5952 text for every other IPv6 one.
std::string ipText(const IpBytes& ip);
std::string ipv4Text(const uint8_t* b);
std::string ipv6Text(const uint8_t* b);  // IPv4-mapped shown as IPv4

// "host:port", with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, int64_t port);

// s without the brackets around it: every '[' and ']' at either end, as a host is written loosely
// ("[[::1]]" too). A view into s.
std::string_view stripBrackets(std::string_view s);

}  // namespace vh
