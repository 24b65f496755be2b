#pragma once
// The local login on one HTTP browser connection: each request is checked for it; one without it
// gets the demand for it (407), the connection kept for another try at most twice; and until a
// request carried it, the connection holds its heads within its keyless share.
#include <optional>

#include "proxy/frontlogin.hpp"
#include "http/keyless.hpp"
#include "proxy/plain.hpp"

namespace vh {

// Whether the request loop goes on (with the request at hand, or with the next one), or the
// connection is over.
enum class HttpStep { goOn, over };

class HttpLogin {
 public:
  // keyless: what connections draw from until a request carried the login (null: no such limit).
  HttpLogin(HttpPeer& browser, FrontLogin login, KeylessBudget* keyless);

  bool carriedBy(const http::fields& request) const;
  // The share is given back: a request carried the login (the limits of a logged-in connection
  // hold from now on), or no head is read any more.
  void endKeyless();
  // Answers a request that did not carry the login (counted as refused): goOn when the browser
  // may try again on this connection. The request's parse state goes when its body is left unread.
  Task<HttpStep> demand(std::optional<ReqParser>& parser);

 private:
  HttpPeer& browser_;
  FrontLogin login_;
  std::optional<KeylessShare> keyless_;
  int demands_ = 0;  // 407 answers on this connection
};

}  // namespace vh
