// Captures the default logger's lines so tests can assert the exact texts and levels.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <ostream>
#include <mutex>
#include <string>
#include <vector>

struct CapturedLine {
    spdlog::level::level_enum level;
    std::string text;
    bool operator==(const CapturedLine&) const = default;
};

// How a failed expectation shows a line: its level and text.
inline void PrintTo(const CapturedLine& line, std::ostream* os) {
    *os << spdlog::level::to_string_view(line.level).data() << ": " << line.text;
}

// While alive, the default logger is a logger at trace level writing only to this capture.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedLine> lines() const;
    std::vector<std::string> texts() const;
    bool contains(const std::string& text) const;
    void clear();
    // Called with each line as it is logged, on the logging thread and under the capture's lock, so
    // a test sees what else has happened at that moment; it must not log. Empty: none.
    void on_line(std::function<void(const CapturedLine&)> observer);

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};
