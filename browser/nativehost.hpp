#pragma once
// The browser's native-messaging host: one framed JSON message in, one framed reply out.
#include <expected>
#include <string>
#include <vector>

#include "common/jsontext.hpp"

namespace vh {

// The product's extension.
inline constexpr const char* kExtensionID = "pgmdakhobfenlcjipgmdakhobfenlcji";

// QVVH_EXTRA_EXTENSION_IDS, a development setting: comma-separated IDs (32 letters a-p) of
// unpacked copies of the extension. Blanks around an entry and empty entries are skipped; every
// other entry that is no ID is refused on its own, the good ones still count.
struct ExtraExtensionIDs {
  std::vector<std::string> ids;
  std::vector<std::string> messages;  // one per refused entry
};
ExtraExtensionIDs parseExtraExtensionIDs(std::string_view value);

// Extension IDs allowed to call the host, the product's first; the manifests list the same
// origins. Refused extra entries are reported on standard error at each call.
std::vector<std::string> extensionIDs();
std::string allowedOrigin(const std::string& id);

// The native-messaging role: returns the exit status.
int runNativeHost(const std::vector<std::string>& args);

// Reads one frame (4-byte little-endian length, 1..65536, then exactly one JSON object or null).
std::expected<Json, std::string> readNativeMsg(int fd);
// Parses a whole frame held in memory; the same rules as readNativeMsg.
std::expected<Json, std::string> parseNativeMsg(std::string_view frame);
std::expected<void, std::string> writeNativeMsg(int fd, const Json& v);
std::string frameNativeMsg(const Json& v);
Json handleNative(const Json& msg);

}  // namespace vh
