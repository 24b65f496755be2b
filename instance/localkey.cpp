#include "instance/localkey.hpp"

#include "common/secret.hpp"
#include "common/text.hpp"
#include "instance/state.hpp"

namespace vh {

std::expected<std::string, std::string> loadOrCreateLocalKey() {
  std::string path = localKeyPath();
  if (auto text = readFile(path)) {
    std::string k(trimAsciiSpace(*text));
    if (k.size() >= 32) return k;
  }
  if (auto r = mkdirAll(configDir(), 0700); !r) return std::unexpected(r.error());
  std::string key = randHex(24);
  if (auto r = writeFile(path, key + "\n", 0600); !r) return std::unexpected(r.error());
  return key;
}

}  // namespace vh
