/*
 * Decides how a message body is delimited from its Transfer-Encoding and Content-Length fields,
 * and separately scans the raw head bytes. httpFraming first gathers both kinds of field, repeated
 * ones included, into one FramingFields and only then judges; a message with Transfer-Encoding
 * goes on to codedFraming. Faults are merely flagged while gathering, so the verdict does not
 * depend on which of the two fields came first.
 */
#include "proxy/httpframing.hpp"

#include <vector>

namespace vh {

namespace http = boost::beast::http;

namespace {

bool isTchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls each(element) for every comma-separated element of v, trimmed.
template <class F>
void forEachElement(std::string_view v, F each) {
  // An empty v still gives one call with an empty element, and "a,,b" gives three calls, so each
  // caller has to decide what an empty element means.
  for (;;) {
    size_t comma = v.find(',');
    each(trimOWS(v.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

Framing bad(const char* why) {
  Framing f;
  f.kind = Framing::Kind::bad;
  f.why = why;
  return f;
}

// What the framing headers of one message say, field by field.
struct FramingFields {
  // Repeated fields append to the same list: "gzip" in one field and "chunked" in the next are
  // judged like "gzip, chunked" in one.
  std::vector<std::string> codings;  // lower case, in order
  bool sawTE = false, badCoding = false;
  bool sawCL = false, badCL = false, differentCL = false;
  uint64_t length = 0;

  void addTransferEncoding(std::string_view value) {
    sawTE = true;
    forEachElement(value, [&](std::string_view e) {
      if (e.empty()) return;  // empty list elements are allowed and mean nothing
      std::string c;
      for (char ch : e) {
        if (!isTchar(ch)) badCoding = true;  // parameters included: none is supported
        c += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
      }
      codings.push_back(std::move(c));
    });
  }

  void addContentLength(std::string_view value) {
    forEachElement(value, [&](std::string_view e) {
      uint64_t v = 0;
      // Eighteen digits stay below 10^18, so an accepted value cannot overflow uint64_t. A longer
      // one may wrap in the loop below, but badCL already discards it.
      if (e.empty() || e.size() > 18) badCL = true;
      for (char ch : e) {
        if (ch < '0' || ch > '9') {
          badCL = true;
          break;
        }
        v = v * 10 + static_cast<uint64_t>(ch - '0');
      }
      // badCL is never reset, so one bad element spoils the whole message. Equal repeats pass: "5,
      // 5" leaves length at 5, while "5, 6" sets differentCL.
      if (badCL) return;
      if (sawCL && v != length) differentCL = true;
      sawCL = true;
      length = v;
    });
    if (value.empty()) badCL = true;
  }
};

// The framing of a message with Transfer-Encoding.
Framing codedFraming(const FramingFields& s, bool isRequest, unsigned version) {
  if (version < 11) return bad("transfer coding in an HTTP/1.0 message");
  if (s.sawCL || s.badCL) return bad("both Transfer-Encoding and Content-Length");
  if (s.badCoding) return bad("malformed transfer coding");
  if (s.codings.empty()) return bad("empty Transfer-Encoding");
  size_t chunked = 0;
  for (const auto& c : s.codings) chunked += c == "chunked";
  if (chunked > 1) return bad("chunked applied twice");
  // "gzip, chunked" passes and "chunked, gzip" does not: the chunk markers would be hidden inside
  // the gzip data and could not show where the body ends.
  if (chunked == 1 && s.codings.back() != "chunked") return bad("a coding applied after chunked");
  Framing f;
  for (const auto& c : s.codings) {
    if (!f.codings.empty()) f.codings += ", ";
    f.codings += c;
  }
  if (chunked == 1) {
    f.kind = Framing::Kind::chunked;
    return f;
  }
  // Without chunked only closing the connection would end the body, and a client that closes could
  // not be told apart from one that broke off.
  if (isRequest) return bad("final coding of a request is not chunked");
  f.kind = Framing::Kind::close;
  return f;
}

}  // namespace

Framing httpFraming(const http::fields& fields, bool isRequest, unsigned version) {
  FramingFields s;
  for (const auto& field : fields) {
    std::string_view value(field.value().data(), field.value().size());
    if (field.name() == http::field::transfer_encoding)
      s.addTransferEncoding(value);
    else if (field.name() == http::field::content_length)
      s.addContentLength(value);
  }
  if (s.sawTE) return codedFraming(s, isRequest, version);
  if (s.badCL) return bad("malformed Content-Length");
  if (s.differentCL) return bad("differing Content-Length values");
  Framing f;
  if (s.sawCL) {
    f.kind = Framing::Kind::length;
    f.length = s.length;
  } else {
    f.kind = isRequest ? Framing::Kind::none : Framing::Kind::close;
  }
  return f;
}

const char* headBytesFault(std::string_view head) {
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '\0') return "NUL in the head";
    if (c == '\n' && (i == 0 || head[i - 1] != '\r')) return "bare LF in the head";
    if (c != '\r') continue;
    if (i + 1 >= head.size() || head[i + 1] != '\n') return "bare CR in the head";
    // The closing empty line passes, since its last CRLF has nothing after it to look at.
    if (i + 2 < head.size() && (head[i + 2] == ' ' || head[i + 2] == '\t')) return "folded header line";
  }
  return nullptr;
}

}  // namespace vh
