/*
 * Turns a PCI function found in sysfs into a controller record, or rejects it. cntrl_device_init
 * runs the steps in order: detect_kind settles the kind from drivers, PCI ids and probes, the
 * context's allow and exclude lists may drop the function, and AHCI and AMD controllers must also
 * have enclosure management switched on. A SCSI controller gets a linked list of its hosts, which
 * the record owns and cntrl_device_fini frees. Disks are matched to these records by path prefix,
 * and to a host by its number.
 */
#include "server/led/library/cntrl_device.h"

#include "server/led/library/amd.h"
#include "server/led/library/dellssd.h"
#include "server/led/library/led_context.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"
#include "server/led/library/npem.h"
#include "server/led/library/smp.h"
#include "server/led/library/sysfs_scan.h"
#include "server/led/library/vmdssd.h"

#include <cstring>
#include <new>

namespace {

constexpr uint64_t PCI_CLASS_NVME = 0x010802;
constexpr uint64_t PCI_CLASS_MASS_STORAGE = 0x01;
constexpr uint64_t PCI_VENDOR_INTEL = 0x8086;
constexpr uint64_t PCI_VENDOR_AMD = 0x1022;
constexpr uint64_t PCI_VENDOR_DELL = 0x1028;
constexpr uint64_t DELL_SSD_VENDOR = 0x1344;
constexpr uint64_t DELL_SSD_DEVICE = 0x5150;
constexpr size_t SYSFS_PATH_MAX = 4095;

bool is_dell_ssd_part(uint64_t vendor, uint64_t device) {
    return vendor == DELL_SSD_VENDOR && device == DELL_SSD_DEVICE;
}

// The first test that hits decides, so the order is a ranking. NPEM and VMD are settled before the
// PCI ids are read: an NVMe drive with NPEM becomes an NPEM controller even in a Dell server.
led_cntrl_kind detect_kind(const std::string& path, led_ctx* ctx) {
    if (is_npem_capable(path, ctx)) return LED_CNTRL_TYPE_NPEM;
    if (sysfs_check_driver(path, "vmd")) return LED_CNTRL_TYPE_VMD;

    uint64_t vendor = get_uint64(path, 0, "vendor");
    uint64_t device = get_uint64(path, 0, "device");
    uint64_t cls = get_uint64(path, 0, "class");
    uint64_t subsystem_vendor = get_uint64(path, 0, "subsystem_vendor");
    // An NVMe function that passes none of the Dell tests is not rejected here. It goes on to the
    // class check below, which it meets, and can still be claimed as AMD.
    if (cls == PCI_CLASS_NVME) {
        // Asked for every NVMe function: a failed answer is not remembered.
        bool dell_server = get_dell_server_type(ctx) != 0;
        if (is_dell_ssd_part(vendor, device) || dell_server || subsystem_vendor == PCI_VENDOR_DELL)
            return LED_CNTRL_TYPE_DELLSSD;
    } else if (is_dell_ssd_part(vendor, device)) {
        return LED_CNTRL_TYPE_DELLSSD;
    }

    // The base class is the top byte of the 24-bit class code: 0x010802 >> 16 gives 0x01, mass
    // storage, while 0x030000 gives 0x03 and is dropped before the driver tests.
    if (((cls >> 16) & 0xff) != PCI_CLASS_MASS_STORAGE) return LED_CNTRL_TYPE_UNKNOWN;
    if (_is_cntrl(path, "ahci") && vendor == PCI_VENDOR_INTEL) return LED_CNTRL_TYPE_AHCI;
    if ((_is_cntrl(path, "ahci") && vendor == PCI_VENDOR_AMD) || _is_amd_nvme_cntrl(path)) return LED_CNTRL_TYPE_AMD;
    // _is_smp_cntrl stands last because it sends a request to the hardware; controllers accepted
    // by one of the first two tests are spared it.
    if (_is_cntrl(path, "isci") || sysfs_enclosure_attached_to_cntrl(ctx, path) || _is_smp_cntrl(path))
        return LED_CNTRL_TYPE_SCSI;
    return LED_CNTRL_TYPE_UNKNOWN;
}

bool matches_any(const led_list<std::string>& patterns, const std::string& path) {
    for (const std::string* pattern : patterns)
        if (match_string(path.c_str(), pattern->c_str())) return true;
    return false;
}

// The allow list, when it has patterns, decides alone; otherwise the exclude list.
bool is_filtered_out(led_ctx* ctx, const std::string& path) {
    if (!list_is_empty(&ctx->allowlist)) {
        if (matches_any(ctx->allowlist, path)) return false;
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s not found on ALLOWLIST, ignoring", path.c_str());
        return true;
    }
    if (matches_any(ctx->excludelist, path)) {
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "%s found on EXCLUDELIST, ignoring", path.c_str());
        return true;
    }
    return false;
}

// Records are put one in front of the other, so the list runs opposite to the scan order. The
// loose "hos" test is a prefilter; _find_host checks the full prefix and the number.
host_type* build_hosts(const std::string& path) {
    std::vector<std::string> entries;
    host_type* hosts = nullptr;
    if (scan_dir(path, entries) != 0) return nullptr;
    for (const std::string& entry : entries)
        if (last_component(entry).starts_with("hos")) hosts = _find_host(entry, hosts);
    return hosts;
}

}  // namespace

// On failure the result is null and `next` still belongs to the caller, who must keep the old head
// until the result is checked, as _find_host does.
host_type* alloc_host(int host_id, host_type* next) {
    auto* host = new (std::nothrow) host_type;
    if (host == nullptr) return nullptr;
    host->host_id = host_id;
    host->next = next;
    return host;
}

