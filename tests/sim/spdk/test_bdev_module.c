#include "test_bdev_module.h"

#include <stdio.h>
#include <string.h>

/* Every declared header, so that each is compiled as C, as the modules compile them. */
#include <numa.h>

#include "spdk/env.h"
#include "spdk/json.h"
#include "spdk/jsonrpc.h"
#include "spdk/log.h"
#include "spdk/rpc.h"
#include "spdk/string.h"
#include "spdk/util.h"
#include "spdk/uuid.h"
#include "spdk_internal/event.h"

struct test_modules test_modules;

/* Only the address counts: it is the key for registering the I/O device and getting its channels. */
static int g_io_device;
static int g_examine_held;

SPDK_LOG_REGISTER_COMPONENT(sim_test)

static void log_event(const char *event, const char *name)
{
    /* Appends at the terminating null. Room includes the terminator, so with 500 characters used
       at most 11 more fit and the rest is cut off. */
    size_t used = strlen(test_modules.log);
    size_t room = sizeof(test_modules.log) - used;
    if (name != NULL)
        snprintf(test_modules.log + used, room, "%s:%s ", event, name);
    else
        snprintf(test_modules.log + used, room, "%s ", event);
}

static int channel_create(void *io_device, void *ctx)
{
    struct test_channel *ch = ctx;
    (void)io_device;
    TAILQ_INIT(&ch->held);
    return 0;
}

static void channel_destroy(void *io_device, void *ctx)
{
    (void)io_device;
    (void)ctx;
}

static int test_init(void)
{
    log_event("init", test_module.name);
    spdk_io_device_register(&g_io_device, channel_create, channel_destroy, sizeof(struct test_channel), "sim_test");
    return 0;
}

static void io_device_gone(void *io_device)
{
    (void)io_device;
    log_event("fini_done", NULL);
    spdk_bdev_module_fini_done();
}

/* Asynchronous: the module's fini ends only when its I/O device is gone. */
static void test_fini(void)
{
    log_event("fini", test_module.name);
    spdk_io_device_unregister(&g_io_device, io_device_gone);
}

/* Room SPDK reserves in each I/O's driver_ctx; test_io_ctx is three pointers, 24 bytes on a 64-bit
   build. */
static int test_get_ctx_size(void) { return 64; }

static int examiner_init(void)
{
    log_event("init", test_examiner.name);
    return test_modules.init_rc;
}

static void examiner_fini(void) { log_event("fini", test_examiner.name); }

static void examiner_examine(struct spdk_bdev *bdev)
{
    log_event("examine", spdk_bdev_get_name(bdev));
    /* Each examine is owed exactly one examine_done; the counter remembers those still owed. */
    if (test_modules.hold_examine)
        g_examine_held++;
    else
        spdk_bdev_module_examine_done(&test_examiner);
}

void test_release_examine(void)
{
    for (; g_examine_held > 0; g_examine_held--)
        spdk_bdev_module_examine_done(&test_examiner);
}

static int bdev_destruct(void *ctx)
{
    struct test_bdev *tb = ctx;
    tb->destructs++;
    log_event("destruct", tb->bdev.name);
    /* Zero means the destruct is complete, so no later spdk_bdev_destruct_done call is due. */
    return 0;
}

static void bdev_submit(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io)
{
    if (test_modules.submit != NULL)
        test_modules.submit(ch, bdev_io);
    else
        test_hold(ch, bdev_io);
}

static bool bdev_io_type_supported(void *ctx, enum spdk_bdev_io_type io_type)
{
    (void)ctx;
    /* READ, WRITE, UNMAP and FLUSH are neighbours in SPDK's enum, so the range takes those four
       and refuses RESET. */
    return io_type >= SPDK_BDEV_IO_TYPE_READ && io_type <= SPDK_BDEV_IO_TYPE_FLUSH;
}

static struct spdk_io_channel *bdev_get_io_channel(void *ctx)
{
    (void)ctx;
    return spdk_get_io_channel(&g_io_device);
}

static const struct spdk_bdev_fn_table g_fn_table = {
    .destruct = bdev_destruct,
    .submit_request = bdev_submit,
    .io_type_supported = bdev_io_type_supported,
    .get_io_channel = bdev_get_io_channel,
};

struct spdk_bdev_module test_module = {
    .module_init = test_init,
    .module_fini = test_fini,
    .name = "sim_test",
    .get_ctx_size = test_get_ctx_size,
    .async_fini = true,
};

struct spdk_bdev_module test_examiner = {
    .module_init = examiner_init,
    .module_fini = examiner_fini,
    .name = "sim_test_examiner",
    .examine_config = examiner_examine,
};

SPDK_BDEV_MODULE_REGISTER(sim_test, &test_module)
SPDK_BDEV_MODULE_REGISTER(sim_test_examiner, &test_examiner)

void test_bdev_init(struct test_bdev *tb, char *name, uint64_t blockcnt, uint32_t blocklen)
{
    memset(tb, 0, sizeof(*tb));
    /* The pointer is kept, not the text, so name must outlive the bdev. */
    tb->bdev.name = name;
    tb->bdev.product_name = "sim test";
    tb->bdev.blockcnt = blockcnt;
    tb->bdev.blocklen = blocklen;
    /* A power of two exponent: 2^12 is 4096 bytes. */
    tb->bdev.required_alignment = 12;
    /* SPDK passes ctxt to the fn_table callbacks, which lets bdev_destruct cast it back to
       test_bdev. */
    tb->bdev.ctxt = tb;
    tb->bdev.module = &test_module;
    tb->bdev.fn_table = &g_fn_table;
}

struct spdk_bdev_io *test_pop(void)
{
    struct spdk_io_channel *ch = spdk_get_io_channel(&g_io_device);
    if (ch == NULL)
        return NULL;
    struct test_channel *tc = spdk_io_channel_get_ctx(ch);
    struct test_io_ctx *io = TAILQ_FIRST(&tc->held);
    if (io != NULL)
        TAILQ_REMOVE(&tc->held, io, link);
    /* Drops the reference taken above; tc may be gone afterwards, so the list is used only before
       this. */
    spdk_put_io_channel(ch);
    return io != NULL ? io->bdev_io : NULL;
}

void test_hold(struct spdk_io_channel *ch, struct spdk_bdev_io *bdev_io)
{
    struct test_channel *tc = spdk_io_channel_get_ctx(ch);
    /* The list entry lives inside the I/O itself, so an I/O must be popped before it is completed. */
    struct test_io_ctx *io = (struct test_io_ctx *)bdev_io->driver_ctx;
    io->bdev_io = bdev_io;
    TAILQ_INSERT_TAIL(&tc->held, io, link);
}

int test_log_flag_enabled(void) { return SPDK_LOG_sim_test.enabled; }

void test_info_log(const char *text) { SPDK_INFOLOG(sim_test, "%s", text); }
