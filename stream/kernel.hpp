#pragma once
// What the kernel tells of a TCP socket without taking its bytes or waiting: whether a read
// would find something, what the peer has not acknowledged, the connect's round trip. Each
// system answers in its own way (Linux, macOS, and the portable build that stands in for macOS
// here); where one cannot tell, the answer says so.
#include <chrono>
#include <cstddef>
#include <optional>

#include "common/asio.hpp"

namespace vh {

// What a read on a socket would find now, without taking it or waiting.
enum class SocketPeek { bytes, end, empty, error };
SocketPeek peekSocket(int fd);

// Returns once a read on s would not wait (bytes, end of stream or an error are there).
Task<error_code> waitSocketReadable(tcp::socket& s);

// Bytes written to the TCP socket fd that the peer has not acknowledged yet, whether they left
// this machine or not; nullopt where the system cannot tell.
std::optional<size_t> unackedBytes(int fd);

// The round trip of the connect just completed on the TCP socket fd: the kernel's measurement
// where it has one, else `measured` (the connect's time as seen here). None when the only sample
// would span a SYN sent again, whose answer cannot be told from the first one's (Karn's rule).
std::optional<std::chrono::microseconds> connectRoundTrip(int fd, std::chrono::microseconds measured);

// The connect's time as seen here as its round trip: none once it took the initial
// retransmission timeout (1 s, RFC 6298) or longer, since its SYN was sent again.
std::optional<std::chrono::microseconds> measuredRoundTrip(std::chrono::microseconds measured);

}  // namespace vh
