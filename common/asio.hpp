#pragma once
// common/: what every other folder may use, none of it about proxying. Here: the names every
// coroutine of the helper shares. The helper runs one io_context on one thread: nothing reached
// from it takes a lock, and tests that drive it from elsewhere post to it.
//
// Every co_await stands as a statement of its own or as an initialiser, never inside a condition
// or a ?: expression: GCC 12 mis-resumes the coroutine there, and frees such an expression's
// temporaries twice. Where a step is one of several tasks, the task is picked first and then
// awaited in one place.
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
