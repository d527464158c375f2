/*
 * Builds the picture of the machine's storage from sysfs and derives from it the pattern each
 * array member should show. sysfs_scan fills the lists in ctx->sys in dependency order: enclosures
 * and controllers, then PCI slots and disks, then arrays, slot views and array members. Later
 * records point into earlier ones, so the order of scanning, pruning and erasing matters.
 * sysfs_init must come first because it gives each list the function that frees its items. A
 * record lost to a lack of memory does not stop the scan; it is noted in deferred_error.
 */
#include "server/led/library/sysfs_scan.h"

#include "server/led/library/block_device.h"
#include "server/led/library/cntrl_device.h"
#include "server/led/library/enclosure_device.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_ibpi.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_slots.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/npem.h"
#include "server/led/library/pci_slot.h"
#include "server/led/library/raid_device.h"
#include "server/led/library/slave_device.h"
#include "server/led/library/vmdssd.h"

#include <ctime>
#include <optional>
#include <vector>

namespace {

constexpr int MD_MAJOR_NUMBER = 9;

// Appends or, when the list cannot grow, drops the record and remembers the shortage.
template <typename T>
void add_or_drop(led_ctx* ctx, led_list<T>* list, T* item) {
    // The init functions return null for an entry they do not turn into a record, which is no
    // error here. Otherwise the item belongs to the list or has been freed on return, so callers
    // must not use it afterwards.
    if (item == nullptr) return;
    if (list_append(list, item)) return;
    ctx->deferred_error = LED_STATUS_OUT_OF_MEMORY;
    list->item_free(item);
}

// Every entry of `dir`, resolved, given to `init`; what it makes is kept in `list`.
template <typename T>
void scan_resolved(led_ctx* ctx, const char* dir, led_list<T>* list, T* (*init)(const std::string&, led_ctx*)) {
    std::vector<std::string> entries;
    // A directory that cannot be listed leaves its list empty and the rest of the scan goes on.
    if (scan_dir(dir, entries) != 0) return;
    for (const std::string& entry : entries) {
        std::string path = led_resolve(entry);
        if (!path.empty()) add_or_drop(ctx, list, init(path, ctx));
    }
}

// Hotplug slots of the VMD domains; the controllers were scanned before.
void scan_pci_slots(led_ctx* ctx) {
    std::vector<std::string> entries;
    if (scan_dir("/sys/bus/pci/slots", entries) != 0) return;
    for (const std::string& entry : entries)
        if (vmdssd_check_slot_module(ctx, entry)) add_or_drop(ctx, &ctx->sys.pci_slots, pci_slot_init(entry, ctx));
}

void scan_block(led_ctx* ctx) {
    std::vector<std::string> entries;
    if (scan_dir("/sys/block", entries) != 0) return;
    for (const std::string& entry : entries)
        add_or_drop(ctx, &ctx->sys.block, block_device_init(&ctx->sys.cntrl, entry));
}

// "external:" followed by a name of metadata is a container; "external:/md127/0" or
// "external:-md127/0" is a member array of one.
bool is_container(const std::string& metadata) {
    // Metadata such as "1.2" lacks the prefix and "external:" alone has no name after it; both are
    // refused, and scan_raid then treats the array as a volume. The size test comes first so that
    // the character after the prefix exists when it is read.
    const std::string prefix = "external:";
    return metadata.size() > prefix.size() && metadata.starts_with(prefix) && metadata[prefix.size()] != '-' &&
           metadata[prefix.size()] != '/';
}

void scan_raid(led_ctx* ctx) {
    std::vector<std::string> entries;
    if (scan_dir("/sys/block", entries) != 0) return;
    for (const std::string& entry : entries) {
        if (!last_component(entry).starts_with("md")) continue;
        // The name alone does not prove an MD device, so the major number has to agree. The minor
        // number read with it is passed on to the array's record.
        device_id did{};
        get_id(entry + "/dev", &did);
        if (did.major != MD_MAJOR_NUMBER) continue;
        std::optional<std::string> metadata = get_text(entry, "md/metadata_version");
        if (!metadata || metadata->empty()) continue;
        std::string path = led_resolve(entry);
        if (path.empty()) continue;
        if (is_container(*metadata))
            add_or_drop(ctx, &ctx->sys.cntnr, raid_device_init(path, did.minor, DEVICE_TYPE_CONTAINER, ctx));
        else
            add_or_drop(ctx, &ctx->sys.volum, raid_device_init(path, did.minor, DEVICE_TYPE_VOLUME, ctx));
    }
}

// One view per NPEM controller, per PCI slot and per enclosure slot, so those three lists must be
// filled before. PCI slots and enclosures are not filtered here, while controllers of other types
// are passed over.
void scan_slots(led_ctx* ctx) {
    for (cntrl_device* cntrl : ctx->sys.cntrl)
        if (cntrl->cntrl_type == LED_CNTRL_TYPE_NPEM) add_or_drop(ctx, &ctx->sys.slots, npem_slot_property_init(cntrl));
    for (pci_slot* slot : ctx->sys.pci_slots) add_or_drop(ctx, &ctx->sys.slots, pci_slot_property_init(slot));
    for (enclosure_device* enclosure : ctx->sys.enclo)
        for (size_t i = 0; i < enclosure->slots.size(); ++i)
            add_or_drop(ctx, &ctx->sys.slots, enclosure_slot_property_init(enclosure, enclosure->slots[i].element_index));
}

// Gives a useful answer only once the volumes' members are in the list, which is why sysfs_scan
// handles volumes before containers.
bool volume_member_has(led_ctx* ctx, const block_device* block) {
    for (slave_device* slave : ctx->sys.slave)
        if (slave->raid->type == DEVICE_TYPE_VOLUME && slave->block == block) return true;
    return false;
}

void scan_members(led_ctx* ctx, const led_list<raid_device>& arrays) {
    for (raid_device* raid : arrays) {
        std::vector<std::string> entries;
        // An array whose md directory cannot be listed is skipped without affecting the others.
        if (scan_dir(raid->sysfs_path + "/md", entries) != 0) continue;
        for (const std::string& entry : entries) {
            if (!last_component(entry).starts_with("dev-")) continue;
            slave_device* slave = slave_device_init(entry, &ctx->sys.block);
            if (slave == nullptr) continue;
            // Set before the record enters the list, because volume_member_has and
            // derive_member_states follow `raid` of each listed member without a null check.
            slave->raid = raid;
            // A disk of a volume inside a container appears under both arrays. Only the volume's
            // record is kept, since that one tells the real state; a container disk that no volume
            // uses, such as a spare, keeps its container record.
            if (raid->type == DEVICE_TYPE_CONTAINER && volume_member_has(ctx, slave->block)) {
                slave_device_fini(slave);
                continue;
            }
            add_or_drop(ctx, &ctx->sys.slave, slave);
        }
    }
}

bool is_member(led_ctx* ctx, const block_device* block) {
    for (slave_device* slave : ctx->sys.slave)
        if (slave->block == block) return true;
    return false;
}

void keep_members_only(led_ctx* ctx) {
    led_node<block_device>* node = ctx->sys.block.head;
    while (node != nullptr) {
        // Taken before the deletion, since list_delete may remove the node the loop stands on.
        led_node<block_device>* next = node->next;
        if (!is_member(ctx, node->item)) {
            // Slot views were built before: they lose the disk, never point at a freed one.
            for (slot_property* slot : ctx->sys.slots)
                if (slot->bl_device == node->item) slot->bl_device = nullptr;
            list_delete(node);
        }
        node = next;
    }
}

void _set_block_state(led_ctx* ctx, block_device* block, led_ibpi_pattern ibpi) {
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "(%s): device: %s, state: %s", "_set_block_state",
            last_component(block->sysfs_path).c_str(), ibpi_text(ibpi).c_str());
    // A disk can belong to several arrays, or get two patterns from one. The pattern with the
    // higher enum value stays, whichever was applied first, so the order of the enum is the order
    // of priority.
    if (ibpi > block->ibpi) block->ibpi = ibpi;
}

