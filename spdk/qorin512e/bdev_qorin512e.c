/* The 512-byte emulation module: the standing creation requests, the devices built from them when
 * their base exists or arrives, their removal with the base or on request, the function table and
 * the saved configuration. */
#include "spdk/qorin512e/bdev_qorin512e.h"

#include "spdk/qorin512e/qorin512e_io.h"
#include "spdk/qorin512e/qorin512e_lock.h"
#include "spdk/qorin512e/qorin512e_mempool.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <uuid/uuid.h>

#include <spdk/json.h>
#include <spdk/log.h>
#include <spdk/string.h>
#include <spdk/thread.h>
#include <spdk/uuid.h>

/* The name of the device's name-based UUID, terminating zero included. */
static const char QORIN512E_UUID_NAME[] = "Qorin512e-UUID";

static int bdev_qorin512e_init(void);
static void bdev_qorin512e_finish(void);
static int bdev_qorin512e_config_json(struct spdk_json_write_ctx *w);
static void bdev_qorin512e_examine(struct spdk_bdev *bdev);

/* The address of this record is the module's identity in SPDK: the claim on a base, the delete by
   name and examine_done all pass it. The examine hook sits in the examine_config slot, where a
   module must decide on its claim before returning and must not issue I/O. */
struct spdk_bdev_module qorin512e_if = {
    .name = "Qorin512e",
    .module_init = bdev_qorin512e_init,
    .module_fini = bdev_qorin512e_finish,
    .config_json = bdev_qorin512e_config_json,
    .get_ctx_size = bdev_qorin512e_get_ctx_size,
    .examine_config = bdev_qorin512e_examine,
};

SPDK_BDEV_MODULE_REGISTER(qorin512e, &qorin512e_if)
SPDK_LOG_REGISTER_COMPONENT(qorin512e)

static TAILQ_HEAD(, bdev_names) g_bdev_names = TAILQ_HEAD_INITIALIZER(g_bdev_names);
/* Devices enter this list late in their registration and leave it in destruct or in the unwind
   path. A request in g_bdev_names can stand without a node here while its base is absent. */
static TAILQ_HEAD(, qorin512e_node) g_qorin512e_nodes = TAILQ_HEAD_INITIALIZER(g_qorin512e_nodes);

/* Looks up by the emulated device's name, not the base's. bdev_qorin512e_create refuses a name
   that is already listed, so the first match is the sole one. NULL when there is none. */
static struct bdev_names *find_name(const char *name)
{
    struct bdev_names *entry;
    TAILQ_FOREACH(entry, &g_bdev_names, link)
        if (strcmp(entry->bdev_name, name) == 0)
            return entry;
    return NULL;
}

/* The entry must already be off g_bdev_names, since its link is freed with it. */
static void free_name(struct bdev_names *entry)
{
    free(entry->base_bdev_name);
    free(entry->bdev_name);
    free(entry);
}

/* Ends the standing request, after which a returning base no longer brings the device back. An
   unlisted name is ignored. */
static void bdev_qorin512e_remove_name(const char *name)
{
    struct bdev_names *entry = find_name(name);
    if (!entry)
        return;
    TAILQ_REMOVE(&g_bdev_names, entry, link);
    free_name(entry);
}

/* Writes one JSON-RPC request object, so that loading the saved configuration repeats the creation
   with the same two names. */
static void write_create_call(struct spdk_json_write_ctx *w, struct qorin512e_node *node)
{
    spdk_json_write_object_begin(w);
    spdk_json_write_named_string(w, "method", "bdev_qorin512e_create");
    spdk_json_write_named_object_begin(w, "params");
    spdk_json_write_named_string(w, "base_bdev_name", spdk_bdev_get_name(node->base_bdev));
    spdk_json_write_named_string(w, "name", spdk_bdev_get_name(&node->bdev));
    spdk_json_write_object_end(w);
    spdk_json_write_object_end(w);
}

