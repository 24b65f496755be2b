#pragma once
// The local proxy's login password, kept in the configuration folder across runs.
#include <expected>
#include <string>

namespace vh {

// The long-lived password of the local proxy login, made once and kept in the key file.
std::expected<std::string, std::string> loadOrCreateLocalKey();

}  // namespace vh
