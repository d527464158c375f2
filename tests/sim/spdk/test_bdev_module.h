/* Two bdev modules in C for the stand-in's tests, built against its declarations as the real modules
 * are: "sim_test" (in-memory bdevs whose I/O the test completes, asynchronous fini) and
 * "sim_test_examiner" (examines every new bdev). The test steers them through test_modules. */
#ifndef QORIN_TEST_BDEV_MODULE_H
#define QORIN_TEST_BDEV_MODULE_H

#include "spdk/bdev_module.h"
#include "spdk/thread.h"

#ifdef __cplusplus
extern "C" {
#endif

struct test_bdev {
    struct spdk_bdev bdev;
    int destructs;
};

/* The module's per-I/O context (in driver_ctx): its entry in the channel's list. */
struct test_io_ctx {
    TAILQ_ENTRY(test_io_ctx) link;
    struct spdk_bdev_io *bdev_io;
};

/* The module's channel: I/Os submitted on it that the test has not completed, in submission order. */
struct test_channel {
    TAILQ_HEAD(, test_io_ctx) held;
};

typedef void (*test_submit_fn)(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io);

struct test_modules {
    int init_rc;                /* what sim_test_examiner's module_init answers */
    char log[512];              /* "init:NAME fini:NAME fini_done examine:BDEV destruct:BDEV " in order */
    int hold_examine;           /* the examiner keeps examine_done back until test_release_examine() */
    test_submit_fn submit;      /* null: every I/O is held on its channel */
};

extern struct test_modules test_modules;
extern struct spdk_bdev_module test_module;
extern struct spdk_bdev_module test_examiner;

/* Fills tb as a bdev of test_module, 4 KiB aligned buffers; the caller registers it. */
void test_bdev_init(struct test_bdev *tb, char *name, uint64_t blockcnt, uint32_t blocklen);
void test_release_examine(void);
/* The oldest I/O held on the current thread's channel, taken off it, or null. */
struct spdk_bdev_io *test_pop(void);
/* Holds an I/O on its channel as if just submitted (after a test's own submit hook looked at it). */
void test_hold(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io);
int test_log_flag_enabled(void);
/* Logs text under the module's log flag at INFO. */
void test_info_log(const char *text);

#ifdef __cplusplus
}
#endif

#endif
