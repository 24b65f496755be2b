#pragma once
// The handshake that finds out whether a SOCKS5 upstream takes pipelined bytes. It sends
// greeting, login and CONNECT in one write, and when the replies behind the method reply are
// late, a step-by-step handshake starts on a second connection. Whichever hears the proxy answer
// the part that tells (the login; without one, the CONNECT) wins, and the other stops at once: a
// proxy that answers a pipelined login at once never sees a second CONNECT, however slow the
// target.
#include <functional>
#include <string>

#include "upstream/pipelining.hpp"
#include "upstream/upstream.hpp"

namespace vh {

// Dials the upstream anew, up to its handshake: the second connection.
using DialProxy = std::function<Task<UpResult<ConnPtr>>(Deadline until)>;

// On conn, fresh from the upstream: the race above, bounded by until, its verdict recorded on
// the lease, a refusal included. When the upstream is heard dropping the pipelined bytes, the
// second connection starts at once. A result of code pipeline: the upstream was heard dropping
// them before a second connection had settled anything, and the caller goes on step by step.
Task<UpResult<ConnPtr>> findOutPipelining(ConnPtr conn, Upstream u, std::string host, int64_t port, Deadline until,
                                          PipeliningVerdicts::Lease& lease, DialProxy dialAgain);

}  // namespace vh