/* The module writes one creation per device; the devices' own writer slot stays empty, so that a
 * replayed configuration does not create each device twice. */
static int bdev_qorin512e_config_json(struct spdk_json_write_ctx *w)
{
    struct qorin512e_node *node;
    TAILQ_FOREACH(node, &g_qorin512e_nodes, link)
        write_create_call(w, node);
    return 0;
}

/* Function table */

static void _bdev_qorin512e_free(void *io_device)
{
    struct qorin512e_node *node = io_device;
    bdev_qorin512e_lock_finish(node);
    free(node->bdev.name);
    free(node);
}

/* Receives the descriptor rather than the node, which may already be freed when this message runs. */
static void _bdev_qorin512e_destruct(void *ctx) { spdk_bdev_close(ctx); }

/* Called by the bdev layer when the device is unregistered. The node leaves the list at once, but
   its memory lives on until _bdev_qorin512e_free. */
static int bdev_qorin512e_destruct(void *ctx)
{
    struct qorin512e_node *node = ctx;
    SPDK_NOTICELOG("Destructing qorin512e bdev '%s'\n", node->bdev.name);
    TAILQ_REMOVE(&g_qorin512e_nodes, node, link);
    /* The claim goes before the descriptor: closing the last descriptor of a base that is being
       removed lets that removal finish, and the base must not be touched afterwards. */
    spdk_bdev_module_release_bdev(node->base_bdev);
    /* SPDK requires a descriptor to be closed on the thread that opened it, while destruct may run
       on another one. */
    if (!node->thread || node->thread == spdk_get_thread())
        spdk_bdev_close(node->base_desc);
    else
        spdk_thread_send_msg(node->thread, _bdev_qorin512e_destruct, node->base_desc);
    spdk_io_device_unregister(node, _bdev_qorin512e_free);
    return 0;
}

/* Write-zeroes is left out, and the bdev layer then carries it out with ordinary writes of zeroed
   buffers. */
static bool bdev_qorin512e_io_type_supported(void *ctx, enum spdk_bdev_io_type io_type)
{
    (void)ctx;
    switch (io_type) {
    case SPDK_BDEV_IO_TYPE_READ:
    case SPDK_BDEV_IO_TYPE_WRITE:
    case SPDK_BDEV_IO_TYPE_UNMAP:
    case SPDK_BDEV_IO_TYPE_FLUSH:
        return true;
    default:
        return false;
    }
}

/* The context is the node, which is also the key under which the I/O device was registered. */
static struct spdk_io_channel *bdev_qorin512e_get_io_channel(void *ctx) { return spdk_get_io_channel(ctx); }

static int bdev_qorin512e_dump_info_json(void *ctx, struct spdk_json_write_ctx *w)
{
    struct qorin512e_node *node = ctx;
    spdk_json_write_named_object_begin(w, "qorin512e");
    spdk_json_write_named_string(w, "name", spdk_bdev_get_name(&node->bdev));
    spdk_json_write_named_string(w, "base_bdev_name", spdk_bdev_get_name(node->base_bdev));
    spdk_json_write_object_end(w);
    return 0;
}

static const struct spdk_bdev_fn_table bdev_qorin512e_fn_table = {
    .destruct = bdev_qorin512e_destruct,
    .submit_request = bdev_qorin512e_submit_request,
    .io_type_supported = bdev_qorin512e_io_type_supported,
    .get_io_channel = bdev_qorin512e_get_io_channel,
    .dump_info_json = bdev_qorin512e_dump_info_json,
    .write_config_json = NULL,
};

/* Channels */

static int qorin512e_bdev_ch_create_cb(void *io_device, void *ctx_buf)
{
    struct qorin512e_node *node = io_device;
    struct qorin512e_channel *ch = ctx_buf;
    ch->base_ch = spdk_bdev_get_io_channel(node->base_desc);
    return ch->base_ch ? 0 : -ENOMEM;
}