void free_hosts(host_type* hosts) {
    while (hosts != nullptr) {
        // The link is read before the delete, since the node is gone afterwards.
        host_type* next = hosts->next;
        delete hosts;
        hosts = next;
    }
}

host_type* _find_host(const std::string& entry_path, host_type* hosts) {
    std::string name = last_component(entry_path);
    int host_id = -1;
    // "host12" gives 12, parsed from the text after the first four characters. A name without a
    // valid number, an unlistable directory and a failed allocation return the list as it came, so
    // a caller can assign the result to its head without losing records.
    if (!name.starts_with("host") || str_toi(&host_id, name.c_str() + 4, nullptr, 10) != 0) return hosts;
    std::vector<std::string> entries;
    if (scan_dir(entry_path, entries) != 0) return hosts;
    host_type* host = alloc_host(host_id, hosts);
    if (host == nullptr) return hosts;
    for (const std::string& entry : entries)
        if (last_component(entry).starts_with("phy-")) ++host->ports;
    return host;
}

bool _is_cntrl(const std::string& path, const char* driver) {
    std::string resolved;
    if (led_realpath(path + "/driver", resolved) != 0) return false;
    return last_component(resolved) == driver;
}

bool _is_amd_nvme_cntrl(const std::string& path) {
    if (!_is_cntrl(path, "nvme")) return false;
    // The function's own vendor id names the maker of the drive, so the AMD test reads the id of
    // the device one level up.
    return get_uint64(parent_path(path), 0, "vendor") == PCI_VENDOR_AMD;
}

bool _is_smp_cntrl(const std::string& path) {
    std::vector<std::string> entries;
    if (scan_dir(path, entries) != 0) return false;
    bool result = false;
    for (const std::string& entry : entries) {
        std::string name = last_component(entry);
        if (!name.starts_with("host")) continue;
        // The request carries no register data and serves as a probe: what counts is whether the
        // call succeeds. For host3 the node is "host3/bsg/sas_host3" under the function's path.
        result = smp_write_gpio(entry + "/bsg/sas_" + name, GPIO_REG_TYPE_TX, 0, 0, nullptr, 0) == 0;
    }
    return result;
}

bool _ahci_em_messages(const std::string& path) {
    // A nonzero parameter of the driver's own module settles the matter; libahci's parameter is
    // consulted when this one reads as 0.
    if (get_int(path, 0, "driver/module/parameters/ahci_em_messages") != 0) return true;

    const std::string params = "/sys/module/libahci/parameters";
    // Read both as a number and as a boolean, because the kernel shows boolean parameters as Y or
    // N; one nonzero reading is enough to go on.
    if (get_int(params, 0, "ahci_em_messages") == 0 && get_bool(params, 0, "ahci_em_messages") == 0) return false;

    std::vector<std::string> holders;
    // libahci's setting counts for this driver if the driver is among the modules that use
    // libahci. When the holders cannot be listed, the setting is taken to apply.
    if (scan_dir("/sys/module/libahci/holders", holders) != 0) return true;
    std::string driver;
    if (led_realpath(path + "/driver", driver) != 0) return false;
    std::string name = last_component(driver);
    for (const std::string& holder : holders)
        if (last_component(holder) == name) return true;
    return false;
}

cntrl_device* cntrl_device_init(const std::string& path, led_ctx* ctx) {
    led_cntrl_kind kind = detect_kind(path, ctx);
    if (kind == LED_CNTRL_TYPE_UNKNOWN || is_filtered_out(ctx, path)) return nullptr;

    // Tested after the filter, so a function dropped by the lists logs no error about enclosure
    // management.
    bool em_missing = (kind == LED_CNTRL_TYPE_AHCI && !_ahci_em_messages(path)) ||
                      (kind == LED_CNTRL_TYPE_AMD && !amd_em_enabled(path, ctx));
    if (em_missing) {
        lib_log(ctx, LED_LOG_LEVEL_ERROR, "controller discovery: %s - enclosure management not supported.",
                path.c_str());
        return nullptr;
    }

    auto* device = new (std::nothrow) cntrl_device;
    if (device == nullptr) return nullptr;
    if (kind == LED_CNTRL_TYPE_VMD) device->domain = vmdssd_get_domain(path).value_or("").substr(0, SYSFS_PATH_MAX);
    if (kind == LED_CNTRL_TYPE_SCSI) {
        device->isci_present = _is_cntrl(path, "isci");
        device->hosts = build_hosts(path);
    }
    device->sysfs_path = path.substr(0, SYSFS_PATH_MAX);
    device->cntrl_type = kind;
    device->ctx = ctx;
    return device;
}

void cntrl_device_fini(cntrl_device* device) {
    if (device == nullptr) return;
    // The hosts belong to the record and go with it; the context is borrowed and stays.
    free_hosts(device->hosts);
    delete device;
}

cntrl_device* block_get_controller(const led_list<cntrl_device>* cntrls, const std::string& path) {
    cntrl_device* found = nullptr;
    for (cntrl_device* cntrl : *cntrls) {
        if (!path.starts_with(cntrl->sysfs_path)) continue;
        if (cntrl->cntrl_type == LED_CNTRL_TYPE_NPEM) return cntrl;
        // The search goes on after an ordinary match, so an NPEM controller later in the list
        // still wins over one found earlier.
        found = cntrl;
    }
    return found;
}

host_type* block_get_host(cntrl_device* cntrl, int host_id) {
    if (cntrl == nullptr) return nullptr;
    for (host_type* host = cntrl->hosts; host != nullptr; host = host->next)
        if (host->host_id == host_id) return host;
    return nullptr;
}
