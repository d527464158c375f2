#include "common/base/bugcheck.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

void qorin_bugcheck(const char* function, int line) {
    spdlog::error("BUGCHECK FAILED: {} : {}", function, line);
    spdlog::default_logger()->flush();
    // The normal exit path, so exit handlers and static destructors still run; a parent sees 999 & 0xff.
    std::exit(999);
}
