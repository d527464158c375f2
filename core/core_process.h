// Process-wide objects of the core daemon that main publishes for its threads.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

class QorinCore;

// Writes only to the rotating log file; used by qorin_core_logf_info.
extern std::shared_ptr<spdlog::logger> logger_file_only;
// The one service object; read by the signal thread and the watcher.
extern QorinCore* s_core;
