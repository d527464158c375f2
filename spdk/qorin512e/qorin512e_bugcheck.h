/* The 512-byte emulation module's end on a violated invariant of its own: a log line and abort(), so
 * that a broken state does no further I/O. Each object carries it, as each is delivered alone. */
#ifndef QORIN512E_BUGCHECK_H
#define QORIN512E_BUGCHECK_H

#include <stdlib.h>

#include <spdk/log.h>

/* `name` is the function that the line names. */
#define QORIN512E_BUGCHECK_AS(name)                                                    \
    do {                                                                               \
        SPDK_ERRLOG("BUGCHECK FAILED: %s %s : %d\n", (name), __FILE__, __LINE__);      \
        abort();                                                                       \
    } while (0)

#define QORIN512E_BUGCHECK_ON(cond)                  \
    do {                                             \
        if (__builtin_expect(!!(cond), 0))           \
            QORIN512E_BUGCHECK_AS(__func__);         \
    } while (0)

#endif
