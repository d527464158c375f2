/*
 * Runs a scan, turns machine paths into sysfs paths and sends patterns to the scanned block
 * devices. Devices are found by comparing the given path with sysfs_path exactly, so a /dev name
 * goes through led_device_name_lookup first. led_set calls the send_fn of one device and led_flush
 * the flush_fn of every device, so the order is scan, set, flush.
 */
#include "server/led/library/led_library.h"

#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/sysfs_scan.h"

#include <sys/sysmacros.h>

#include <cstdio>

namespace {

// Copies `text` into the caller's LED_PATH_SIZE buffer.
void copy_result(const std::string& text, char* result) { str_cpy(result, text.c_str(), LED_PATH_SIZE); }

}  // namespace

led_status_t led_scan(led_ctx* ctx) {
    if (ctx == nullptr) return LED_STATUS_NULL_POINTER;
    // Cleared first so that the status returned belongs to this scan alone; failures during
    // sysfs_scan reach the caller through this field.
    ctx->deferred_error = LED_STATUS_SUCCESS;
    sysfs_reset(ctx);
    sysfs_scan(ctx);
    return ctx->deferred_error;
}

led_status_t led_device_name_lookup(const char* path, char* result) {
    if (path == nullptr || result == nullptr) return LED_STATUS_NULL_POINTER;
    std::string resolved;
    int err = led_realpath(path, resolved);
    // ENOTDIR does not fail the lookup; the path is then used as it was given.
    if (err == ENOTDIR)
        resolved = path;
    else if (err != 0)
        return LED_STATUS_INVALID_PATH;
    // A path without /dev/ is the result as it stands. A device node goes on through its numbers:
    // node 8:0 becomes /sys/dev/block/8:0, which is then resolved to the device's sysfs path.
    if (resolved.find("/dev/") == std::string::npos) {
        copy_result(resolved, result);
        return LED_STATUS_SUCCESS;
    }

    struct stat st {};
    if (led_stat(resolved, &st) != 0) return LED_STATUS_STAT_FAILED;
    char sys_path[64];
    snprintf(sys_path, sizeof(sys_path), "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    err = led_realpath(sys_path, resolved);
    if (err == ENOTDIR)
        resolved = sys_path;
    else if (err != 0)
        return LED_STATUS_INVALID_PATH;
    copy_result(resolved, result);
    return LED_STATUS_SUCCESS;
}

led_status_t led_set(led_ctx* ctx, const char* path, led_ibpi_pattern ibpi) {
    if (ctx == nullptr || path == nullptr) return LED_STATUS_NULL_POINTER;
    for (block_device* device : ctx->sys.block) {
        if (device->sysfs_path != path) continue;
        // The transport logs its own failures.
        device->send_fn(device, ibpi);
        return LED_STATUS_SUCCESS;
    }
    return LED_STATUS_NO_BLOCK_DEVICE;
}

void led_flush(led_ctx* ctx) {
    if (ctx == nullptr) return;
    for (block_device* device : ctx->sys.block) device->flush_fn(device);
}

led_cntrl_kind led_is_management_supported(led_ctx* ctx, const char* path) {
    if (ctx == nullptr || path == nullptr) return LED_CNTRL_TYPE_UNKNOWN;
    for (block_device* device : ctx->sys.block)
        if (device->sysfs_path == path) return device->cntrl->cntrl_type;
    return LED_CNTRL_TYPE_UNKNOWN;
}
