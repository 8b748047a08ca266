// Product: the name the client shows itself under and its version, defined once for every
// text, log line and reply that carries them. The version is the CMake project version.
//
// Constants only; any thread.
#pragma once

namespace Product {

inline constexpr const char* kDisplayTitle = "Harrowmere";
inline constexpr const char* kVersion = ZKCL_VERSION;

}  // namespace Product
