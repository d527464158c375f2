/*
 * Replaces spdlog's default logger with one that keeps its lines in memory, and restores the
 * previous logger on destruction. Threads that log append to the sink under its mutex; the readers
 * copy the lines out under the same mutex, so a test may look while others still log. Nested
 * captures must end in reverse order, since each puts back the logger it found.
 */
#include "tests/support/log_capture.h"

#include <algorithm>

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<CapturedLine> snapshot() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }
    void reset() {
        std::lock_guard<std::mutex> g(mutex_);
        lines_.clear();
    }
    void observe(std::function<void(const CapturedLine&)> observer) {
        std::lock_guard<std::mutex> g(mutex_);
        observer_ = std::move(observer);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // The payload is a view that ends with this call, so the text is copied.
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
        if (observer_) observer_(lines_.back());
    }
    void flush_() override {}

private:
    std::vector<CapturedLine> lines_;
    std::function<void(const CapturedLine&)> observer_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

namespace {
// Threads of the code under test (checkers, launchers, stand-ins) may be inside a call on the
// default logger while a capture ends; such a logger must outlive them, so none is ever destroyed.
std::mutex s_retired_mutex;
std::vector<std::shared_ptr<spdlog::logger>>* s_retired = new std::vector<std::shared_ptr<spdlog::logger>>;
}  // namespace

LogCapture::~LogCapture() {
    // Held before the swap, so that replacing the default logger cannot drop its last reference
    // under a thread still logging through it.
    auto mine = spdlog::default_logger();
    spdlog::set_default_logger(previous_);
    std::lock_guard<std::mutex> g(s_retired_mutex);
    s_retired->push_back(std::move(mine));
}

std::vector<CapturedLine> LogCapture::lines() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::texts() const {
    std::vector<std::string> out;
    for (auto& l : sink_->snapshot()) out.push_back(l.text);
    return out;
}

// Compares whole lines: with "disk 1 lost" captured, "disk 1" is not found.
bool LogCapture::contains(const std::string& text) const {
    auto t = texts();
    return std::find(t.begin(), t.end(), text) != t.end();
}

void LogCapture::clear() { sink_->reset(); }

void LogCapture::on_line(std::function<void(const CapturedLine&)> observer) { sink_->observe(std::move(observer)); }