void derive_member_states(led_ctx* ctx) {
    for (slave_device* slave : ctx->sys.slave) {
        block_device* block = slave->block;
        // The first array found is recorded, and only a volume may replace a container. With two
        // volumes on one disk the first one stays, though the patterns of both are applied below.
        bool replace = block->raid_dev == nullptr ||
                       (block->raid_dev->type == DEVICE_TYPE_CONTAINER && slave->raid->type == DEVICE_TYPE_VOLUME);
        if (replace) {
            // The block gets its own copy, so its array record does not depend on the lists of
            // arrays. The copy is made before the old one is freed: if memory runs out, the block
            // keeps what it had.
            raid_device* copy = raid_device_duplicate(slave->raid);
            if (copy != nullptr) {
                raid_device_fini(block->raid_dev);
                block->raid_dev = copy;
            } else {
                ctx->deferred_error = LED_STATUS_OUT_OF_MEMORY;
            }
        }
        led_ibpi_pattern patterns[2];
        int count = md_member_patterns(ctx, slave->member_state, slave->raid, patterns);
        for (int i = 0; i < count; ++i) _set_block_state(ctx, block, patterns[i]);
    }
}

bool is_redundant_level(raid_level level) {
    return level == RAID_LEVEL_1 || level == RAID_LEVEL_10 || level == RAID_LEVEL_4 || level == RAID_LEVEL_5 ||
           level == RAID_LEVEL_6;
}

