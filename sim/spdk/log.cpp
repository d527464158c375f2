// Stand-in of SPDK's log: records go to standard error or to the function given to spdk_log_open.
#include "spdk/log.h"

#include <atomic>
#include <cstdio>

namespace {
std::atomic<logfunc*> s_logf{nullptr};
const char* const s_level_names[] = {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
}  // namespace

extern "C" void spdk_log_open(logfunc* logf) { s_logf = logf; }
extern "C" void spdk_log_close(void) { s_logf = nullptr; }

extern "C" void spdk_log(enum spdk_log_level level, const char* file, const int line, const char* func,
                         const char* format, ...)
{
    va_list args;
    va_start(args, format);
    if (logfunc* logf = s_logf.load()) {
        logf(level, file, line, func, format, args);
    } else if (level >= SPDK_LOG_ERROR && level <= SPDK_LOG_DEBUG) {
        std::fprintf(stderr, "[%s:%d] %s: *%s*: ", file, line, func, s_level_names[level]);
        std::vfprintf(stderr, format, args);
    }
    va_end(args);
}
