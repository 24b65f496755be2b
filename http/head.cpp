#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <optional>

#include "http/message.hpp"

namespace vh {

namespace {

// What Beast's parser holds per field beside the field's bytes: its node in two intrusive
// containers and the allocation's own overhead, rounded up.
constexpr size_t kFieldCost = 128;

// How the check of one head's raw bytes has gone so far.
struct HeadCheck {
  HeadScan scan;
  size_t lines = 0;  // line ends among the head's bytes seen so far, while a share counts them
  // Bytes that break the rules, in a head refused once it has parsed; the parser alone reads on,
  // over `after` more bytes.
  error_code fault;
  size_t after = 0;
};

// What reading one head holds for a peer: the read-ahead's buffer (once a read of `reading` bytes
// has made room), the raw copy, and what the parser makes of the bytes of the head seen so far
// (counted before the parser takes them, so that parsing needs no more).
size_t headHeld(const HttpPeer& s, size_t reading, const HeadScan& scan, size_t lines) {
  return s.conn->readAheadHeldFor(reading) + s.head.capacity() + scan.size() + lines * kFieldCost;
}

// Checks the bytes new to the read-ahead; an error when the head is refused now.
error_code checkNew(HttpPeer& s, HeadCheck& k) {
  const std::string_view fresh = s.takeUnchecked();
  const error_code tooLarge(http::error::header_limit);
  if (k.fault) {
    // No field line is longer than the head it stands in: what the parser reads stays within
    // what it can hold.
    k.after += fresh.size();
    return k.scan.size() + k.after > kFieldLineMax ? tooLarge : error_code{};
  }
  const size_t ours = k.scan.feed(fresh);
  KeylessShare* const share = s.keyless;
  if (share) k.lines += static_cast<size_t>(std::count(fresh.begin(), fresh.begin() + ours, '\n'));
  if (k.scan.lineTooLong()) return tooLarge;
  if (share) {
    // A head that reached the limit without its end is over it: the next byte would be.
    const HeadScan& h = k.scan;
    if (h.done() ? h.size() > share->headLimit() : h.size() >= share->headLimit()) return tooLarge;
    if (!share->hold(headHeld(s, 0, h, k.lines))) return tooLarge;
  }
  if (!k.scan.fault()) return {};
  if (s.faults == ByteFaults::onceParsed) {
    k.fault = http::error::bad_field;
    k.after = fresh.size() - ours;
    return {};
  }
  // A start line that is not HTTP at all ends the connection as Beast's own refusal does.
  return k.scan.inStartLine() ? http::error::bad_version : http::error::bad_field;
}

// How much the next read of a head may bring; nothing when the peer's share cannot hold it.
std::optional<size_t> headReadSize(const HttpPeer& s, const HeadCheck& k) {
  KeylessShare* const share = s.keyless;
  if (!share) return kPeerReadSize;
  // Small reads while the head is small, never past its limit; the buffer they need is held
  // before it is taken.
  const size_t held = s.conn->readAhead().size();
  const size_t max = std::min({std::max(held, kKeylessFirstRead), kPeerReadSize, share->headLimit() - k.scan.size()});
  if (max == 0 || !share->hold(headHeld(s, max, k.scan, k.lines))) return std::nullopt;
  return max;
}

}  // namespace

std::string_view HttpPeer::takeUnchecked() {
  const std::string_view all = conn->readAhead();
  return all.substr(all.size() - std::min(std::exchange(unchecked, 0), all.size()));
}

Task<error_code> HttpPeer::readMore(size_t max) {
  auto r = co_await conn->readMore(max);
  unchecked += r.n;
  if (r.n > 0) {
    sawBytes = true;
    co_return error_code{};
  }
  co_return r.ec ? r.ec : error_code(asio::error::eof);
}

void HttpPeer::dropReadAhead() {
  conn->consumeReadAhead(conn->readAhead().size());
  unchecked = 0;
}

template <bool isRequest>
Task<error_code> readHead(HttpPeer& s, BodyParser<isRequest>& p) {
  Conn& c = *s.conn;
  HeadCheck k;
  s.head.clear();
  s.unchecked = c.readAhead().size();
  for (;;) {
    if (!c.readAheadEmpty()) {
      if (const error_code refused = checkNew(s, k)) co_return refused;
      error_code ec;
      const std::string_view bytes = c.readAhead();
      const size_t n = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
      // Beast may take the start line and whole fields before the rest of the head is there.
      if (s.keepsHead) s.head.append(bytes.data(), n);
      c.consumeReadAhead(n);
      if (!ec && p.is_header_done()) {
        if (k.fault) co_return k.fault;
        // What follows is the body's, checked as such.
        s.unchecked = c.readAhead().size();
        s.chunks = ChunkScan(kChunkMetaLimit);
        co_return error_code{};
      }
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && n > 0) continue;
    }
    const std::optional<size_t> max = headReadSize(s, k);
    if (!max) co_return error_code(http::error::header_limit);
    auto ec = co_await s.readMore(*max);
    if (ec == asio::error::eof)
      co_return p.got_some() ? error_code(http::error::partial_message) : error_code(http::error::end_of_stream);
    if (ec) co_return ec;
  }
}

// Both kinds of message: the browser's and a local client's requests, the site's answers.
template Task<error_code> readHead(HttpPeer&, BodyParser<true>&);
template Task<error_code> readHead(HttpPeer&, BodyParser<false>&);

}  // namespace vh
