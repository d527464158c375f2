/*
 * Formats a message once and delivers it to the context's log file and to the g_led_syslog hook.
 * The file line carries the time stamp, level tag and newline, while the hook gets the bare
 * message and a priority. One test at the top of lib_log guards both, so a negative descriptor
 * silences the hook too.
 */
#include "server/led/library/led_log.h"

#include "server/led/library/led_context.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr size_t LOG_MESSAGE_MAX = 4096;

struct level_form {
    const char* tag;
    int priority;
};

level_form form_of(int level) {
    switch (level) {
    case LED_LOG_LEVEL_ERROR: return {"  ERROR: ", LOG_ERR};
    case LED_LOG_LEVEL_WARNING: return {"WARNING: ", LOG_WARNING};
    case LED_LOG_LEVEL_INFO: return {"   INFO: ", LOG_INFO};
    case LED_LOG_LEVEL_DEBUG: return {"  DEBUG: ", LOG_DEBUG};
    default: return {"", 0};
    }
}

// Passing the message through "%s" keeps a percent sign in it from being read as a conversion.
void system_syslog(int priority, const char* message) { syslog(priority, "%s", message); }

// One write of the whole buffer, continued after a partial write.
void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        // An error or a zero return drops the rest of the line, as retrying could loop forever.
        if (n <= 0) return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

}  // namespace

void (*g_led_syslog)(int priority, const char* message) = system_syslog;

void lib_log(led_ctx* ctx, int level, const char* format, ...) {
    if (ctx == nullptr || ctx->log_fd < 0 || level > ctx->log_lvl) return;

    char message[LOG_MESSAGE_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    char stamp[64] = "";
    time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof(stamp), "%b %d %T ", &local);

    level_form form = form_of(level);
    char line[sizeof(stamp) + 16 + LOG_MESSAGE_MAX + 1];
    int len = snprintf(line, sizeof(line), "%s%s%s\n", stamp, form.tag, message);
    // snprintf returns the length it wanted, not the length it stored, so the count is capped at
    // what line really holds.
    if (len > 0) write_all(ctx->log_fd, line, std::min(static_cast<size_t>(len), sizeof(line) - 1));
    fsync(ctx->log_fd);
    g_led_syslog(form.priority, message);
}
