/*
 * Supplies the local key: one already in the key file is reused, otherwise a new one is made and
 * stored before it is handed out.
 */
#include "instance/localkey.hpp"

#include "instance/state.hpp"
#include "common/secret.hpp"

namespace vh {
namespace {
std::string trimSpace(const std::string& s) {
  auto sp = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && sp(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

std::expected<std::string, std::string> loadOrCreateLocalKey() {
  std::string path = localKeyPath();
  if (auto text = readFile(path)) {
    std::string k = trimSpace(*text);
    // A missing, unreadable or too short file is no error: it falls through to a new key, written
    // below.
    if (k.size() >= 32) return k;
  }
  if (auto r = mkdirAll(configDir(), 0700); !r) return std::unexpected(r.error());
  std::string key = randHex(24);
  if (auto r = writeFile(path, key + "\n", 0600); !r) return std::unexpected(r.error());
  return key;
}

}  // namespace vh
