/*
 * Reads procfs at the time of each call to tell tests what this process still holds: arena
 * mappings, threads and thread names. Nothing is cached, so a result is only a snapshot while
 * other threads start or end.
 */
#include "tests/core/core_test_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

int arena_mappings() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line)) {
        if (line.find("qorin-kmod-arena") == std::string::npos) continue;
        // Offset 0 is the wake page, which stays mapped until the process ends by design; every
        // other arena address is above 0.
        std::istringstream fields(line);
        std::string range, perms, offset;
        fields >> range >> perms >> offset;
        // The offset field is hex without a prefix; the comparison adds 1 or 0, so 00001000 counts
        // and 00000000 does not.
        n += std::stoull(offset, nullptr, 16) != 0;
    }
    return n;
}

int process_threads() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

std::string process_thread_names() {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}
