/*
 * Creates and tears down the context that a scan fills and the other calls read, and stores its
 * options. led_new hands out a context whose lists already know how to release their items, and
 * led_free takes it apart again. Both pattern setters go through add_pattern, which copies the
 * caller's text into a list the context owns.
 */
#include "server/led/library/led_context.h"

#include "server/led/library/amd_sgpio.h"
#include "server/led/library/block_device.h"
#include "server/led/library/sysfs_scan.h"

#include <new>

namespace {

void string_free(std::string* text) { delete text; }

// ctx is tested before list is touched, because the two callers pass a null list when they have no
// context.
led_status_t add_pattern(led_ctx* ctx, led_list<std::string>* list, const char* pattern) {
    if (ctx == nullptr || pattern == nullptr) return LED_STATUS_NULL_POINTER;
    auto* copy = new (std::nothrow) std::string(pattern);
    if (copy == nullptr) return LED_STATUS_OUT_OF_MEMORY;
    // A failed append leaves the copy outside the list, so it has to be deleted here.
    if (!list_append(list, copy)) {
        delete copy;
        return LED_STATUS_OUT_OF_MEMORY;
    }
    return LED_STATUS_SUCCESS;
}

}  // namespace

led_status_t led_new(led_ctx** ctx) {
    if (ctx == nullptr) return LED_STATUS_NULL_POINTER;
    auto* fresh = new (std::nothrow) led_ctx;
    if (fresh == nullptr) return LED_STATUS_OUT_OF_MEMORY;
    sysfs_init(fresh);
    list_init(&fresh->allowlist, string_free);
    list_init(&fresh->excludelist, string_free);
    *ctx = fresh;
    return LED_STATUS_SUCCESS;
}

led_status_t led_free(led_ctx* ctx) {
    if (ctx == nullptr) return LED_STATUS_NULL_POINTER;
    // The cache and the scan records go first, while ctx is still whole. The pattern lists need an
    // explicit erase because led_list has no destructor: deleting ctx alone would leak their nodes
    // and strings.
    amd_sgpio_cache_free(ctx);
    sysfs_reset(ctx);
    list_erase(&ctx->allowlist);
    list_erase(&ctx->excludelist);
    delete ctx;
    return LED_STATUS_SUCCESS;
}

void led_log_fd_set(led_ctx* ctx, int fd) {
    if (ctx != nullptr) ctx->log_fd = fd;
}

void led_log_level_set(led_ctx* ctx, int level) {
    if (ctx != nullptr) ctx->log_lvl = level;
}

led_status_t device_allow_pattern_add(led_ctx* ctx, const char* pattern) {
    return add_pattern(ctx, ctx != nullptr ? &ctx->allowlist : nullptr, pattern);
}

led_status_t device_exclude_pattern_add(led_ctx* ctx, const char* pattern) {
    return add_pattern(ctx, ctx != nullptr ? &ctx->excludelist : nullptr, pattern);
}

led_status_t device_blink_behavior_set(led_ctx* ctx, int migration, int init, int all, int members_only) {
    if (ctx == nullptr) return LED_STATUS_NULL_POINTER;
    ctx->blink_on_migration = migration;
    ctx->blink_on_init = init;
    ctx->rebuild_on_all = all;
    ctx->members_only = members_only;
    return LED_STATUS_SUCCESS;
}

void off_all(led_ctx* ctx) {
    if (ctx == nullptr) return;
    for (block_device* device : ctx->sys.block) {
        device->send_fn(device, LED_IBPI_PATTERN_LOCATE_OFF);
        device->flush_fn(device);
    }
}
