#include "http/framing.hpp"

#include <algorithm>
#include <vector>

#include "http/token.hpp"

namespace vh {

namespace http = boost::beast::http;

namespace {

Framing bad(const char* why) {
  Framing f;
  f.kind = Framing::Kind::bad;
  f.why = why;
  return f;
}

// What the framing headers of one message say, field by field.
struct FramingFields {
  std::vector<std::string> codings;  // lower case, in order
  bool sawTE = false, badCoding = false;
  ContentLength cl;

  void addTransferEncoding(std::string_view value) {
    sawTE = true;
    forEachListElement(value, [&](std::string_view e) {
      if (e.empty()) return;  // empty list elements are allowed and mean nothing
      if (!isToken(e)) badCoding = true;  // parameters included: none is supported
      std::string c;
      for (char ch : e) c += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      codings.push_back(std::move(c));
    });
  }
};

// The framing of a message with Transfer-Encoding.
Framing codedFraming(const FramingFields& s, bool isRequest, unsigned version) {
  if (version < 11) return bad("transfer coding in an HTTP/1.0 message");
  if (s.cl.seen || s.cl.bad) return bad("both Transfer-Encoding and Content-Length");
  if (s.badCoding) return bad("malformed transfer coding");
  if (s.codings.empty()) return bad("empty Transfer-Encoding");
  size_t chunked = 0;
  for (const auto& c : s.codings) chunked += c == "chunked";
  if (chunked > 1) return bad("chunked applied twice");
  if (chunked == 1 && s.codings.back() != "chunked") return bad("a coding applied after chunked");
  Framing f;
  for (const auto& c : s.codings) {
    if (!f.codings.empty()) f.codings += ", ";
    f.codings += c;
  }
  // They go on as one field, which must fit where each line on its own did.
  if (f.codings.size() + 2 > kFieldLineMax) return bad("transfer codings too long");
  if (chunked == 1) {
    f.kind = Framing::Kind::chunked;
    return f;
  }
  if (isRequest) return bad("final coding of a request is not chunked");
  f.kind = Framing::Kind::close;
  return f;
}

}  // namespace

void ContentLength::add(std::string_view value) {
  if (value.empty()) bad = true;
  forEachListElement(value, [&](std::string_view e) {
    uint64_t v = 0;
    bool number = !e.empty() && e.size() <= 18;
    for (char ch : e) {
      if (ch < '0' || ch > '9') {
        number = false;
        break;
      }
      v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    if (!number) {
      bad = true;
      return;
    }
    if (seen && v != length) differing = true;
    seen = true;
    length = v;
  });
}

Framing httpFraming(const http::fields& fields, bool isRequest, unsigned version) {
  FramingFields s;
  for (const auto& field : fields) {
    std::string_view value(field.value().data(), field.value().size());
    if (field.name() == http::field::transfer_encoding)
      s.addTransferEncoding(value);
    else if (field.name() == http::field::content_length)
      s.cl.add(value);
  }
  if (s.sawTE) return codedFraming(s, isRequest, version);
  if (s.cl.bad) return bad("malformed Content-Length");
  if (s.cl.differing) return bad("differing Content-Length values");
  Framing f;
  if (s.cl.seen) {
    f.kind = Framing::Kind::length;
    f.length = s.cl.length;
  } else {
    f.kind = isRequest ? Framing::Kind::none : Framing::Kind::close;
  }
  return f;
}

size_t HeadScan::feed(std::string_view bytes) {
  size_t i = 0;
  for (; i < bytes.size() && !done_ && !fault_; ++i) {
    const char c = bytes[i];
    ++size_;
    if (cr_) {
      cr_ = false;
      if (c != '\n') {
        fault_ = "bare CR in the head";
        break;
      }
      // An empty line after the start line ends the head.
      if (line_ == 0 && !first_) done_ = true;
      first_ = false;
      line_ = 0;
      continue;
    }
    if (c == '\r') {
      cr_ = true;
    } else if (c == '\n') {
      fault_ = "bare LF in the head";
    } else if (c == '\0') {
      fault_ = "NUL in the head";
    } else if (line_ == 0 && !first_ && (c == ' ' || c == '\t')) {
      fault_ = "folded header line";
    } else if (++line_ > lineMax_ && !first_) {
      fault_ = "header line too long";
      tooLong_ = true;
    }
  }
  return i;
}

const char* headBytesFault(std::string_view head) {
  HeadScan scan(std::numeric_limits<size_t>::max());
  const size_t used = scan.feed(head);
  if (scan.fault()) return scan.fault();
  if (scan.endsInCR()) return "bare CR in the head";
  // Bytes past the end of the head are no part of it; a head checked whole has none.
  if (used < head.size()) return "bytes after the end of the head";
  return nullptr;
}

bool ChunkScan::lineByte(char c) {
  if (c == '\n') {
    fault_ = "bare LF in the chunk framing";
  } else if (c == '\0') {
    fault_ = "NUL in the chunk framing";
  } else if (++meta_ > metaMax_) {
    fault_ = at_ == At::trailer ? "trailer section too long" : "chunk-size line too long";
  }
  return fault_ == nullptr;
}

// The byte after a chunk's data: its CR, then its LF (or an LF alone, when those end lines).
void ChunkScan::dataEnd(char c) {
  if (at_ == At::dataCR && c == '\n' && lfEnds_) {
    at_ = At::size;
    return;
  }
  if (c != (at_ == At::dataCR ? '\r' : '\n')) {
    fault_ = "chunk data not followed by CR LF";
    return;
  }
  at_ = at_ == At::dataCR ? At::dataLF : At::size;
}

// The byte after a CR on a size or trailer line.
void ChunkScan::lineEnd(char c) {
  if (c != '\n') {
    fault_ = "bare CR in the chunk framing";
    return;
  }
  if (at_ == At::trailer) {
    // An empty line ends the trailer section, and the body.
    if (line_ == 0) at_ = At::done;
    line_ = 0;
    return;
  }
  if (digits_ == 0) {
    fault_ = "chunk size missing";
    return;
  }
  meta_ = 0;
  digits_ = 0;
  at_ = left_ == 0 ? At::trailer : At::data;
}

// A byte of a size line: a digit of the size, or the start of what follows it.
void ChunkScan::sizeByte(char c) {
  const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  if (at_ != At::size || !hex) {
    // Extensions follow the size; their syntax is the parser's to judge.
    at_ = At::ext;
    return;
  }
  ++digits_;
  // One more digit would not fit in 64 bits (leading zeros are no harm).
  if (left_ >> 60 != 0) {
    fault_ = "chunk size too large";
    return;
  }
  const uint64_t d = c <= '9' ? static_cast<uint64_t>(c - '0') : static_cast<uint64_t>((c | 0x20) - 'a' + 10);
  left_ = left_ << 4 | d;
}

size_t ChunkScan::feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && at_ != At::done && !fault_) {
    if (at_ == At::data) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - i));
      left_ -= n;
      i += n;
      if (left_ == 0) at_ = At::dataCR;
      continue;
    }
    const char c = bytes[i++];
    if (at_ == At::dataCR || at_ == At::dataLF) {
      dataEnd(c);
    } else if (cr_) {
      cr_ = false;
      lineEnd(c);
    } else if (c == '\r') {
      cr_ = true;
    } else if (c == '\n' && lfEnds_) {
      lineEnd(c);
    } else if (lineByte(c)) {
      if (at_ == At::trailer)
        ++line_;
      else
        sizeByte(c);
    }
  }
  return i;
}

}  // namespace vh
