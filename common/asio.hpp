#pragma once
// common/: what every other folder may use, none of it about proxying. Here: the names every
// coroutine of the helper shares. The helper runs one io_context on one thread: nothing reached
// from it takes a lock, and tests that drive it from elsewhere post to it. Beside it: files.hpp
// (file-system calls, the environment), log.hpp (the log file), secret.hpp (random tokens, the
// comparison of secrets, the local login), base64.hpp, utf8.hpp, text.hpp (ASCII white space),
// httptoken.hpp (the lexical rules of HTTP/1.1 fields), jsontext.hpp (JSON as peers read it),
// markup.hpp (HTML and XML escaping), boottime.hpp (a clock that counts through sleep) and
// version.hpp (the product's name and version).
#include <boost/asio.hpp>

namespace vh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
template <class T>
using Task = asio::awaitable<T>;

// Completion token that hands back the error instead of throwing it.
inline constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// GCC 12 mis-resumes a co_await that sits inside a condition or a ?: expression: every co_await
// in the helper is a statement of its own or an initialiser (`auto r = co_await ...;`), and the
// condition tests the named result.

}  // namespace vh
