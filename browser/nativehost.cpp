#include "browser/nativehost.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "instance/client.hpp"
#include "instance/configfolder.hpp"
#include "instance/platform.hpp"
#include "common/files.hpp"
#include "common/version.hpp"

namespace vh {

namespace {

bool isExtensionID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (c < 'a' || c > 'p') return false;
  return true;
}

// Shown between quotes in a message: control bytes and quotes would garble the line.
std::string printable(std::string_view s) {
  constexpr size_t kMax = 64;
  std::string out;
  for (char c : s.substr(0, kMax)) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f || c == '"' ? '?' : c);
  }
  if (s.size() > kMax) out += "...";
  return out;
}

}  // namespace

ExtraExtensionIDs parseExtraExtensionIDs(std::string_view value) {
  ExtraExtensionIDs out;
  size_t i = 0;
  // The bound includes value.size() so that the last entry, which has no comma after it, goes
  // through the same steps. An empty value gives one empty entry, which is skipped, and i becomes
  // 1, which ends the loop.
  while (i <= value.size()) {
    size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view e = value.substr(i, j - i);
    while (!e.empty() && (e.front() == ' ' || e.front() == '\t')) e.remove_prefix(1);
    while (!e.empty() && (e.back() == ' ' || e.back() == '\t')) e.remove_suffix(1);
    if (e.empty()) {
    } else if (!isExtensionID(e)) {
      out.messages.push_back("QVVH_EXTRA_EXTENSION_IDS: ignored \"" + printable(e) +
                             "\": an extension ID is 32 letters from a to p");
    } else if (e != kExtensionID &&
               std::find(out.ids.begin(), out.ids.end(), e) == out.ids.end()) {
      out.ids.emplace_back(e);
    }
    i = j + 1;
  }
  return out;
}

std::vector<std::string> extensionIDs() {
  // The built-in ID goes in before the setting is read, so a bad setting cannot remove it.
  std::vector<std::string> ids = {kExtensionID};
  auto extra = parseExtraExtensionIDs(env("QVVH_EXTRA_EXTENSION_IDS"));
  for (const auto& m : extra.messages) {
    std::fputs(m.c_str(), stderr);
    std::fputc('\n', stderr);
  }
  ids.insert(ids.end(), extra.ids.begin(), extra.ids.end());
  return ids;
}

std::string allowedOrigin(const std::string& id) { return "chrome-extension://" + id + "/"; }

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr size_t kMaxMessage = 65536;

Json failure(const std::string& error) { return Json{{"ok", false}, {"error", error}, {"version", kVersion}}; }

