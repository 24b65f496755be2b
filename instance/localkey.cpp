#include "instance/localkey.hpp"

#include "common/secret.hpp"
#include "common/text.hpp"
#include "instance/configfolder.hpp"
#include "instance/state.hpp"

namespace vh {
namespace {
constexpr const char* kKeyFile = "local-access-key";
}  // namespace

std::expected<std::string, std::string> loadOrCreateLocalKey() {
  auto dir = openConfigFolder(true);
  if (!dir) return std::unexpected(dir.error());
  // A key that others could read is no secret any more, and one that another account planted or
  // that is reached through a link is not the user's: either gives way to a new key, which the
  // extension learns with its next status call.
  if (auto text = readOwnFile(*dir, kKeyFile, 077)) {
    std::string k(trimAsciiSpace(*text));
    if (k.size() >= 32) return k;
  }
  std::string key = randHex(24);
  if (auto r = replaceFileAt(dir->fd(), dir->path(), kKeyFile, key + "\n", 0600); !r) return std::unexpected(r.error());
  return key;
}

}  // namespace vh