/* SPDK runs this on the channel's own thread, which is where the base channel has to be put back. */
static void qorin512e_bdev_ch_destroy_cb(void *io_device, void *ctx_buf)
{
    (void)io_device;
    struct qorin512e_channel *ch = ctx_buf;
    spdk_put_io_channel(ch->base_ch);
}

/* Registration */

static void bdev_qorin512e_base_bdev_event_cb(enum spdk_bdev_event_type type, struct spdk_bdev *bdev, void *ctx)
{
    (void)ctx;
    /* A resize of the base also ends here, so the device keeps the block count it was registered
       with. */
    if (type != SPDK_BDEV_EVENT_REMOVE) {
        SPDK_NOTICELOG("Unsupported bdev event: type %d\n", type);
        return;
    }
    /* The name entries stay: the device comes back with its base. */
    struct qorin512e_node *node, *tmp;
    /* Unregistering can run destruct at once, which takes the node off this list, hence the loop
       variant that fetches the next node beforehand. */
    TAILQ_FOREACH_SAFE(node, &g_qorin512e_nodes, link, tmp)
        if (node->base_bdev == bdev)
            spdk_bdev_unregister(&node->bdev, NULL, NULL);
}

/* Name-based (SHA-1) UUID in the base's UUID as namespace, so each base always gives the same. */
static void qorin512e_make_uuid(const struct spdk_uuid *base, struct spdk_uuid *out)
{
    uuid_t ns, made;
    memcpy(ns, base->u.raw, sizeof(ns));
    /* The length of 15 counts the 14 characters and the terminating zero. Hashing 14 bytes instead
       would give every existing device a different UUID. */
    uuid_generate_sha1(made, ns, QORIN512E_UUID_NAME, sizeof(QORIN512E_UUID_NAME));
    memcpy(out->u.raw, made, sizeof(out->u.raw));
}

/* Needs node->base_bdev set and its descriptor open, as sizes, cache state and UUID are derived
   from the base. */
static void set_properties(struct qorin512e_node *node)
{
    struct spdk_bdev *base = node->base_bdev;
    struct spdk_bdev *b = &node->bdev;
    b->blocklen = QORIN512E_BLOCK_SIZE;
    /* A base of 1,000 blocks of 4,096 bytes gives 8,000 blocks of 512 bytes, the same capacity. */
    b->blockcnt = spdk_bdev_get_num_blocks(base) * QORIN512E_BLOCKS_PER_BASE;
    b->write_cache = spdk_bdev_has_write_cache(base);
    b->write_unit_size = 1;
    /* This is a power of two: 2^12 asks the bdev layer for data buffers aligned to 4,096 bytes,
       the base's block size. */
    b->required_alignment = 12;
    b->split_on_optimal_io_boundary = true;
    /* A base boundary of 32 gives 256 blocks; one of 1,024 would give 8,192 and is cut to 4,096,
       as is 0. Without the split flag set above, the boundary would be a mere hint. */
    b->optimal_io_boundary = qorin512e_optimal_io_boundary(spdk_bdev_get_optimal_io_boundary(base));
    b->max_segment_size = QORIN512E_MAX_SEGMENT_SIZE;
    b->md_len = 0;
    b->md_interleave = false;
    qorin512e_make_uuid(spdk_bdev_get_uuid(base), &b->uuid);
}

/* Builds the device for a request already in g_bdev_names, called from create and from examine.
   Failures before the list insertion clean up in place; later ones go through unwind. */
