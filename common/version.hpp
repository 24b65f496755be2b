#pragma once

namespace vh {

inline constexpr const char* kAppName = "Quorvane Vantry Helper";
inline constexpr const char* kVersion = "1.0.1";

}  // namespace vh
