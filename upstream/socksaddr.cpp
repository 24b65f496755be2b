// The SOCKS5 address field: type byte, address, port.
#include "upstream/iplit.hpp"
#include "upstream/socks5.hpp"
#include "upstream/upstream.hpp"

namespace vh {

using namespace socks5;

namespace {

class BadAddrTypeCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "socks5"; }
  std::string message(int) const override { return "bad address type"; }
};

const BadAddrTypeCategory& badAddrTypeCategory() {
  static const BadAddrTypeCategory cat;
  return cat;
}

}  // namespace

const error_code errBadAddrType(1, badAddrTypeCategory());

// "target": the destination, not the upstream, is at fault, so the upstream's health is not
// touched and the SOCKS5 client hears "host unreachable".
const UpstreamError errBadDestHost{UpstreamCode::target, "destination is not a valid host name"};

bool validDestHost(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  if (parseIpLiteral(host)) return true;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string encodeSocksAddr(std::string_view host, int64_t port) {
  std::string out;
  if (auto ip = parseIpLiteral(host)) {
    if (ip->isV4Like()) {
      out.push_back(static_cast<char>(kAddrIPv4));
      for (uint8_t b : ip->v4Bytes()) out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(kAddrIPv6));
      for (uint8_t b : ip->b) out.push_back(static_cast<char>(b));
    }
  } else {
    std::string_view name = validDestHost(host) ? host : std::string_view();
    out.push_back(static_cast<char>(kAddrName));
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
  }
  auto p = static_cast<uint16_t>(port);
  out.push_back(static_cast<char>(p >> 8));
  out.push_back(static_cast<char>(p & 0xff));
  return out;
}

Task<std::expected<SocksAddr, error_code>> readSocksAddr(Conn& c) {
  uint8_t type = 0;
  error_code ec = co_await c.readExactly(asio::buffer(&type, 1));
  if (ec) co_return std::unexpected(ec);
  SocksAddr a;
  uint8_t buf[255];
  switch (type) {
    case kAddrIPv4:
      ec = co_await c.readExactly(asio::buffer(buf, 4));
      if (ec) co_return std::unexpected(ec);
      a.host = ipv4Text(buf);
      break;
    case kAddrName: {
      uint8_t n = 0;
      ec = co_await c.readExactly(asio::buffer(&n, 1));
      if (ec) co_return std::unexpected(ec);
      ec = co_await c.readExactly(asio::buffer(buf, n));
      if (ec) co_return std::unexpected(ec);
      a.host.assign(reinterpret_cast<const char*>(buf), n);
      break;
    }
    case kAddrIPv6:
      ec = co_await c.readExactly(asio::buffer(buf, 16));
      if (ec) co_return std::unexpected(ec);
      a.host = ipv6Text(buf);
      break;
    default:
      co_return std::unexpected(errBadAddrType);
  }
  uint8_t port[2];
  ec = co_await c.readExactly(asio::buffer(port, 2));
  if (ec) co_return std::unexpected(ec);
  a.port = (port[0] << 8) | port[1];
  co_return a;
}

}  // namespace vh
