#pragma once
#include <expected>
#include <string>

namespace vh {

std::expected<void, std::string> install(bool startOnLogin);
void uninstall();

}  // namespace vh