static int bdev_qorin512e_register(const char *name)
{
    struct bdev_names *entry = find_name(name);
    if (!entry) {
        SPDK_NOTICELOG("'%s' isn't qorin512e relevant device but called register.\n", name);
        return -EINVAL;
    }
    struct qorin512e_node *node = calloc(1, sizeof(*node));
    if (!node) {
        SPDK_ERRLOG("Could not allocate qorin512e_node\n");
        return -ENOMEM;
    }
    /* The node needs its own copy: a delete frees the request's strings while the node may still
       wait for its channels to close. */
    node->bdev.name = strdup(entry->bdev_name);
    if (!node->bdev.name) {
        SPDK_ERRLOG("Could not allocate qorin512e_bdev name\n");
        free(node);
        return -ENOMEM;
    }
    node->bdev.product_name = (char *)"Qorin512e";

    int rc = spdk_bdev_open_ext(entry->base_bdev_name, true, bdev_qorin512e_base_bdev_event_cb, NULL,
                                &node->base_desc);
    if (rc != 0) {
        /* A missing base is an expected outcome, which create turns into a deferred creation, so
           it is not logged as an error. */
        if (rc != -ENODEV)
            SPDK_ERRLOG("Could not open base bdev %s\n", entry->base_bdev_name);
        free(node->bdev.name);
        free(node);
        return rc;
    }
    struct spdk_bdev *base = spdk_bdev_desc_get_bdev(node->base_desc);
    /* The mapping of eight blocks to one holds for 4,096-byte bases alone; a base of 512-byte
       blocks is refused with -EINVAL. */
    if (spdk_bdev_get_block_size(base) != QORIN512E_BASE_BLOCK_SIZE) {
        SPDK_ERRLOG("Invalid block size %uB (must be 4KB).\n", spdk_bdev_get_block_size(base));
        spdk_bdev_close(node->base_desc);
        free(node->bdev.name);
        free(node);
        return -EINVAL;
    }

    node->base_bdev = base;
    set_properties(node);
    char uuid[SPDK_UUID_STRING_LEN];
    spdk_uuid_fmt_lower(uuid, sizeof(uuid), &node->bdev.uuid);
    node->bdev.ctxt = node;
    node->bdev.fn_table = &bdev_qorin512e_fn_table;
    node->bdev.module = &qorin512e_if;
    /* Inserted ahead of the steps that can jump to unwind, since unwind removes the node without
       checking. */
    TAILQ_INSERT_TAIL(&g_qorin512e_nodes, node, link);

    /* Tells unwind whether the I/O device exists yet; a failed buffer pool or lock table gets
       there before it does. */
    bool io_device = false;
    /* The bounce buffers (about 326 MiB of DMA memory) are taken with the first device, so an
     * application that never makes one does not pay for them; they stay until the module ends. */
    if (qorin512e_mempool_va == NULL) {
        rc = qorin512e_mempool_init();
        if (rc != 0) {
            SPDK_ERRLOG("failed to init qorin512e mempool: rc=%d\n", rc);
            goto unwind;
        }
    }
    if (!bdev_qorin512e_lock_init(node)) {
        rc = -ENOMEM;
        goto unwind;
    }
    /* Has to precede spdk_bdev_register, which shows the device to other modules that may ask for
       a channel right away. */
    spdk_io_device_register(node, qorin512e_bdev_ch_create_cb, qorin512e_bdev_ch_destroy_cb,
                            sizeof(struct qorin512e_channel), node->bdev.name);
    io_device = true;
    /* Records the thread that opened the base descriptor, for the close in destruct. */
    node->thread = spdk_get_thread();

    /* Keeps other modules from claiming or writing to the base underneath this device. A base that
       is already claimed fails here. */
    rc = spdk_bdev_module_claim_bdev(base, node->base_desc, &qorin512e_if);
    if (rc != 0) {
        SPDK_ERRLOG("Could not claim bdev %s\n", name);
        goto unwind;
    }
    rc = spdk_bdev_register(&node->bdev);
    if (rc != 0) {
        SPDK_ERRLOG("Could not register qorin512e_bdev\n");
        /* Released here and not in unwind, because the other jumps to unwind hold no claim. */
        spdk_bdev_module_release_bdev(base);
        goto unwind;
    }
    SPDK_NOTICELOG("qorin512e_bdev %s (%s) registered on base %s\n", node->bdev.name, uuid,
                   spdk_bdev_get_name(base));
    return 0;

/* Also reached when the lock table was never set up, so bdev_qorin512e_lock_finish must accept the
   zeroed table from calloc. The buffer pool, once made, stays for the next device. */
unwind:
    TAILQ_REMOVE(&g_qorin512e_nodes, node, link);
    if (io_device)
        spdk_io_device_unregister(node, NULL);
    bdev_qorin512e_lock_finish(node);
    spdk_bdev_close(node->base_desc);
    free(node->bdev.name);
    free(node);
    return rc;
}

