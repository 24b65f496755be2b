#pragma once
// SOCKS5 wire constants (RFC 1928, and RFC 1929 for the login), shared by the client side that
// talks to the upstream and the server side that browsers talk to.
#include <cstdint>

namespace vh::socks5 {

inline constexpr uint8_t kVersion = 0x05;

inline constexpr uint8_t kMethodNone = 0x00;
inline constexpr uint8_t kMethodLogin = 0x02;
inline constexpr uint8_t kMethodRefused = 0xFF;

inline constexpr uint8_t kLoginVersion = 0x01;
inline constexpr uint8_t kLoginOK = 0x00;
inline constexpr uint8_t kLoginFailed = 0x01;

inline constexpr uint8_t kReserved = 0x00;  // the byte after the command or reply code

inline constexpr uint8_t kCmdConnect = 0x01;
inline constexpr uint8_t kCmdUdpAssociate = 0x03;

inline constexpr uint8_t kAddrIPv4 = 0x01;
inline constexpr uint8_t kAddrName = 0x03;
inline constexpr uint8_t kAddrIPv6 = 0x04;

inline constexpr uint8_t kRepOK = 0x00;
inline constexpr uint8_t kRepGeneral = 0x01;
inline constexpr uint8_t kRepNotAllowed = 0x02;
inline constexpr uint8_t kRepNetUnreachable = 0x03;
inline constexpr uint8_t kRepHostUnreachable = 0x04;
inline constexpr uint8_t kRepRefused = 0x05;
inline constexpr uint8_t kRepTtlExpired = 0x06;
inline constexpr uint8_t kRepCommand = 0x07;
inline constexpr uint8_t kRepAddrType = 0x08;

}  // namespace vh::socks5
