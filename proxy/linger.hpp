#pragma once
// The lingering close of a browser connection whose upload was left unread: what the browser
// still sends is read and dropped, never held, so that closing with its bytes unread does not
// reset the answer away.
#include "proxy/httpmessage.hpp"

namespace vh {

// Writes answer while what the browser still sends is read and dropped; then, our side shut, goes
// on dropping it until the browser ends, falls quiet a while, or a bounded time has passed.
Task<void> answerUnread(HttpPeer& browser, Task<void> answer);

}  // namespace vh
