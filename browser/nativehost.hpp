#pragma once
// The browser's native-messaging host: one framed JSON message in, one framed reply out.
#include <expected>
#include <string>
#include <vector>

#include "common/jsontext.hpp"

namespace vh {

// Extension IDs allowed to call the host; the manifests list the same origins.
extern const std::vector<std::string> extensionIDs;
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
