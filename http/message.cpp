#include "http/message.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>

#include "stream/relay.hpp"

namespace vh {

namespace beast = boost::beast;

// A peer's reads are the stream's usual ones, whose buffers are reused.
static_assert(kPeerReadSize == Conn::kUsualRead);

template <bool isRequest>
Task<IoResult> readBody(HttpPeer& s, BodyParser<isRequest>& p, char* out, size_t cap,
                                             bool wait) {
  auto& b = p.get().body();
  b.data = out;
  b.size = cap;
  auto got = [&] { return cap - b.size; };
  Conn& c = *s.conn;
  while (!p.is_done()) {
    if (!c.readAheadEmpty()) {
      if (p.chunked() && s.unchecked > 0) {
        // Beast takes a bare LF for a line end here, and waits without a bound for lines it holds.
        s.chunks.feed(s.takeUnchecked());
        if (s.chunks.fault()) co_return IoResult{error_code(http::error::bad_chunk), got()};
      }
      error_code ec;
      const std::string_view bytes = c.readAhead();
      const size_t n = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
      c.consumeReadAhead(n);
      if (ec == http::error::need_buffer) break;
      if (ec && ec != http::error::need_more) co_return IoResult{ec, got()};
      if (p.is_done()) break;
      if (!ec && n > 0 && !c.readAheadEmpty()) continue;
    }
    // Pass on what we have before waiting for more.
    if (got() > 0) break;
    if (!wait && !c.readableNow()) break;
    auto ec = co_await s.readMore();
    if (ec == asio::error::eof) {
      if (!p.need_eof()) co_return IoResult{error_code(http::error::partial_message), got()};
      error_code eec;
      p.put_eof(eec);
      co_return IoResult{eec, got()};
    }
    if (ec) co_return IoResult{ec, got()};
  }
  co_return IoResult{error_code{}, got()};
}

template <bool isRequest>
Task<IoResult> writeSome(http::serializer<isRequest, http::buffer_body>& sr, Conn& dst, int64_t* counter,
                         bool headOnly) {
  std::string staging;
  size_t written = 0;
  while (!sr.is_done() && !(headOnly && sr.is_header_done())) {
    error_code ec;
    staging.clear();
    // One write per step: the chunk framing and its data leave together instead of as three
    // small segments.
    sr.next(ec, [&](error_code&, const auto& bufs) {
      for (auto b : beast::buffers_range_ref(bufs)) staging.append(static_cast<const char*>(b.data()), b.size());
    });
    if (ec == http::error::need_buffer) co_return IoResult{{}, written};
    if (ec) co_return IoResult{ec, written};
    IoResult r;
    if (counter) {
      CountWriter counted{dst, *counter};
      r = co_await counted.write(asio::buffer(staging));
    } else {
      r = co_await dst.writeAll(asio::buffer(staging));
    }
    written += r.n;
    if (r.ec) co_return IoResult{r.ec, written};
    sr.consume(staging.size());
  }
  co_return IoResult{{}, written};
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
    auto w = co_await writeSome(sr, dst, counter, true);
    co_return StreamResult{{}, w.ec, w.n};
  }
  size_t written = 0;
  // Body bytes that came with the head leave with it, in one write, and framing that breaks there
  // still stops the head. A body not begun yet must not hold the head back (Beast's serializer
  // would, until the first piece): the head then goes alone, at once.
  auto [firstErr, firstN] = co_await readBody(src, p, piece, kBodyPiece, false);
  if (firstErr) co_return StreamResult{firstErr, {}, 0};
  if (firstN == 0 && !p.is_done()) {
    sr.split(true);
    auto head = co_await writeSome(sr, dst, counter, true);
    written += head.n;
    if (head.ec) co_return StreamResult{{}, head.ec, written};
    if (beforeBody) co_await beforeBody();
  }
  for (size_t n = firstN;;) {
    bool done = p.is_done();
    // An empty chunk would end a chunked body early.
    if (n > 0 || done) {
      out.body().data = n > 0 ? piece : nullptr;
      out.body().size = n;
      out.body().more = !done;
      auto w = co_await writeSome(sr, dst, counter, false);
      written += w.n;
      if (w.ec) co_return StreamResult{{}, w.ec, written};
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
template Task<IoResult> readBody(HttpPeer&, BodyParser<true>&, char*, size_t, bool);
template Task<IoResult> readBody(HttpPeer&, BodyParser<false>&, char*, size_t, bool);
template Task<IoResult> writeSome(http::serializer<true, http::buffer_body>&, Conn&, int64_t*, bool);
template Task<IoResult> writeSome(http::serializer<false, http::buffer_body>&, Conn&, int64_t*, bool);
template Task<StreamResult> streamMessage(const http::message<true, http::buffer_body>&, HttpPeer&,
                                          BodyParser<true>&, Conn&, int64_t*, char*, const BeforeBody&);
template Task<StreamResult> streamMessage(const http::message<false, http::buffer_body>&, HttpPeer&,
                                          BodyParser<false>&, Conn&, int64_t*, char*, const BeforeBody&);
template bool normalizeFraming(BodyParser<true>&);
template bool normalizeFraming(BodyParser<false>&);

}  // namespace vh
