// A log line built with stream operators and written when it goes out of scope.
#pragma once

#include <spdlog/spdlog.h>

#include <sstream>
#include <string>

// Writes prefix + streamed text to the default logger at `level`, when that level is enabled.
class Log : public std::ostringstream {
public:
    Log(spdlog::level::level_enum level, std::string prefix) : prefix(std::move(prefix)), level(level) {}
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;
    ~Log() override;

    std::string prefix;
    spdlog::level::level_enum level;
};
