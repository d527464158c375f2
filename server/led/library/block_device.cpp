/*
 * Builds the record of one disk, tying it to the controller that drives its LEDs and to the send
 * and flush functions of that controller's kind, and later copies, compares, finds and releases
 * such records. Creation resolves the sysfs path, looks up the controller, then picks the
 * transport; a disk that fails any of these steps gets no record. Comparison decides whether two
 * records stand for the same place in the machine, by a rule that depends on the controller kind.
 * Each record points to its controller without owning it, but owns its RAID record.
 */
#include "server/led/library/block_device.h"

#include "server/led/library/ahci.h"
#include "server/led/library/amd.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/dellssd.h"
#include "server/led/library/enclosure_device.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/npem.h"
#include "server/led/library/pci_slot.h"
#include "server/led/library/raid_device.h"
#include "server/led/library/scsi.h"
#include "server/led/library/smp.h"
#include "server/led/library/vmdssd.h"

#include <cstring>
#include <new>
#include <optional>

namespace {

struct transport {
    std::string path;
    send_message_t send_fn;
    flush_message_t flush_fn;
};

// Chooses the LED path and the send and flush functions by controller kind. An empty result means
// the disk cannot be driven through this controller, and block_device_init then creates no record.
std::optional<transport> transport_of(cntrl_device* cntrl, const std::string& disk) {
    switch (cntrl->cntrl_type) {
    case LED_CNTRL_TYPE_DELLSSD:
        return transport{dellssd_get_path(cntrl), dellssd_write, do_not_flush};
    case LED_CNTRL_TYPE_SCSI: {
        std::optional<std::string> host = scsi_get_host_path(disk, cntrl);
        if (!host) return std::nullopt;
        // A disk with no expander in its path is driven through SMP; one behind an expander goes
        // through SES, which is why block_device_init requires an enclosure for it.
        if (dev_directly_attached(disk)) return transport{*host, scsi_smp_fill_buffer, scsi_smp_write_buffer};
        return transport{*host, scsi_ses_write, scsi_ses_flush};
    }
    case LED_CNTRL_TYPE_AHCI: {
        std::optional<std::string> port = ahci_get_port_path(disk);
        if (!port) return std::nullopt;
        return transport{*port, ahci_sgpio_write, do_not_flush};
    }
    case LED_CNTRL_TYPE_NPEM:
        return transport{npem_get_path(cntrl), npem_write, do_not_flush};
    case LED_CNTRL_TYPE_VMD:
        // A VMD controller lights only the disks in its hotplug slots.
        if (vmdssd_find_pci_slot(cntrl->ctx, disk) == nullptr) return std::nullopt;
        return transport{vmdssd_get_path(cntrl), vmdssd_write, do_not_flush};
    case LED_CNTRL_TYPE_AMD: {
        std::optional<std::string> path = amd_get_path(disk, cntrl->sysfs_path, cntrl->ctx);
        if (!path) return std::nullopt;
        return transport{*path, amd_write, do_not_flush};
    }
    default:
        return std::nullopt;
    }
}

// Kinds addressed by their controller rather than by a SCSI host need no host number.
bool needs_host_id(led_cntrl_kind kind) {
    return kind != LED_CNTRL_TYPE_DELLSSD && kind != LED_CNTRL_TYPE_VMD && kind != LED_CNTRL_TYPE_NPEM;
}

// True when the kind needs a host number and the record has none (-1). block_compare then reports
// no match, since two records that both hold -1 would otherwise look like the same host.
bool lacks_host_id(const block_device* device) {
    if (!needs_host_id(device->cntrl->cntrl_type) || device->host_id != -1) return false;
    size_t host = device->sysfs_path.find("host");
    // The log shows the path from its first "host" on, or the whole path when it has none.
    const char* from = device->sysfs_path.c_str() + (host == std::string::npos ? 0 : host);
    lib_log(device->cntrl->ctx, LED_LOG_LEVEL_DEBUG, "Device %s : No host_id!", from);
    return true;
}

bool same_enclosure(const enclosure_device* a, const enclosure_device* b) {
    // Records of two scans never share an enclosure record: the enclosure's path names it.
    if (a == nullptr || b == nullptr) return a == b;
    return a->sysfs_path == b->sysfs_path;
}

// Two disks of VMD controllers in hotplug slots of the same address.
bool same_vmd_slot(const block_device* a, const block_device* b) {
    // Each disk is looked up in its own controller's context, because the two records may come
    // from different scans.
    const pci_slot* slot_a = vmdssd_find_pci_slot(a->cntrl->ctx, a->sysfs_path);
    const pci_slot* slot_b = vmdssd_find_pci_slot(b->cntrl->ctx, b->sysfs_path);
    return slot_a != nullptr && slot_b != nullptr && slot_a->address == slot_b->address;
}

}  // namespace

bool dev_directly_attached(const std::string& path) { return path.find("/expander") == std::string::npos; }

int do_not_flush(block_device*) { return 1; }

