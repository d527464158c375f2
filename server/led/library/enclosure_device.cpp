/*
 * Keeps an in-memory picture of an enclosure's SES pages and slots, and sets slot LEDs through it.
 * enclosure_reload is the centre: it reads the pages over the sg node, rebuilds the slots and
 * copies their patterns to the matching block devices. Creation runs it once, and setting a state
 * runs it after the write and flush, so later reads answer from what the enclosure reported. Slots
 * are found by element index, disks by the slot's SAS address.
 */
#include "server/led/library/enclosure_device.h"

#include "server/led/library/block_device.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_slots.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/scsi.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>

namespace {

constexpr size_t SYSFS_PATH_MAX = 4095;

// The expander's SAS address: ".../expander-0:0" gives ".../expander-0:0/sas_device/expander-0:0".
uint64_t expander_sas_address(const std::string& path) {
    size_t start = path.find("/expander");
    if (start == std::string::npos) return 0;
    // The search starts past the slash that opens the component. When the expander comes last, end
    // is npos and both cuts run to the end of the path. The component keeps its leading slash,
    // which joins it to "/sas_device".
    size_t end = path.find('/', start + 1);
    std::string cut = path.substr(0, end);
    std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    return get_uint64(cut + "/sas_device" + component, 0, "sas_address");
}

std::string sg_node(const std::string& path) {
    std::vector<std::string> entries;
    // An entry sg3 gives "/dev/sg3". An empty result makes enclosure_open return -1, so an
    // enclosure without a node fails its first reload and gets no record.
    if (scan_dir(path + "/device/scsi_generic", entries) != 0 || entries.empty()) return {};
    return "/dev/" + last_component(entries.front());
}

void log_missing_slot(led_ctx* ctx, int index) {
    lib_log(ctx, LED_LOG_LEVEL_ERROR, "SCSI: Unable to locate slot in enclosure %d\n", index);
}

}  // namespace

enclosure_device* enclosure_device_init(const std::string& path, led_ctx* ctx) {
    std::string resolved;
    if (led_realpath(path, resolved) != 0) return nullptr;
    auto* enclosure = new (std::nothrow) enclosure_device;
    if (enclosure == nullptr) return nullptr;
    enclosure->ses_pages = new (std::nothrow) ses_pages;
    if (enclosure->ses_pages == nullptr) {
        delete enclosure;
        return nullptr;
    }
    // The context and sg_path must be set before the reload, which uses both.
    enclosure->ctx = ctx;
    enclosure->sysfs_path = resolved.substr(0, SYSFS_PATH_MAX);
    enclosure->sas_address = expander_sas_address(enclosure->sysfs_path);
    enclosure->sg_path = sg_node(enclosure->sysfs_path);
    if (enclosure_reload(enclosure) != 0) {
        lib_log(ctx, LED_LOG_LEVEL_WARNING, "failed to initialize enclosure_device %s\n", path.c_str());
        enclosure_device_fini(enclosure);
        return nullptr;
    }
    return enclosure;
}

void enclosure_device_fini(enclosure_device* enclosure) {
    if (enclosure == nullptr) return;
    delete enclosure->ses_pages;
    delete enclosure;
}

int enclosure_open(const enclosure_device* enclosure) {
    if (enclosure->sg_path.empty()) return -1;
    return led_open(enclosure->sg_path, O_RDWR);
}

int enclosure_reload(enclosure_device* enclosure) {
    int fd = enclosure_open(enclosure);
    if (fd < 0) return 1;
    int rc = ses_load_pages(fd, enclosure->ses_pages, enclosure->ctx);
    // The descriptor is needed just for reading the pages; the slots are built from the copy in
    // memory.
    close(fd);
    if (rc != 0) return rc;
    rc = ses_get_slots(enclosure->ses_pages, &enclosure->slots, enclosure->ctx);
    if (rc != 0) return rc;

    for (int j = 0; j < static_cast<int>(enclosure->slots.size()); ++j) {
        block_device* device = enclosure_get_block_device(enclosure, j);
        ses_slot* slot = enclosure_find_slot(enclosure, j);
        if (device == nullptr || slot == nullptr) continue;
        // The old pattern is saved before it is overwritten, so ibpi_prev holds what the record
        // showed before the reload. The early returns above leave the disks' records untouched.
        device->ibpi_prev = device->ibpi;
        device->ibpi = slot->ibpi;
    }
    return 0;
}

// The pointer leads into enclosure->slots, so it must not be kept across enclosure_reload, which
// rebuilds that vector.
ses_slot* enclosure_find_slot(enclosure_device* enclosure, int index) {
    for (ses_slot& slot : enclosure->slots)
        if (slot.element_index == index) return &slot;
    return nullptr;
}

block_device* enclosure_get_block_device(enclosure_device* enclosure, int index) {
    ses_slot* slot = enclosure_find_slot(enclosure, index);
    if (slot == nullptr) {
        log_missing_slot(enclosure->ctx, index);
        return nullptr;
    }
    return locate_block_by_sas_addr(enclosure->ctx, slot->sas_address);
}

// The view is allocated here and handed to the caller. An index without a slot still gives a view,
// with a null bl_device. For node /dev/sg3 and index 4 the id is "/dev/sg3-4".
slot_property* enclosure_slot_property_init(enclosure_device* enclosure, int index) {
    auto* slot = new (std::nothrow) slot_property;
    if (slot == nullptr) return nullptr;
    slot->c = &ses_slot_common;
    slot->slot_spec.ses.encl = enclosure;
    slot->slot_spec.ses.index = index;
    slot->bl_device = enclosure_get_block_device(enclosure, index);
    slot->slot_id = enclosure->sg_path + "-" + std::to_string(index);
    ses_slot* ses = enclosure_find_slot(enclosure, index);
    if (ses != nullptr && slot->bl_device != nullptr) slot->bl_device->ibpi = ses->ibpi;
    return slot;
}

led_status_t enclosure_set_state(slot_property* slot, led_ibpi_pattern state) {
    enclosure_device* enclosure = slot->slot_spec.ses.encl;
    led_ctx* ctx = enclosure->ctx;
    int rc = scsi_ses_write_enclosure(enclosure, slot->slot_spec.ses.index, state);
    if (rc != 0) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "SCSI: ses write failed %d\n", rc);
        return LED_STATUS_WRITE_ERROR;
    }
    rc = scsi_ses_flush_enclosure(enclosure);
    if (rc != 0) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "SCSI: ses flush enclosure failed %d\n", rc);
        return LED_STATUS_WRITE_ERROR;
    }
    // By now the write and flush have succeeded, so a failure here means that the slots may be out
    // of date, not that the pattern was not sent.
    rc = enclosure_reload(enclosure);
    if (rc != 0) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "SCSI: ses enclosure reload error %d\n", rc);
        return LED_STATUS_ENCLOSURE_RELOAD_FAILED;
    }
    if (slot->bl_device != nullptr) {
        slot->bl_device->ibpi_prev = slot->bl_device->ibpi;
        slot->bl_device->ibpi = enclosure_get_state(slot);
    }
    return LED_STATUS_SUCCESS;
}

// Answers from the slots of the last reload, without asking the hardware again.
led_ibpi_pattern enclosure_get_state(slot_property* slot) {
    enclosure_device* enclosure = slot->slot_spec.ses.encl;
    ses_slot* ses = enclosure_find_slot(enclosure, slot->slot_spec.ses.index);
    if (ses == nullptr) {
        log_missing_slot(enclosure->ctx, slot->slot_spec.ses.index);
        return LED_IBPI_PATTERN_UNKNOWN;
    }
    return ses->ibpi;
}
