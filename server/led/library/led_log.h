// The library's own log: one line per message in the context's log file, with the local time and
// the level's tag, and the same message sent to syslog.
#pragma once

struct led_ctx;

enum led_log_level {
    LED_LOG_LEVEL_ERROR = 2,
    LED_LOG_LEVEL_WARNING = 3,
    LED_LOG_LEVEL_INFO = 4,
    LED_LOG_LEVEL_DEBUG = 5,
};

// Writes nothing without a context, with a negative log descriptor, or for a level above the
// context's. Messages are cut at 4096 bytes.
void lib_log(led_ctx* ctx, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Where the messages go besides the log file (syslog on a real machine; replaceable so tests can
// read them). `priority` is the syslog priority of the message's level.
extern void (*g_led_syslog)(int priority, const char* message);
