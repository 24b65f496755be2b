#include "instance/state.hpp"

#include <unistd.h>

#include <cerrno>

#include "instance/configfolder.hpp"
#include "common/jsontext.hpp"

namespace vh {
namespace {
constexpr const char* kStateFile = "state.json";
}  // namespace

std::string statePath() { return pathJoin({configDir(), kStateFile}); }
std::string localKeyPath() { return pathJoin({configDir(), "local-access-key"}); }
std::string logPath() { return pathJoin({configDir(), kLogFile}); }

std::string encodeState(const State& s) {
  OrderedJson j;
  j["version"] = s.version;
  j["pid"] = s.pid;
  j["proxyPort"] = s.proxyPort;
  j["controlPort"] = s.controlPort;
  j["token"] = s.token;
  j["uiKey"] = s.uiKey;
  j["startedAt"] = s.startedAt;
  return jsonIndented(j);
}

std::expected<State, std::string> decodeState(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("invalid JSON in state file"));
  if (!j.is_object()) return std::unexpected(std::string("state file is not a JSON object"));
  State s;
  std::string err;
  // str and num share err: the first wrong type is kept and later members are still read, so one
  // check at the end suffices. A null counts as missing and leaves the default.
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) { if (err.empty()) err = std::string("state file: \"") + key + "\" is not a string"; return; }
    out = it->get<std::string>();
  };
  auto num = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    // A number with a fraction part, even 8080.0, is refused.
    if (!it->is_number_integer()) { if (err.empty()) err = std::string("state file: \"") + key + "\" is not an integer"; return; }
    out = it->get<int64_t>();
  };
  str("version", s.version);
  num("pid", s.pid);
  num("proxyPort", s.proxyPort);
  num("controlPort", s.controlPort);
  str("token", s.token);
  str("uiKey", s.uiKey);
  num("startedAt", s.startedAt);
  if (!err.empty()) return std::unexpected(err);
  return s;
}

Status writeState(const State& s) {
  auto dir = openConfigFolder(true);
  if (!dir) return std::unexpected(dir.error());
  return replaceFileAt(dir->fd(), dir->path(), kStateFile, encodeState(s), 0600);
}

std::expected<State, std::string> readState() {
  auto dir = openConfigFolder(false);
  if (!dir) return std::unexpected(dir.error());
  // A state file someone else could have written may name their server: it is not believed, so
  // the alive check finds no helper and a new one replaces the file.
  auto text = readOwnFile(*dir, kStateFile, 022);
  if (!text) return std::unexpected(text.error());
  auto s = decodeState(*text);
  if (!s) return s;
  if (s->controlPort == 0 || s->token.empty()) return std::unexpected(std::string("incomplete state"));
  return s;
}

Status removeState() {
  auto dir = openConfigFolder(false);
  if (!dir) return std::unexpected(dir.error());
  if (::unlinkat(dir->fd(), kStateFile, 0) != 0 && errno != ENOENT)
    return std::unexpected(sysErr("remove", dir->pathOf(kStateFile), errno));
  return {};
}

std::string statusPageURL(const State& s) {
  return "http://127.0.0.1:" + std::to_string(s.controlPort) + "/?k=" + s.uiKey;
}

}  // namespace vh
