#pragma once
// The names every coroutine of the helper shares. The helper runs one io_context on one thread:
// nothing reached from it takes a lock, and tests that drive it from elsewhere post to it.
#include <boost/asio.hpp>

namespace vh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
template <class T>
using Task = asio::awaitable<T>;

// Completion token that hands back the error instead of throwing it.
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace vh
