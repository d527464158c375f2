/*
 * Packs a dotted version and its build number into one 64-bit integer, so that comparing two
 * integers compares the versions, and turns such an integer back into text. The running version
 * takes the same path after its build text is cut in two.
 */
#include "server/config/qorin_version.h"

#include "common/domain/error_status.h"
#include "common/base/qorin_build_version.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <regex>

namespace {

constexpr uint64_t MAX_BUILD = 65535;

// The whole text as a decimal number; false when it is not one. A value too large for 64 bits
// reads as the largest, which every range check refuses.
bool parse_decimal(const std::string& text, uint64_t& out) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    // On overflow from_chars leaves `out` unset but still moves `ptr` past the digits, so
    // "99999999999999999999x" is refused all the same.
    if (ec == std::errc::result_out_of_range) {
        out = ~0ull;
        return ptr == end;
    }
    return ec == std::errc() && ptr == end && !text.empty();
}

}  // namespace

uint64_t qorin_version(const std::string& version, const std::string& build) {
    // Whatever follows the third number is accepted and reaches only the debug line, not the
    // packed value.
    static const std::regex pattern("^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-*)(.*)");
    std::smatch m;
    uint64_t major = 0, minor = 0, patch = 0, build_no = 0;
    if (!std::regex_search(version, m, pattern) || !parse_decimal(m[1], major) || !parse_decimal(m[2], minor) ||
        !parse_decimal(m[3], patch) || !parse_decimal(build, build_no)) {
        spdlog::error("Failed to parse Qorin version string: {}", version);
        return QORIN_INVALID_VERSION;
    }
    spdlog::debug("Qorin running version: {}.{}.{}{}{}-{}", m[1].str(), m[2].str(), m[3].str(), m[4].str(),
                  m[5].str(), build);
    // A build above 16 bits would spill into the patch field, so 70000 is stored as 65535.
    if (build_no > MAX_BUILD) {
        spdlog::warn("Local build number {} detected; Build number set to {}", build, MAX_BUILD);
        build_no = MAX_BUILD;
    }
    if (major > 255 || minor > 255 || patch > 65535) qorin_bugcheck("qorin_version", __LINE__);
    // Major starts at bit 40, minor at 32, patch at 16 and build at 0: 1.2.3 with build 4 gives
    // 0x010200030004.
    return major << 40 | minor << 32 | patch << 16 | build_no;
}

std::string qorin_version_string(uint64_t packed) {
    return fmt::format("{}.{}.{}-{}", (packed >> 40) & 0xFF, (packed >> 32) & 0xFF, (packed >> 16) & 0xFFFF,
                       packed & 0xFFFF);
}

uint64_t qorin_running_version() {
    // The build's text is "major.minor.patch-build.g<commit><suffix>".
    const std::string text = qorin_version_str();
    size_t dash = text.find('-');
    // With no dash the build is empty, which parse_decimal refuses, so the result is
    // QORIN_INVALID_VERSION.
    if (dash == std::string::npos) return qorin_version(text, "");
    size_t dot = text.find('.', dash);
    // "2.5.1-37.gabc" gives "2.5.1" and "37"; with no dot after the dash, the rest of the text is
    // the build.
    return qorin_version(text.substr(0, dash), text.substr(dash + 1, dot == std::string::npos ? dot : dot - dash - 1));
}
