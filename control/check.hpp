#pragma once
// The answer to "/api/check": what the user's check of the upstream found, as the page shows it.
#include <memory>

#include "common/jsontext.hpp"
#include "control/request.hpp"
#include "proxy/proxy.hpp"

namespace vh {

// Keys in byte order: "code" and "error" (the connector's code and message, on failure only),
// "login", "ms", "ok", "reachable", "upstream" (its view, or null). "login" is one of
//   "accepted"    a SOCKS5 upstream took the login;
//   "not-needed"  a SOCKS5 upstream asked for none;
//   "refused"     a SOCKS5 upstream refused the login, or demands one that was not given;
//   "not-checked" an HTTP or HTTPS upstream: it looks at the login only once a destination is named;
//   "not-reached" the check stopped before the login's turn.
OrderedJson checkAnswer(const UpstreamCheck& c);

// Checks px's current upstream by until and writes the answer into w (200, whatever it found).
Task<void> answerCheck(std::shared_ptr<Proxy> px, Answer& w, Deadline until);

}  // namespace vh