// Degraded, but every block can still be read.
bool degraded_readable(const raid_device* raid) {
    // With RAID 6, one or two missing disks still count as readable and three do not; a two-disk
    // RAID 1 bears one. Levels without redundancy fall to the default and are not readable once
    // degraded.
    if (raid->degraded <= 0) return false;
    switch (raid->level) {
    case RAID_LEVEL_6: return raid->degraded <= 2;
    case RAID_LEVEL_4: case RAID_LEVEL_5: return raid->degraded <= 1;
    case RAID_LEVEL_1: case RAID_LEVEL_10: return raid->degraded < raid->raid_disks;
    default: return false;
    }
}

bool has_failed(const raid_device* raid) {
    // Mirrors the limits in degraded_readable, so the two must be changed together: RAID 5 with
    // one disk missing is degraded, with two it has failed. Levels not listed do not count as
    // failed.
    switch (raid->level) {
    case RAID_LEVEL_6: return raid->degraded > 2;
    case RAID_LEVEL_4: case RAID_LEVEL_5: return raid->degraded > 1;
    case RAID_LEVEL_1: case RAID_LEVEL_10: return raid->degraded >= raid->raid_disks;
    case RAID_LEVEL_FAULTY: return true;
    default: return false;
    }
}

}  // namespace

// Writes up to two patterns and returns their number, so `out` needs room for two. The flags are
// tested by precedence: faulty hides the rest, then write-mostly or blocked, then spare, then
// in-sync. An in-sync disk of a RAID 5 with one disk missing, during a recover with rebuild_on_all
// set, gives DEGRADED and REBUILD. A result of 0 leaves the disk's pattern as it was.
int md_member_patterns(const led_ctx* ctx, unsigned member_state, const raid_device* raid, led_ibpi_pattern out[2]) {
    int n = 0;
    if (member_state & SLAVE_STATE_FAULTY) {
        out[n++] = LED_IBPI_PATTERN_FAILED_DRIVE;
    } else if (member_state & (SLAVE_STATE_WRITE_MOSTLY | SLAVE_STATE_BLOCKED)) {
        out[n++] = LED_IBPI_PATTERN_NORMAL;
    } else if (member_state & SLAVE_STATE_SPARE) {
        // A spare in an array that is degraded but readable is taken as the disk being rebuilt; in
        // other cases it is just standing by. During a reshape it gives no pattern unless
        // blink_on_migration is set.
        if (!degraded_readable(raid))
            out[n++] = LED_IBPI_PATTERN_HOTSPARE;
        else if (raid->sync_action != RAID_ACTION_RESHAPE || ctx->blink_on_migration)
            out[n++] = LED_IBPI_PATTERN_REBUILD;
    } else if (member_state & SLAVE_STATE_IN_SYNC) {
        if (raid->degraded > 0) {
            if (has_failed(raid))
                out[n++] = LED_IBPI_PATTERN_FAILED_ARRAY;
            else if (is_redundant_level(raid->level))
                out[n++] = LED_IBPI_PATTERN_DEGRADED;
        }
        // Adds the activity to whatever the array's condition gave above. When the option for a
        // running action is off nothing is added, not even NORMAL.
        switch (raid->sync_action) {
        case RAID_ACTION_UNKNOWN: case RAID_ACTION_IDLE: case RAID_ACTION_FROZEN:
            out[n++] = LED_IBPI_PATTERN_NORMAL;
            break;
        case RAID_ACTION_RESHAPE:
            if (ctx->blink_on_migration) out[n++] = LED_IBPI_PATTERN_REBUILD;
            break;
        case RAID_ACTION_RECOVER:
            if (ctx->rebuild_on_all) out[n++] = LED_IBPI_PATTERN_REBUILD;
            break;
        case RAID_ACTION_RESYNC: case RAID_ACTION_CHECK: case RAID_ACTION_REPAIR:
            if (ctx->blink_on_init) out[n++] = LED_IBPI_PATTERN_REBUILD;
            break;
        }
    }
    return n;
}

