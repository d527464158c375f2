/* Stand-in: the subset of SPDK's log API that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_LOG_H
#define QORIN_SIM_SPDK_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

enum spdk_log_level {
    SPDK_LOG_DISABLED = -1,
    SPDK_LOG_ERROR,
    SPDK_LOG_WARN,
    SPDK_LOG_NOTICE,
    SPDK_LOG_INFO,
    SPDK_LOG_DEBUG,
};

typedef void logfunc(int level, const char *file, const int line, const char *func, const char *format,
                     va_list args);

/* Routes records to logf (null: back to standard error). */
void spdk_log_open(logfunc *logf);
void spdk_log_close(void);
void spdk_log(enum spdk_log_level level, const char *file, const int line, const char *func,
              const char *format, ...) __attribute__((format(printf, 5, 6)));

#define SPDK_ERRLOG(...) spdk_log(SPDK_LOG_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_WARNLOG(...) spdk_log(SPDK_LOG_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_NOTICELOG(...) spdk_log(SPDK_LOG_NOTICE, __FILE__, __LINE__, __func__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