// Reads exactly n bytes unless the input ends first.
std::string readFull(int fd, size_t n) {
  // A short result means end of input or a read error; callers tell by comparing its size with n.
  // A read cut off by a signal is tried again.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

uint32_t lengthOf(std::string_view head) {
  // Going through unsigned char stops a byte of 0x80 or more from being sign-extended into the
  // higher bits. The bytes 0, 0, 1, 0 give 1 << 16 = 65536, the largest length accepted.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

std::expected<Json, std::string> decodeMessage(std::string_view payload) {
  // With exceptions switched off, bad JSON comes back as a discarded value, which must be tested
  // before any other use.
  Json j = Json::parse(payload, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("invalid JSON"));
  // null is treated as a message without fields, so handleNative() can look up keys without
  // checking the type.
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return std::unexpected(std::string("message is not an object"));
  return j;
}

}  // namespace

std::expected<Json, std::string> readNativeMsg(int fd) {
  std::string head = readFull(fd, 4);
  if (head.size() < 4) return std::unexpected(std::string("unexpected end of input"));
  uint32_t n = lengthOf(head);
  // Checked before the payload buffer is allocated, so the sender's length cannot ask for more
  // than kMaxMessage bytes.
  if (n == 0 || n > kMaxMessage) return std::unexpected(std::string("message size"));
  std::string payload = readFull(fd, n);
  if (payload.size() < n) return std::unexpected(std::string("unexpected end of input"));
  return decodeMessage(payload);
}

std::expected<Json, std::string> parseNativeMsg(std::string_view frame) {
  if (frame.size() < 4) return std::unexpected(std::string("unexpected end of input"));
  uint32_t n = lengthOf(frame);
  if (n == 0 || n > kMaxMessage) return std::unexpected(std::string("message size"));
  // The subtraction cannot wrap, since frames under 4 bytes have already been turned down. Bytes
  // after the first 4 + n are not looked at.
  if (frame.size() - 4 < n) return std::unexpected(std::string("unexpected end of input"));
  return decodeMessage(frame.substr(4, n));
}

std::string frameNativeMsg(const Json& v) {
  std::string body = jsonCompact(v);
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string out;
  out.reserve(4 + body.size());
  // Lowest byte first, the reverse of lengthOf(): a body of 300 bytes starts with 44, 1, 0, 0, as
  // 300 = 44 + 256.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  out += body;
  return out;
}

std::expected<void, std::string> writeNativeMsg(int fd, const Json& v) {
  std::string frame = frameNativeMsg(v);
  size_t off = 0;
  // A pipe may take just part of the frame, so each round goes on from off. A write of zero bytes
  // counts as failure, or the loop might not end.
  while (off < frame.size()) {
    ssize_t w = ::write(fd, frame.data() + off, frame.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(std::string("write failed"));
    off += static_cast<size_t>(w);
  }
  return {};
}

Json handleNative(const Json& msg) {
  std::string cmd;
  if (auto it = msg.find("cmd"); it != msg.end() && it->is_string()) cmd = it->get<std::string>();

  // Never a state file from a folder another account controls: it could name that account's server.
  if (auto r = checkConfigFolder(); !r) return failure("helper not running: " + r.error());
  auto st = ensureHelper();
  if (!st) return failure("helper not running: " + st.error());

  std::expected<Json, std::string> answer;
  if (cmd == "hello" || cmd == "status") {
    answer = controlCall(*st, "GET", "/api/status", std::nullopt);
  } else if (cmd == "openui") {
    // The reply is the status document either way: the extension learns nothing from a
    // failed opening that it could act on, and is not held up waiting for the opener.
    (void)openStatusPage(*st, std::chrono::milliseconds(0));
    answer = controlCall(*st, "GET", "/api/status", std::nullopt);
  } else if (cmd == "set") {
    auto it = msg.find("upstream");
    if (it == msg.end() || !it->is_object()) return failure("missing upstream");
    answer = controlCall(*st, "POST", "/api/upstream", *it);
  } else if (cmd == "clear") {
    answer = controlCall(*st, "POST", "/api/clear", Json::object());
  } else if (cmd == "autostart") {
    bool enabled = false;
    if (auto it = msg.find("enabled"); it != msg.end() && it->is_boolean()) enabled = it->get<bool>();
    answer = controlCall(*st, "POST", "/api/autostart", Json{{"enabled", enabled}});
  } else {
    return failure("unknown command");
  }
  if (!answer) return failure("helper did not answer");
  return *answer;
}

int runNativeHost(const std::vector<std::string>& args) {
  const std::string* origin = nullptr;
  // The first argument with the extension prefix is taken as the caller; later ones are not
  // considered.
  for (const auto& a : args)
    if (a.compare(0, kOriginPrefix.size(), kOriginPrefix) == 0) {
      origin = &a;
      break;
    }
  // Must be settled before standard input is read. The whole origin has to match, closing slash
  // included, so an allowed ID with more text after it is refused.
  bool allowed = false;
  if (origin)
    for (const auto& id : extensionIDs())
      if (*origin == allowedOrigin(id)) allowed = true;
  if (!allowed) {
    (void)writeNativeMsg(1, Json{{"ok", false}, {"error", "caller not allowed"}});
    return 1;
  }
  auto msg = readNativeMsg(0);
  if (!msg) {
    (void)writeNativeMsg(1, Json{{"ok", false}, {"error", "bad message"}});
    return 1;
  }
  (void)writeNativeMsg(1, handleNative(*msg));
  // The status is 0 even if the command failed; the extension learns of that from "ok" in the
  // reply.
  return 0;
}

}  // namespace vh
