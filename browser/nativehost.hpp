#pragma once
#include <string>
#include <vector>

namespace vh {

// The native-messaging role: one framed message in, one framed reply out. Returns the exit status.
int runNativeHost(const std::vector<std::string>& args);

}  // namespace vh
