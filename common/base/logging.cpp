/*
 * Setup builds the sinks, wraps them in one logger and makes that the default, returning the sinks
 * so that levels can be changed later. A record must pass the logger's level and then each sink's
 * own, so qorin_logging_set_level keeps the two in step. Shutdown silences the default logger but
 * keeps it alive.
 */
#include "common/base/logging.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

QorinLogSinks qorin_logging_setup(const std::string& name, const std::string& file_path) {
    QorinLogSinks sinks;
    sinks.console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
    std::vector<spdlog::sink_ptr> all{sinks.console};
    std::string file_error;
    try {
        std::error_code ec;
        // The error code keeps a filesystem error from being thrown, since the handler below
        // catches only spdlog's exceptions.
        std::filesystem::create_directories(std::filesystem::path(file_path).parent_path(), ec);
        sinks.file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_path, QORIN_LOG_FILE_SIZE,
                                                                            QORIN_LOG_FILE_COUNT);
        all.push_back(sinks.file);
    } catch (const spdlog::spdlog_ex& e) {
        file_error = e.what();
    }
    for (auto& s : all) s->set_level(spdlog::level::info);
    auto logger = std::make_shared<spdlog::logger>(name, all.begin(), all.end());
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    // Registering a name that is already taken throws, so an earlier logger of this name is
    // dropped first, which lets setup run again.
    spdlog::drop(name);
    spdlog::register_logger(logger);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    spdlog::flush_every(std::chrono::seconds(3));
    // Reported only now, because the new default logger has to be in place to carry the warning.
    if (!file_error.empty()) spdlog::warn("Cannot open log file {}: {}", file_path, file_error);
    return sinks;
}

void qorin_logging_shutdown() {
    // Kept for the process's life: a thread may hold the default logger's raw pointer.
    static std::shared_ptr<spdlog::logger> last;
    last = spdlog::default_logger();
    spdlog::flush_every(std::chrono::seconds::zero());
    last->flush();
    last->set_level(spdlog::level::off);
}

// Works on the current default logger, so sinks must be the ones that logger writes to.
int qorin_logging_set_level(const QorinLogSinks& sinks, int target, int level) {
    if (level < spdlog::level::trace || level > spdlog::level::off) return -22;
    auto lvl = static_cast<spdlog::level::level_enum>(level);
    switch (target) {
    case 0:
        if (sinks.console) sinks.console->set_level(lvl);
        if (sinks.file) sinks.file->set_level(lvl);
        break;
    case 1:
        if (sinks.file) sinks.file->set_level(lvl);
        break;
    case 2:
        if (sinks.console) sinks.console->set_level(lvl);
        break;
    default:
        return -22;
    }
    // The logger itself must pass the most verbose level any sink wants.
    auto lowest = spdlog::level::off;
    // With the console at warn (3) and the file at debug (1), the logger gets debug, and the
    // console sink still filters out what is below warn.
    if (sinks.console) lowest = std::min(lowest, sinks.console->level());
    if (sinks.file) lowest = std::min(lowest, sinks.file->level());
    spdlog::default_logger()->set_level(lowest);
    return 0;
}