int bdev_qorin512e_create(const char *base_bdev_name, const char *name)
{
    SPDK_INFOLOG(qorin512e, "qorin512e '%s' creating\n", name);
    /* Catches requests that still wait for their base as well as built devices. */
    if (find_name(name)) {
        SPDK_ERRLOG("qorin512e bdev %s already exists\n", name);
        return -EEXIST;
    }
    struct bdev_names *entry = calloc(1, sizeof(*entry));
    if (!entry) {
        SPDK_ERRLOG("could not allocate bdev_names\n");
        return -ENOMEM;
    }
    entry->base_bdev_name = strdup(base_bdev_name);
    if (!entry->base_bdev_name) {
        SPDK_ERRLOG("could not allocate name->base_bdev_name\n");
        free(entry);
        return -ENOMEM;
    }
    entry->bdev_name = strdup(name);
    if (!entry->bdev_name) {
        SPDK_ERRLOG("could not allocate name->bdev_name\n");
        free(entry->base_bdev_name);
        free(entry);
        return -ENOMEM;
    }
    /* Must come before the registration, which finds the base's name through this entry. */
    TAILQ_INSERT_TAIL(&g_bdev_names, entry, link);

    int rc = bdev_qorin512e_register(name);
    /* The entry stays listed, and examine builds the device when the base appears. Any other error
       drops the entry, so the name can be used again. */
    if (rc == -ENODEV) {
        SPDK_NOTICELOG("bdev creation deferred pending base-bdev arrival\n");
        return 0;
    }
    if (rc != 0)
        bdev_qorin512e_remove_name(name);
    return rc;
}

void bdev_qorin512e_delete(const char *name, spdk_bdev_unregister_cb cb_fn, void *cb_arg)
{
    SPDK_INFOLOG(qorin512e, "qorin512e '%s' deleting\n", name);
    /* Passing the module makes SPDK refuse a bdev that belongs to another one. On a refusal SPDK
       does not call cb_fn, so it is called below; on 0 SPDK calls it itself. */
    int rc = spdk_bdev_unregister_by_name(name, &qorin512e_if, cb_fn, cb_arg);
    if (rc == 0)
        bdev_qorin512e_remove_name(name);
    else
        cb_fn(cb_arg, rc);
    SPDK_NOTICELOG("qorin512e '%s' delete complete.\n", name);
}

/* A device whose base arrives after its creation request is built here. */
static void bdev_qorin512e_examine(struct spdk_bdev *bdev)
{
    struct bdev_names *entry;
    TAILQ_FOREACH(entry, &g_bdev_names, link) {
        /* Stops at the first request for this base. The result of the registration is not used, so
           unlike in create, a failed request stays listed. */
        if (strcmp(entry->base_bdev_name, spdk_bdev_get_name(bdev)) == 0) {
            bdev_qorin512e_register(entry->bdev_name);
            break;
        }
    }
    /* Needed on every path, with or without a match, because the bdev layer waits for each module
       to report its examine as done. */
    spdk_bdev_module_examine_done(&qorin512e_if);
}

static int bdev_qorin512e_init(void) { return 0; }

/* The bdev layer unregisters the bdevs before it ends the modules, so what remains here are the
   requests and the shared buffer pool. */
static void bdev_qorin512e_finish(void)
{
    struct bdev_names *entry;
    while ((entry = TAILQ_FIRST(&g_bdev_names))) {
        TAILQ_REMOVE(&g_bdev_names, entry, link);
        free_name(entry);
    }
    qorin512e_mempool_finish();
}
