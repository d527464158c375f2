/* Stand-in: the subset of SPDK's log API that Qorin's SPDK modules use. */
#ifndef QORIN_SIM_SPDK_LOG_H
#define QORIN_SIM_SPDK_LOG_H

#include <stdarg.h>
#include <stdbool.h>

#include "spdk/queue.h"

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

/* Routes every record, whatever its level, to logf (null: back to standard error). */
void spdk_log_open(logfunc *logf);
void spdk_log_close(void);
/* Records up to this level are printed on standard error (default SPDK_LOG_NOTICE). */
void spdk_log_set_print_level(enum spdk_log_level level);
enum spdk_log_level spdk_log_get_print_level(void);
void spdk_log(enum spdk_log_level level, const char *file, const int line, const char *func,
              const char *format, ...) __attribute__((format(printf, 5, 6)));

/* A component's switch for its INFO and DEBUG records. */
struct spdk_log_flag {
    TAILQ_ENTRY(spdk_log_flag) tailq;
    const char *name;
    bool enabled;
};

void spdk_log_register_flag(const char *name, struct spdk_log_flag *flag);
/* By name, case-insensitive; "all" names every flag. 0, or -EINVAL for an unknown name. */
int spdk_log_set_flag(const char *flag);
int spdk_log_clear_flag(const char *flag);
bool spdk_log_get_flag(const char *flag);

#define SPDK_LOG_REGISTER_COMPONENT(FLAG)                    \
    struct spdk_log_flag SPDK_LOG_##FLAG = {                 \
        .name = #FLAG,                                       \
        .enabled = false,                                    \
    };                                                       \
    __attribute__((constructor)) static void register_flag_##FLAG(void) \
    {                                                        \
        spdk_log_register_flag(#FLAG, &SPDK_LOG_##FLAG);     \
    }

#define SPDK_ERRLOG(...) spdk_log(SPDK_LOG_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_WARNLOG(...) spdk_log(SPDK_LOG_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_NOTICELOG(...) spdk_log(SPDK_LOG_NOTICE, __FILE__, __LINE__, __func__, __VA_ARGS__)

#define SPDK_INFOLOG(FLAG, ...)                                                   \
    do {                                                                          \
        extern struct spdk_log_flag SPDK_LOG_##FLAG;                              \
        if (__builtin_expect(SPDK_LOG_##FLAG.enabled, 0))                         \
            spdk_log(SPDK_LOG_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__);   \
    } while (0)

/* DEBUG records exist only in a debug build (DEBUG defined), under their component's flag; a
 * release build drops the macro's arguments unevaluated. */
#ifdef DEBUG
#define SPDK_DEBUGLOG(FLAG, ...)                                                  \
    do {                                                                          \
        extern struct spdk_log_flag SPDK_LOG_##FLAG;                              \
        if (__builtin_expect(SPDK_LOG_##FLAG.enabled, 0))                         \
            spdk_log(SPDK_LOG_DEBUG, __FILE__, __LINE__, __func__, __VA_ARGS__);  \
    } while (0)
#else
#define SPDK_DEBUGLOG(...) \
    do {                   \
    } while (0)
#endif

#ifdef __cplusplus
}
#endif

#endif
