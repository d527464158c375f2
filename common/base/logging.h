// The daemons' loggers: a coloured console sink and a rotating file sink on one default logger.
#pragma once

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

inline constexpr size_t QORIN_LOG_FILE_SIZE = 100 * 1024 * 1024;
inline constexpr size_t QORIN_LOG_FILE_COUNT = 7;

struct QorinLogSinks {
    std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> console;
    std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> file;  // empty when the file could not be opened
};

// Makes `name` the default logger, writing to the console and to `file_path` (a path already
// resolved under the platform root; its directory is created). Level info, flushed on info and
// every 3 seconds. A file that cannot be opened leaves console logging only and says so.
QorinLogSinks qorin_logging_setup(const std::string& name, const std::string& file_path);

// Ends logging at a daemon's end: flushes, stops the periodic flush and turns the default logger
// off. The logger stays: a thread that outlives the end (a request to a drive that never answered)
// may still log, and must find a logger that writes nothing rather than none.
void qorin_logging_shutdown();

// Sets a level (spdlog's 0 trace .. 6 off) on both sinks (target 0), the file sink (1) or the
// console sink (2). Returns 0, or -22 for an unknown target or level.
int qorin_logging_set_level(const QorinLogSinks& sinks, int target, int level);
