#pragma once
// Who may use the local proxy: processes on this machine, as their loopback addresses say.
#include "stream/conn.hpp"

namespace vh {

// 127.0.0.0/8, ::1, or an IPv4 loopback address in IPv6 form.
inline bool isLoopbackAddr(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
}

inline bool isLoopbackConn(const Conn& c) {
  const auto ep = c.remoteEndpoint();
  return ep && isLoopbackAddr(ep->address());
}

}  // namespace vh
