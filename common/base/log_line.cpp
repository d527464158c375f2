/*
 * The text is assembled only if the default logger accepts the level.
 */
#include "common/base/log_line.h"

Log::~Log() {
    auto logger = spdlog::default_logger();
    if (logger->should_log(level)) logger->log(level, "{}{}", prefix, str());
}
