#pragma once
// A response head read the way a client may read what a proxy answers it, for a reader that
// judges the answer itself instead of passing it on (the upstream's reply to CONNECT): a line may
// end in LF alone, and a folded line continues the field before it. Nothing of it is written on,
// so no other reader can take the same bytes another way.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stream/conn.hpp"

namespace vh {

struct ReplyHead {
  int major = 0, minor = 0;  // HTTP/major.minor
  int status = 0;
  // Name and value, the value trimmed; a folded line's text joins its field's value after a blank.
  std::vector<std::pair<std::string, std::string>> fields;

  // The values of every field named name (compared without regard to case), in order.
  std::vector<std::string> values(std::string_view name) const;
};

// The status line ("HTTP/x.y nnn", then a blank and a reason or nothing; one digit each side of
// the point) and the field lines of a head, its empty line cut off. Nothing when either is
// malformed: a field line without a colon, a name that is no token, a fold before any field.
std::optional<ReplyHead> parseReplyHead(std::string_view head);

// Reads until the read-ahead holds a whole head (up to its first empty line) of at most limit
// bytes, parses it and consumes it; what follows stays in the read-ahead. An error when the
// stream ends or fails first, or the head is too large, empty or malformed.
Task<std::expected<ReplyHead, error_code>> readReplyHead(Conn& c, size_t limit);

}  // namespace vh
