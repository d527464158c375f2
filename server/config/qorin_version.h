// Product versions packed into one number for storage and comparison:
// major << 40 | minor << 32 | patch << 16 | build, with major and minor 0..255, patch and build
// 0..65535. Comparing whole values orders releases; comparing values >> 16 ignores the build.
#pragma once

#include <cstdint>
#include <string>

// No valid version.
inline constexpr uint64_t QORIN_INVALID_VERSION = ~0ull;

// Packs a version text "major.minor.patch..." and a decimal build number. A build above 65535 is
// logged and becomes 65535; a major or minor above 255 or a patch above 65535 ends the process
// (BUGCHECK). A text that does not parse is logged and gives QORIN_INVALID_VERSION.
uint64_t qorin_version(const std::string& version, const std::string& build);
// "major.minor.patch-build", all decimal.
std::string qorin_version_string(uint64_t packed);
// The running program's version, packed from the build's version text.
uint64_t qorin_running_version();