block_device* block_device_init(const led_list<cntrl_device>* cntrls, const std::string& path) {
    std::string disk;
    if (led_realpath(path, disk) != 0) return nullptr;
    cntrl_device* cntrl = block_get_controller(cntrls, disk);
    if (cntrl == nullptr) return nullptr;
    // Settled before the allocation, so a disk without a transport leaves nothing to release.
    std::optional<transport> t = transport_of(cntrl, disk);
    if (!t) return nullptr;

    auto* device = new (std::nothrow) block_device;
    if (device == nullptr) return nullptr;
    device->sysfs_path = disk;
    device->cntrl_path = t->path;
    device->send_fn = t->send_fn;
    device->flush_fn = t->flush_fn;
    device->host_id = get_path_host_id(disk);
    device->timestamp = cntrl->ctx->timestamp;
    device->cntrl = cntrl;
    // Uses the host_id set just above, so the order matters.
    device->host = block_get_host(cntrl, device->host_id);

    if (cntrl->cntrl_type == LED_CNTRL_TYPE_SCSI) {
        device->phy_index = cntrl_init_smp(disk, cntrl);
        // Behind an expander the enclosure is part of the disk's identity in block_compare, so a
        // record without one is dropped.
        if (!dev_directly_attached(disk) && !scsi_get_enclosure(cntrl->ctx, device)) {
            lib_log(cntrl->ctx, LED_LOG_LEVEL_DEBUG, "Device initialization failed for '%s'", path.c_str());
            block_device_fini(device);
            return nullptr;
        }
    }
    return device;
}

void block_device_fini(block_device* device) {
    if (device == nullptr) return;
    raid_device_fini(device->raid_dev);
    delete device;
}

block_device* block_device_duplicate(const block_device* device) {
    if (device == nullptr) return nullptr;
    auto* copy = new (std::nothrow) block_device(*device);
    if (copy == nullptr) return nullptr;
    // The member-wise copy shares the RAID pointer. It is cleared so that the original's RAID
    // record is never released through the copy, and a deep copy takes its place below.
    copy->raid_dev = nullptr;
    if (device->raid_dev != nullptr) {
        copy->raid_dev = raid_device_duplicate(device->raid_dev);
        if (copy->raid_dev == nullptr) {
            // Plain delete is enough here, as the copy holds no RAID record yet.
            delete copy;
            return nullptr;
        }
    }
    if (copy->ibpi == LED_IBPI_PATTERN_UNKNOWN) copy->ibpi = LED_IBPI_PATTERN_ONESHOT_NORMAL;
    return copy;
}

// Returns 1 for the same place and 0 otherwise, including when a record or its controller is null
// or the controller kinds differ.
int block_compare(const block_device* bd_old, const block_device* bd_new) {
    if (bd_old == nullptr || bd_new == nullptr || bd_old->cntrl == nullptr || bd_new->cntrl == nullptr) return 0;
    if (lacks_host_id(bd_old) || lacks_host_id(bd_new)) return 0;
    led_cntrl_kind kind = bd_old->cntrl->cntrl_type;
    if (kind != bd_new->cntrl->cntrl_type) return 0;

    switch (kind) {
    case LED_CNTRL_TYPE_SCSI: {
        bool direct_old = dev_directly_attached(bd_old->sysfs_path);
        bool direct_new = dev_directly_attached(bd_new->sysfs_path);
        if (direct_old != direct_new) return 0;
        // Host and phy identify a directly attached disk. Behind an expander they are not enough,
        // so the enclosure and the index within it must match too.
        bool same_port = bd_old->host_id == bd_new->host_id && bd_old->phy_index == bd_new->phy_index;
        if (direct_old) return same_port;
        return same_port && same_enclosure(bd_old->enclosure, bd_new->enclosure) &&
               bd_old->encl_index == bd_new->encl_index;
    }
    case LED_CNTRL_TYPE_AHCI:
        return bd_old->host_id == bd_new->host_id;
    case LED_CNTRL_TYPE_VMD:
        // A disk whose path has changed still matches while it sits in a slot of the same address.
        return bd_old->sysfs_path == bd_new->sysfs_path || same_vmd_slot(bd_old, bd_new);
    case LED_CNTRL_TYPE_NPEM:
        // The LED path was derived from the controller alone, so the disk's own path plays no
        // part.
        return bd_old->cntrl_path == bd_new->cntrl_path;
    case LED_CNTRL_TYPE_DELLSSD:
    case LED_CNTRL_TYPE_AMD:
        return bd_old->sysfs_path == bd_new->sysfs_path;
    default:
        return 0;
    }
}

// Returns the first record whose path contains the text, or null. Unless any_match is set, the
// text must end at a path component: "block/sda" finds ".../block/sda" and ".../block/sda/x" but
// not ".../block/sdab". The record stays owned by the context.
block_device* get_block_device_from_sysfs_path(led_ctx* ctx, const char* text, bool any_match) {
    if (ctx == nullptr || text == nullptr) return nullptr;
    size_t len = strlen(text);
    for (block_device* device : ctx->sys.block) {
        const char* found = strstr(device->sysfs_path.c_str(), text);
        if (found == nullptr) continue;
        char after = found[len];
        if (any_match || after == '\0' || after == '\n' || after == '/') return device;
    }
    return nullptr;
}