void sysfs_init(led_ctx* ctx) {
    list_init(&ctx->sys.block, block_device_fini);
    list_init(&ctx->sys.volum, raid_device_fini);
    list_init(&ctx->sys.cntrl, cntrl_device_fini);
    list_init(&ctx->sys.slave, slave_device_fini);
    list_init(&ctx->sys.cntnr, raid_device_fini);
    list_init(&ctx->sys.enclo, enclosure_device_fini);
    list_init(&ctx->sys.pci_slots, pci_slot_fini);
    list_init(&ctx->sys.slots, slot_property_fini);
}

void sysfs_reset(led_ctx* ctx) {
    // Views and members point at the other records, so they go first.
    list_erase(&ctx->sys.slots);
    list_erase(&ctx->sys.slave);
    list_erase(&ctx->sys.block);
    list_erase(&ctx->sys.volum);
    list_erase(&ctx->sys.cntnr);
    list_erase(&ctx->sys.pci_slots);
    list_erase(&ctx->sys.enclo);
    // Controllers go last because disks and slot views were made from them; a disk holds pointers
    // to its controller and to one of that controller's hosts.
    list_erase(&ctx->sys.cntrl);
}

// Appends to the lists without emptying them, so a second scan needs sysfs_reset before it.
// Enclosures come first: until they are listed, sysfs_enclosure_attached_to_cntrl finds none.
// Disks are matched against the controllers and members against the disks, so each of those lists
// must be complete before the next step.
void sysfs_scan(led_ctx* ctx) {
    ctx->timestamp = static_cast<uint64_t>(time(nullptr));
    scan_resolved(ctx, "/sys/class/enclosure", &ctx->sys.enclo, enclosure_device_init);
    scan_resolved(ctx, "/sys/bus/pci/devices", &ctx->sys.cntrl, cntrl_device_init);
    scan_pci_slots(ctx);
    scan_block(ctx);
    scan_raid(ctx);
    scan_slots(ctx);
    scan_members(ctx, ctx->sys.volum);
    scan_members(ctx, ctx->sys.cntnr);
    // Pruning needs the complete member list and runs before the patterns are derived. Disks that
    // members point at are kept, so those pointers stay valid.
    if (ctx->members_only) keep_members_only(ctx);
    derive_member_states(ctx);
}

// These return the context's own lists, not copies; sysfs_reset frees the records reached through
// them.
const led_list<block_device>* sysfs_get_block_devices(led_ctx* ctx) { return &ctx->sys.block; }
const led_list<cntrl_device>* sysfs_get_cntrl_devices(led_ctx* ctx) { return &ctx->sys.cntrl; }
const led_list<enclosure_device>* sysfs_get_enclosure_devices(led_ctx* ctx) { return &ctx->sys.enclo; }
const led_list<pci_slot>* sysfs_get_pci_slots(led_ctx* ctx) { return &ctx->sys.pci_slots; }
const led_list<slot_property>* sysfs_get_slots(led_ctx* ctx) { return &ctx->sys.slots; }

bool sysfs_enclosure_attached_to_cntrl(led_ctx* ctx, const std::string& path) {
    // The enclosure counts as attached when its sysfs path begins with `path`, that is, when it
    // lies below it in the device tree.
    for (enclosure_device* enclosure : ctx->sys.enclo)
        if (enclosure->sysfs_path.starts_with(path)) return true;
    return false;
}

bool sysfs_check_driver(const std::string& path, const char* driver) {
    std::string resolved;
    // A device without a bound driver has no such link, which gives false.
    if (led_realpath(path + "/driver", resolved) != 0) return false;
    // The link leads to a directory such as /sys/bus/pci/drivers/ahci, so the name is looked for
    // with a slash before it.
    return resolved.find(std::string("/") + driver) != std::string::npos;
}
