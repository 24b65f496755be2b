#include "http/message.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

#include "stream/relay.hpp"

namespace vh {

namespace beast = boost::beast;

namespace {

// What Beast's parser holds per field beside the field's bytes: its node in two intrusive
// containers and the allocation's own overhead, rounded up.
constexpr size_t kFieldCost = 128;
// The first read of a keyless head; later ones grow with what came, up to kPeerReadSize.
constexpr size_t kKeylessFirstRead = 4 * 1024;

// The buffer's capacity once prepare(n) has been called on it (Beast's rule of growth).
size_t capacityAfter(const beast::flat_buffer& b, size_t n) {
  const size_t len = b.size(), cap = b.capacity();
  if (n <= cap - len) return cap;
  return std::min(b.max_size(), std::max(2 * len, len + n));
}

// What reading one head holds for a peer: its buffer (after a read of `reading` bytes), the raw
// copy, the read-ahead still in front of the connection, and what the parser makes of the bytes
// of the head seen so far (counted before the parser takes them, so that parsing needs no more).
size_t headHeld(const HttpPeer& s, size_t reading, const HeadScan& scan, size_t lines) {
  return capacityAfter(s.buf, reading) + s.head.capacity() + s.conn->readAhead().size() + scan.size() +
         lines * kFieldCost;
}

}  // namespace

std::string_view HttpPeer::takeUnchecked() {
  auto d = buf.data();
  std::string_view all(static_cast<const char*>(d.data()), d.size());
  return all.substr(all.size() - std::min(std::exchange(unchecked, 0), all.size()));
}

Task<error_code> HttpPeer::readMore(size_t max) {
  auto r = co_await conn->readSome(buf.prepare(max));
  buf.commit(r.n);
  unchecked += r.n;
  if (r.n > 0) {
    sawBytes = true;
    co_return error_code{};
  }
  co_return r.ec ? r.ec : error_code(asio::error::eof);
}

void HttpPeer::giveBack() {
  auto d = buf.data();
  conn->pushReadAhead(std::string_view(static_cast<const char*>(d.data()), d.size()));
  buf.consume(buf.size());
  unchecked = 0;
}

template <bool isRequest>
Task<error_code> readHead(HttpPeer& s, BodyParser<isRequest>& p) {
  HeadScan scan;
  s.head.clear();
  s.unchecked = s.buf.size();
  KeylessShare* const share = s.keyless;
  const error_code tooLarge(http::error::header_limit);
  size_t lines = 0;  // line ends among the head's bytes seen so far
  for (;;) {
    if (s.buf.size() > 0) {
      const std::string_view fresh = s.takeUnchecked();
      const size_t ours = scan.feed(fresh);
      if (share) lines += static_cast<size_t>(std::count(fresh.begin(), fresh.begin() + ours, '\n'));
      if (scan.lineTooLong()) co_return tooLarge;
      if (share) {
        // A head that reached the limit without its end is over it: the next byte would be.
        if (scan.done() ? scan.size() > share->headLimit() : scan.size() >= share->headLimit()) co_return tooLarge;
        if (!share->hold(headHeld(s, 0, scan, lines))) co_return tooLarge;
      }
      // A start line that is not HTTP at all ends the connection as Beast's own refusal does.
      if (scan.fault()) co_return error_code(scan.inStartLine() ? http::error::bad_version : http::error::bad_field);
      error_code ec;
      size_t n = p.put(s.buf.data(), ec);
      // Beast may take the start line and whole fields before the rest of the head is there.
      if (s.keepsHead) s.head.append(static_cast<const char*>(s.buf.data().data()), n);
      s.buf.consume(n);
      if (!ec && p.is_header_done()) {
        // What follows is the body's, checked as such.
        s.unchecked = s.buf.size();
        s.chunks = ChunkScan(kChunkMetaLimit);
        co_return error_code{};
      }
      if (ec && ec != http::error::need_more) co_return ec;
      if (!ec && n > 0) continue;
    }
    size_t max = kPeerReadSize;
    if (share) {
      // Small reads while the head is small, never past its limit; the buffer they need is
      // held before it is taken.
      max = std::min({std::max(s.buf.size(), kKeylessFirstRead), kPeerReadSize, share->headLimit() - scan.size()});
      if (max == 0 || !share->hold(headHeld(s, max, scan, lines))) co_return tooLarge;
    }
    auto ec = co_await s.readMore(max);
    if (ec == asio::error::eof)
      co_return p.got_some() ? error_code(http::error::partial_message) : error_code(http::error::end_of_stream);
    if (ec) co_return ec;
  }
}

template <bool isRequest>
Task<std::pair<error_code, size_t>> readBody(HttpPeer& s, BodyParser<isRequest>& p, char* out, size_t cap,
                                             bool wait) {
  auto& b = p.get().body();
  b.data = out;
  b.size = cap;
  auto got = [&] { return cap - b.size; };
  while (!p.is_done()) {
    if (s.buf.size() > 0) {
      if (p.chunked() && s.unchecked > 0) {
        // Beast takes a bare LF for a line end here, and waits without a bound for lines it holds.
        s.chunks.feed(s.takeUnchecked());
        if (s.chunks.fault()) co_return std::pair{error_code(http::error::bad_chunk), got()};
      }
      error_code ec;
      size_t n = p.put(s.buf.data(), ec);
      s.buf.consume(n);
      if (ec == http::error::need_buffer) break;
      if (ec && ec != http::error::need_more) co_return std::pair{ec, got()};
      if (p.is_done()) break;
      if (!ec && n > 0 && s.buf.size() > 0) continue;
    }
    // Pass on what we have before waiting for more.
    if (got() > 0) break;
    if (!wait && s.buf.size() == 0 && !s.conn->readableNow()) break;
    auto ec = co_await s.readMore();
    if (ec == asio::error::eof) {
      if (!p.need_eof()) co_return std::pair{error_code(http::error::partial_message), got()};
      error_code eec;
      p.put_eof(eec);
      co_return std::pair{eec, got()};
    }
    if (ec) co_return std::pair{ec, got()};
  }
  co_return std::pair{error_code{}, got()};
}

template <bool isRequest>
Task<error_code> writeSome(http::serializer<isRequest, http::buffer_body>& sr, Conn& dst, int64_t* counter,
                           bool headOnly, size_t* written) {
  std::string staging;
  while (!sr.is_done() && !(headOnly && sr.is_header_done())) {
    error_code ec;
    staging.clear();
    // One write per step: the chunk framing and its data leave together instead of as three
    // small segments.
    sr.next(ec, [&](error_code&, const auto& bufs) {
      for (auto b : beast::buffers_range_ref(bufs)) staging.append(static_cast<const char*>(b.data()), b.size());
    });
    if (ec == http::error::need_buffer) co_return error_code{};
    if (ec) co_return ec;
    IoResult r;
    if (counter) {
      CountWriter counted{dst, *counter};
      r = co_await counted.write(asio::buffer(staging));
    } else {
      r = co_await dst.writeAll(asio::buffer(staging));
    }
    if (written) *written += r.n;
    if (r.ec) co_return r.ec;
    sr.consume(staging.size());
  }
  co_return error_code{};
}

template <bool isRequest>
Task<StreamResult> streamMessage(const http::message<isRequest, http::buffer_body>& msg, HttpPeer& src,
                                 BodyParser<isRequest>& p, Conn& dst, int64_t* counter, char* piece,
                                 const BeforeBody& beforeBody) {
  // The parser adds trailer fields to its own message, and the serializer may hold the head back
  // until the body ends: write from a copy of the head as settled now, so trailers stay behind.
  http::message<isRequest, http::buffer_body> out(msg.base());
  http::serializer<isRequest, http::buffer_body> sr(out);
  if (p.is_done()) {
    // No body follows this head, whatever its framing headers say (HEAD, 204, 304).
    sr.split(true);
    auto ec = co_await writeSome(sr, dst, counter, true);
    co_return StreamResult{{}, ec};
  }
  size_t written = 0;
  // Body bytes that came with the head leave with it, in one write, and framing that breaks there
  // still stops the head. A body not begun yet must not hold the head back (Beast's serializer
  // would, until the first piece): the head then goes alone, at once.
  auto [firstErr, firstN] = co_await readBody(src, p, piece, kBodyPiece, false);
  if (firstErr) co_return StreamResult{firstErr, {}, 0};
  if (firstN == 0 && !p.is_done()) {
    sr.split(true);
    auto head = co_await writeSome(sr, dst, counter, true, &written);
    if (head) co_return StreamResult{{}, head, written};
    if (beforeBody) co_await beforeBody();
  }
  for (size_t n = firstN;;) {
    bool done = p.is_done();
    // An empty chunk would end a chunked body early.
    if (n > 0 || done) {
      out.body().data = n > 0 ? piece : nullptr;
      out.body().size = n;
      out.body().more = !done;
      auto wec = co_await writeSome(sr, dst, counter, false, &written);
      if (wec) co_return StreamResult{{}, wec, written};
      if (done) co_return StreamResult{{}, {}, written};
    }
    auto [rec, got] = co_await readBody(src, p, piece, kBodyPiece);
    if (rec) co_return StreamResult{rec, {}, written};
    n = got;
  }
}

template <bool isRequest>
bool normalizeFraming(BodyParser<isRequest>& p) {
  using K = Framing::Kind;
  auto& m = p.get();
  const Framing f = httpFraming(m, isRequest, m.version());
  if (f.kind == K::bad) return false;
  // A response to HEAD, 1xx, 204 and 304 have no body whatever their headers say.
  if (isRequest || !p.is_done()) {
    const auto cl = p.content_length();
    bool agree = false;
    switch (f.kind) {
      case K::chunked:
        agree = p.chunked();
        break;
      case K::length:
        agree = !p.chunked() && cl && *cl == f.length;
        break;
      case K::none:
        agree = !p.chunked() && !cl;
        break;
      case K::close:
        agree = !p.chunked() && !cl && p.need_eof();
        break;
      case K::bad:
        break;
    }
    if (!agree) return false;
  }
  auto single = [&](http::field name, const std::string& value) {
    if (m.count(name) == 1 && m[name] == value) return;
    m.set(name, value);
  };
  if (!f.codings.empty()) single(http::field::transfer_encoding, f.codings);
  if (f.kind == K::length) single(http::field::content_length, std::to_string(f.length));
  return true;
}

bool clientHeadFault(error_code ec) {
  return ec == http::error::bad_field || ec == http::error::bad_value || ec == http::error::bad_line_ending ||
         ec == http::error::bad_content_length || ec == http::error::multiple_content_length ||
         ec == http::error::bad_transfer_encoding || ec == http::error::bad_obs_fold;
}

bool clientBodyFault(error_code ec) {
  return ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
         ec != http::error::partial_message;
}

// Both kinds of message go through every step: the browser's requests and the site's answers.
template Task<error_code> readHead(HttpPeer&, BodyParser<true>&);
template Task<error_code> readHead(HttpPeer&, BodyParser<false>&);
template Task<std::pair<error_code, size_t>> readBody(HttpPeer&, BodyParser<true>&, char*, size_t, bool);
template Task<std::pair<error_code, size_t>> readBody(HttpPeer&, BodyParser<false>&, char*, size_t, bool);
template Task<error_code> writeSome(http::serializer<true, http::buffer_body>&, Conn&, int64_t*, bool, size_t*);
template Task<error_code> writeSome(http::serializer<false, http::buffer_body>&, Conn&, int64_t*, bool, size_t*);
template Task<StreamResult> streamMessage(const http::message<true, http::buffer_body>&, HttpPeer&,
                                          BodyParser<true>&, Conn&, int64_t*, char*, const BeforeBody&);
template Task<StreamResult> streamMessage(const http::message<false, http::buffer_body>&, HttpPeer&,
                                          BodyParser<false>&, Conn&, int64_t*, char*, const BeforeBody&);
template bool normalizeFraming(BodyParser<true>&);
template bool normalizeFraming(BodyParser<false>&);

}  // namespace vh
