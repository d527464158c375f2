#include "server/config/resource_serial.h"

#include "server/config/murmur_hash.h"

#include "common/base/qorin_clock.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace {
constexpr uint64_t SERIAL_SEED = 0xC70F6907;
}  // namespace

std::string serial_of_text(const std::string& text) {
    return fmt::format("{:016X}", murmur_hash64a(text.data(), text.size(), SERIAL_SEED));
}

std::string generate_serial(int id, qrapi::DriveGroupMode mode, uint64_t size,
                            const std::vector<std::string>& member_guids) {
    srand(static_cast<unsigned>(std::chrono::system_clock::to_time_t(qorin_wall_now())));
    std::string text = fmt::format("{}{}", rand(), static_cast<int>(mode));
    for (const auto& guid : member_guids) text += guid;
    text += fmt::format("{}{}", id, size);
    return serial_of_text(text);
}
