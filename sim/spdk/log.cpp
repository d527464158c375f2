// Stand-in of SPDK's log: records go to the function given to spdk_log_open, else to standard error
// up to the print level; components' INFO and DEBUG records are switched by their registered flags.
#include "spdk/log.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

// Delivers log records and keeps the list of component flags. spdk_log hands a record to the
// function set by spdk_log_open, or prints it to standard error when none is set and the level
// passes. It does not consult the flags: they are registered, switched and read here under
// s_flags_lock, while the function pointer and print level are atomics that need no lock.
std::atomic<logfunc*> s_logf{nullptr};
std::atomic<int> s_print_level{SPDK_LOG_NOTICE};
// Indexed by level, so the order must follow the enum from SPDK_LOG_ERROR as 0 up to
// SPDK_LOG_DEBUG.
const char* const s_level_names[] = {"ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};

// Registered at load time by constructors, so the list head is constant-initialised.
TAILQ_HEAD(log_flag_list, spdk_log_flag);
constinit log_flag_list s_flags = TAILQ_HEAD_INITIALIZER(s_flags);
std::mutex s_flags_lock;

// The caller holds s_flags_lock; the mutex is not recursive, so taking it again here would
// deadlock. Case is ignored.
spdk_log_flag* find_flag(const char* name)
{
    spdk_log_flag* flag;
    TAILQ_FOREACH(flag, &s_flags, tailq)
    {
        if (strcasecmp(name, flag->name) == 0)
            return flag;
    }
    return nullptr;
}

int set_flag(const char* name, bool value)
{
    std::lock_guard<std::mutex> g(s_flags_lock);
    if (name == nullptr)
        return -EINVAL;
    // Tested before the lookup, so "all" succeeds even while no flag is registered.
    if (strcasecmp(name, "all") == 0) {
        spdk_log_flag* flag;
        TAILQ_FOREACH(flag, &s_flags, tailq)
        {
            flag->enabled = value;
        }
        return 0;
    }
    spdk_log_flag* flag = find_flag(name);
    if (flag == nullptr)
        return -EINVAL;
    flag->enabled = value;
    return 0;
}

}  // namespace

extern "C" void spdk_log_open(logfunc* logf) { s_logf = logf; }
extern "C" void spdk_log_close(void) { s_logf = nullptr; }

extern "C" void spdk_log_set_print_level(enum spdk_log_level level) { s_print_level = level; }
extern "C" enum spdk_log_level spdk_log_get_print_level(void)
{
    return static_cast<spdk_log_level>(s_print_level.load());
}

extern "C" void spdk_log(enum spdk_log_level level, const char* file, const int line, const char* func,
                         const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // Loaded once, so a concurrent spdk_log_close cannot make it null between test and call. The
    // print level does not filter this path; below, the range test also keeps the s_level_names
    // index in bounds.
    if (logfunc* logf = s_logf.load()) {
        logf(level, file, line, func, format, args);
    } else if (level >= SPDK_LOG_ERROR && level <= SPDK_LOG_DEBUG && level <= s_print_level.load()) {
        std::fprintf(stderr, "[%s:%d] %s: *%s*: ", file, line, func, s_level_names[level]);
        std::vfprintf(stderr, format, args);
    }
    va_end(args);
}

extern "C" void spdk_log_register_flag(const char* name, struct spdk_log_flag* flag)
{
    std::lock_guard<std::mutex> g(s_flags_lock);
    if (name == nullptr || flag == nullptr || find_flag(name) != nullptr) {
        std::fprintf(stderr, "spdk_log_register_flag: missing or duplicate log flag '%s'\n", name ? name : "");
        return;
    }
    // The list links the caller's own structure and keeps the name pointer without copying, so
    // both must stay alive from here on.
    flag->name = name;
    TAILQ_INSERT_TAIL(&s_flags, flag, tailq);
}

extern "C" int spdk_log_set_flag(const char* flag) { return set_flag(flag, true); }
extern "C" int spdk_log_clear_flag(const char* flag) { return set_flag(flag, false); }

extern "C" bool spdk_log_get_flag(const char* flag)
{
    std::lock_guard<std::mutex> g(s_flags_lock);
    spdk_log_flag* f = flag != nullptr ? find_flag(flag) : nullptr;
    return f != nullptr && f->enabled;
}
