#include "common/base/bugcheck.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

namespace {
std::atomic<bool> s_ending{false};
}  // namespace

// The leak checker runs after the exit handlers. A bugcheck ends the process amid its work: other
// threads still hold what they use (a death test's forked child has lost them altogether) while
// static objects go, so what the checker would report at that end is no leak of the program's. The
// checker asks this when it runs.
extern "C" __attribute__((used)) int __lsan_is_turned_off() { return s_ending.load() ? 1 : 0; }
#endif

void qorin_bugcheck(const char* function, int line) {
    spdlog::error("BUGCHECK FAILED: {} : {}", function, line);
    spdlog::default_logger()->flush();
#if defined(__SANITIZE_ADDRESS__)
    s_ending = true;
#endif
    // The normal exit path, so exit handlers and static destructors still run; a parent sees 999 & 0xff.
    std::exit(999);
}
