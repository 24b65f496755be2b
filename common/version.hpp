#pragma once
// The product's name and version as every role reports them.

namespace vh {

inline constexpr const char* kAppName = "Quorvane Vantry Helper";
inline constexpr const char* kVersion = "1.0.1";

}  // namespace vh
