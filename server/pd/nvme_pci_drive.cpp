/*
 * Takes a local NVMe controller from its PCI function to a usable drive through the kernel module.
 * The constructor finds the function, unlocks the drive and binds it; do_init then polls the
 * module until the controller is ready, checks the reported limits and copies them into the
 * drive's fields. Failures in do_init end in init_failed, which sets instance to -1, a value that
 * do_reset and setup_dblfwd refuse with a BUGCHECK. Doorbell forwarding is chosen through
 * transient_flags and is cleared and set up again around each controller reset. The SMART thread
 * is paused for resets and for going offline.
 */
#include "server/pd/nvme_pci_drive.h"

#include "server/pd/drive_dealloc.h"
#include "server/pd/drive_write_cache.h"
#include "server/pd/nvme_pci_function.h"
#include "server/pd/reservation_commands.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_server_config.h"
#include "server/led/qorin_led_manager.h"

#include "common/base/cpu_identity.h"
#include "common/domain/enum_conversions.h"
#include "common/domain/error_status.h"
#include "common/base/qorin_clock.h"
#include "common/domain/state_predicates.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "common/nvme/nvme_admin.h"
#include "common/nvme/nvme_binding.h"
#include "common/nvme/nvme_sysfs.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Attempts are one second apart, so the module gets at least 19 seconds of waiting to report a
// ready controller.
constexpr uint32_t MIN_QUERY_ATTEMPTS = 20;
// 128 KiB, as do_init also insists on a minimum page size of 4096 bytes.
constexpr uint32_t MIN_MDTS_PAGES = 32;
// Queue lengths are kept as shifts: 8 is 256 entries, the same floor check_nvme_cap applies, and
// 15 is 32768.
constexpr uint32_t MIN_QLEN_SHIFT = 8;
constexpr uint32_t MAX_QLEN_SHIFT = 15;
constexpr uint32_t MIN_IO_QUEUES = 4;
// One 4096-byte page of controller registers and one page of doorbells, which start at offset
// 4096.
constexpr uint64_t MIN_BAR0_SIZE = 8192;
constexpr uint64_t MIN_DRIVE_BYTES = 0x4000000;  // the metadata area
constexpr uint64_t DSM_DEFAULT_MAX_BYTES = 1ull << 40;
constexpr uint64_t LBA_STATUS_ALERT_EVENT = 10020;

// Without a loaded configuration every setting reads as false.
bool setting(const char* key) { return g_gsconf && g_gsconf->get<bool>(key); }

// The Linux PCI device number of an address: domain, bus, device and function packed.
uint64_t packed_address(const pci_bdf_t& bdf) {
    // The function takes bits 0 to 2, the device 3 to 7, the bus 8 to 15 and the domain the bits
    // from 16 up. Address 0001:02:03.1 becomes 0x10219.
    return uint64_t{bdf.domain} << 16 | uint64_t{bdf.bus} << 8 | uint64_t{bdf.device} << 3 | bdf.function;
}

// The device node of the module's kernel name; empty when the name cannot be one.
std::string node_of(const char* kname, size_t len) {
    // The name sits in a fixed-size field that may lack a terminator, hence the bounded length.
    // "nvme0n1" becomes "/dev/nvme0n1", a name already under /dev/ is kept, and another name with
    // a slash gives an empty string.
    const std::string name(kname, strnlen(kname, len));
    if (name.rfind("/dev/", 0) == 0) return name;
    if (name.empty() || name.find('/') != std::string::npos) return {};
    return "/dev/" + name;
}

}  // namespace

// Turns the timeout into one attempt per second, rounded up: 20500 ms gives 21, while 5000 ms
// gives 5 and is raised to 20.
uint32_t NVMePCIDrive::query_attempts(uint32_t timeout_ms) {
    return std::max<uint32_t>(MIN_QUERY_ATTEMPTS, (timeout_ms + 999) / 1000);
}

// Keeps the length, trailing blanks included; a caller that wants them gone trims first, as
// do_init does for the serial.
std::string NVMePCIDrive::printable(const char* bytes, size_t len) {
    std::string out(bytes, len);
    // A byte above 0x7F would make the configuration's string fields unserializable.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
    return out;
}

NVMePCIDrive::NVMePCIDrive(std::shared_ptr<QorinHandle> handle_, const qrapi::PhysicalDriveConfig& cfg)
    : QorinPhysicalDrive(std::move(handle_), cfg) {
    // Must run before bind_to_module, which passes the PDTF_USE_KMEM flag chosen here to the
    // kernel module.
    choose_dblfwd([] { return qorinutils::is_server_cpu(); });
    // One byte per part, the function lowest: 0x3b0001 is bus 0x3b, device 0, function 1. The
    // domain is stored separately.
    const uint32_t backup = cfg.backup_slot_bdf();
    slot_bdf = pci_bdf_t::from_value(0);
    slot_bdf.function = backup & 0xFF;
    slot_bdf.device = (backup >> 8) & 0xFF;
    slot_bdf.bus = (backup >> 16) & 0xFF;
    slot_bdf.domain = cfg.backup_slot_domain();

    bool usable = true;
    if (guid.size() >= QORIN_GUID_LEN) {
        // The module's records hold the GUID in fixed fields; a cut one would name another drive.
        spdlog::error("PD{}: GUID of {} characters does not fit the kernel module's records", pdid_str, guid.size());
        usable = false;
    } else if (find_pci_function() < 0) {
        usable = false;
    }
    // Each step runs just when the ones before it succeeded, so a drive that stays locked is not
    // bound to the module.
    if (usable && sed_unlock() != 0) usable = false;
    if (usable && bind_to_module() < 0) usable = false;
    // A drive that fails here still exists as an object, with no instance and marked missing,
    // instead of the constructor failing.
    if (!usable) {
        prev_instance = instance;
        instance = -1;
        revalidate_state(true);
    }
    active_nsid = -1;
    // Created for a missing drive too, since a later successful do_init resumes it and the
    // destructor destroys it.
    create_smart_thread();
    spdlog::info("PD{} created: state {} nrq {} qlen {} lba {} to {}", pdid_str,
                 PDStateToString(state, (flags & qrapi::PDF_COPY_DST) != 0), nrq, qlen, lba_shift, timeout_ms);
}

// The first match wins: the drive's own flag, then the setting for all drives, then the one for
// server processors. The processor is queried just when the first two do not apply. The drive's
// own flag is the one choice here that also asks for kernel memory.
void NVMePCIDrive::choose_dblfwd(const std::function<bool()>& server_cpu) {
    if (flags & qrapi::PDF_DBLFWD) {
        spdlog::info("PD{}: Manually enabled doorbell forwarding", pdid_str);
        transient_flags |= qrapi::PDTF_DBL_FWD | qrapi::PDTF_USE_KMEM;
    } else if (setting("all_auto_dblfwd")) {
        spdlog::info("PD{}: Enabled doorbell forwarding by config", pdid_str);
        transient_flags |= qrapi::PDTF_DBL_FWD;
    } else if (server_cpu() && setting("server_auto_dblfwd")) {
        spdlog::info("PD{}: Enabled doorbell forwarding by config on Server platform", pdid_str);
        transient_flags |= qrapi::PDTF_DBL_FWD;
    } else {
        return;
    }
    state_dirty = true;
}

int NVMePCIDrive::find_pci_function() { return find_nvme_pci_function(*this); }

int NVMePCIDrive::bind_to_module() const {
    // The record goes in before the bind, which names the drive by GUID alone. If the bind fails
    // the record is taken out again, so a failed attempt leaves none behind.
    int rc = qorin_os_nvme_set_pd_info(handle, packed_address(bdf), pd_id, guid,
                                       (transient_flags & qrapi::PDTF_USE_KMEM) != 0);
    if (rc != 0) {
        spdlog::error("PD{}: Failed to hand the drive to the kernel module: {}", pdid_str, rc);
        // A positive code is turned into -EIO because the constructor treats just negative values
        // as failure.
        return rc < 0 ? rc : -EIO;
    }
    rc = qorin_os_nvme_bind(guid);
    if (rc != 0) qorin_os_nvme_unset_pd_info(handle, guid);
    return rc;
}

int NVMePCIDrive::nvme_bind() const { return bind_to_module(); }

// The record is removed even when the unbind fails; the caller gets the result of the unbind.
int NVMePCIDrive::nvme_unbind() const {
    int rc = qorin_os_nvme_unbind(guid);
    qorin_os_nvme_unset_pd_info(handle, guid);
    return rc;
}

int NVMePCIDrive::update_bdf() { return update_nvme_pci_bdf(*this); }

NVMePCIDrive::~NVMePCIDrive() {
    // First: a configuration copy still out sends nothing to what takes the drive's place.
    new_life();
    // The reservation is given up while the drive is still bound; do_offline and the unbind below
    // take away the way to reach it.
    if (nvme_features & QORIN_NVME_CAP_RESV) {
        release_excl_write();
        do_resv_unregister();
    }
    do_offline();
    qorin_os_nvme_unbind(guid);
    // Repeated here because do_offline skips the hand-back for a drive that is already missing.
    qorin_os_nvme_unset_pd_info(handle, guid);
    destroy_smart_thread();
    spdlog::info("PD{} destroyed", pdid_str);
}

// Common end of a failed do_init: clears the module's record so no stale values are read from it,
// remembers the instance in prev_instance and marks the drive missing.
void NVMePCIDrive::init_failed() {
    std::memset(&nvme_dev, 0, sizeof(nvme_dev));
    prev_instance = instance;
    instance = -1;
    revalidate_state(true);
    // The failure LED is for drives in use that are not foreign; an unused drive that fails to
    // start lights nothing.
    if ((flags & qrapi::PDF_USED) && !(flags & qrapi::PDF_FOREIGN)) {
        spdlog::debug("PD{} is missing during init, set LED missing to 0x{:16x}", pdid_str, slot_bdf.value());
        if (led_mgr) led_mgr->set_led(get_info_for_led(), qrapi::LP_FAILURE);
    }
}

// Returns 0 or an error, and can run again after a failure. The drive's fields are filled in after
// the module's record has passed all checks, so a refused record does not change the path, size or
// queue figures.
int NVMePCIDrive::do_init() {
    std::memset(&nvme_dev, 0, sizeof(nvme_dev));
    if (guid.size() >= QORIN_GUID_LEN) {
        spdlog::error("PD{}: GUID of {} characters does not fit the kernel module's records", pdid_str, guid.size());
        init_failed();
        return -EINVAL;
    }
    // The GUID is the key of the query below. The length check and the cleared record leave a zero
    // byte after it.
    std::memcpy(nvme_dev.guid, guid.data(), guid.size());

    // timeout_ms is the value known before this call; a successful run replaces it with the
    // module's own figure for the next one.
    const uint32_t attempts = query_attempts(timeout_ms);
    int rc = 0;
    // Ends early on any nonzero ready value, and does not sleep after the last attempt. Running
    // out of attempts with ready still 0 is not an error here; the ready check further down
    // refuses it.
    for (uint32_t i = 0; i < attempts; ++i) {
        rc = qorin_os_query_pci_nvme(handle, &nvme_dev);
        if (rc == 0 && nvme_dev.ready != 0) break;
        if (i + 1 < attempts) qorin_sleep_for(std::chrono::seconds(1));
    }
    if (rc < 0) {
        spdlog::error("nvme {} failed to query info: {}", guid, rc);
        nvme_unbind();
        init_failed();
        return rc;
    }

    const qorin_pci_nvme_dev& d = nvme_dev;
    const std::string node = node_of(d.kname, sizeof(d.kname));
    // bind_to_module handed over pd_id, and the module must report the same number as its
    // instance, since later calls address the drive by instance.
    if (d.instance != pd_id) {
        spdlog::error("PD{} instance id {} does not match with pd_id", pdid_str, d.instance);
        nvme_unbind();
        init_failed();
        return -EINVAL;
    }
    // The first failed check supplies the message. The LBA shift is confirmed as 9 or 12 before
    // the capacity is shifted by it. Shifting the byte size back exposes overflow: a capacity of
    // 2^52 + 2^20 blocks at shift 12 wraps to 2^32 bytes, which passes the minimum but shifts back
    // to 2^20 and is refused.
    std::string why;
    if (d.ready != 1)
        why = fmt::format("nvme {} init failed", guid);
    else if (d.mdts_pages < MIN_MDTS_PAGES)
        why = fmt::format("nvme {} has too small MDTS: {} pages", guid, d.mdts_pages);
    else if (d.mpsmin != 0)
        why = fmt::format("nvme {} MPSMIN is not zero", guid);
    else if (d.qlen_shift < MIN_QLEN_SHIFT)
        why = fmt::format("nvme {} has too small queue len: {}", guid, d.qlen_shift);
    else if (d.io_queue_nr < MIN_IO_QUEUES)
        why = fmt::format("nvme {} supports too few I/O queues: {}", guid, d.io_queue_nr);
    else if (d.lba_shift != 9 && d.lba_shift != 12)
        why = fmt::format("nvme {} LBA shift not supported: {}", guid, d.lba_shift);
    else if (d.bar0_size < MIN_BAR0_SIZE)
        why = fmt::format("nvme {} BAR0 too small: {}", guid, d.bar0_size);
    else if ((d.capacity << d.lba_shift) < MIN_DRIVE_BYTES || (d.capacity << d.lba_shift) >> d.lba_shift != d.capacity)
        why = fmt::format("PD{} size too small: {}", pdid_str, d.capacity << d.lba_shift);
    else if (node.empty())
        why = fmt::format("nvme {} has no usable device name: {}", guid,
                          printable(d.kname, strnlen(d.kname, sizeof(d.kname))));
    if (!why.empty()) {
        spdlog::error("{}", why);
        init_failed();
        return -EINVAL;
    }

    dev_path = node;
    instance = d.instance;
    model = printable(d.model, sizeof(d.model));
    const std::string raw_serial(d.serial, sizeof(d.serial));
    // The explicit length of 5 makes the zero byte part of the set, so padding of blanks or zeros
    // is cut from the end. A serial of nothing but padding becomes empty.
    const size_t end = raw_serial.find_last_not_of(std::string(" \t\r\n\0", 5));
    serial = end == std::string::npos ? std::string() : printable(raw_serial.data(), end + 1);
    // The module's capacity counts logical blocks; nr_sects counts 512-byte sectors.
    uint64_t sects = d.capacity << (d.lba_shift - 9);
    // A restriction of 0 means none, and one larger than the drive has no effect.
    if (restricted_nr_sects != 0 && restricted_nr_sects < sects) sects = restricted_nr_sects;
    // Rounds down to whole 4096-byte units of 8 sectors: 1003 becomes 1000.
    nr_sects = sects & ~uint64_t{7};
    nrq = d.io_queue_nr;
    // Still a shift, not a count: 10 stands for 1024 entries.
    qlen = std::min<uint32_t>(d.qlen_shift, MAX_QLEN_SHIFT);
    lba_shift = d.lba_shift;
    timeout_ms = d.retry_ms;
    active_nsid = static_cast<int32_t>(d.nsid);
    dbl_base = d.bar0_phys + 4096;
    dbl_stride = static_cast<uint8_t>(d.dbl_stride & 0xFF);

    // Has the same effect as the drive's own flag in choose_dblfwd. The forwarding flag is read by
    // setup_dblfwd at the next reset, the memory flag at the next bind.
    if (d.forced_dbl_fwd != 0) {
        transient_flags |= qrapi::PDTF_DBL_FWD | qrapi::PDTF_USE_KMEM;
        state_dirty = true;
        spdlog::info("PD{}: Forced doorbell forwarding by driver", pdid_str);
    }
    if (dg_id >= 0) spdlog::debug("PD{}/inst{} qp reset needed", pdid_str, instance);

    // The limits, the deallocation check and the LBA status query below all depend on these
    // features, so they are read first.
    if (rc = get_nvme_features(); rc < 0) {
        spdlog::error("PD{}: Failed to get features of nvme: {}", pdid_str, rc);
        init_failed();
        return rc;
    }
    setup_non_mdts(nvme_features, mdts, lba_shift, &nvme_dev, write_zeroes_max_bytes, dsm_max_ranges, dsm_max_bytes);
    if (rc = check_dsm_property(dsm_max_bytes, (nvme_features & QORIN_NVME_CAP_DEALLOC_ZEROES) != 0); rc < 0) {
        init_failed();
        return rc;
    }
    // Failing to read the tracked ranges fails the whole initialisation. On success the result
    // replaces lba_alert_ranges instead of adding to it.
    if (setting("auto_fix_lba_alert") && (nvme_features & QORIN_NVME_CAP_GET_LBA_STATUS)) {
        interval_set<unsigned long> tracked;
        if (rc = qorin_os_nvme_get_tracked_lba_status(dev_path, get_active_nsid(), tracked); rc != 0) {
            spdlog::warn("Failed to get tracked LBA ststus of nvme {}: {}", guid, rc);
            init_failed();
            return rc;
        }
        lba_alert_ranges = convert_to_4k_lba_range(tracked);
    }
    if (support_resv()) {
        if (rc = do_resv_register(); rc < 0) {
            spdlog::error("Failed to register reservation: nvme {}: {}", guid, rc);
            init_failed();
            return rc;
        }
    }
    smart_events[SMART_EVENT_TEMP_WARNING] = ControlTemperature{static_cast<uint64_t>(wctemp), false};
    smart_events[SMART_EVENT_TEMP_CRITICAL] = ControlTemperature{static_cast<uint64_t>(cctemp), false};
    state_dirty = true;
    // Resumed last, once nothing can fail any more; the error returns above do not resume it.
    resume_smart_thread();
    return 0;
}

// The event is logged whether or not record is set; record decides just whether the ranges join
// the tracked set. An empty report counts as success and leaves both untouched.
int NVMePCIDrive::handle_lba_alert(bool record) {
    interval_set<unsigned long> reported;
    if (int rc = qorin_os_nvme_get_lba_status(dev_path, get_active_nsid(), reported); rc != 0) {
        spdlog::error("PD{}: Failed to get LBA status after LBA alert", pdid_str);
        return rc;
    }
    if (reported.empty()) {
        spdlog::error("PD{}: No potentially unrecoverable LBA ranges after LBA alert", pdid_str);
        return 0;
    }
    const interval_set<unsigned long> units = convert_to_4k_lba_range(reported);
    log_event(LBA_STATUS_ALERT_EVENT, {{"pd_id", pdid_str}, {"lba_ranges", lba_ranges_text(units)}});
    // Each unit counts once, whether or not the set already held it.
    if (record) lba_alert_ranges.union_of(units);
    return 0;
}

// With 4096-byte blocks the ranges are already in the wanted unit and come back unchanged. Any
// shift other than 9 or 12 is logged and gives an empty set.
interval_set<unsigned long> NVMePCIDrive::convert_to_4k_lba_range(interval_set<unsigned long> ranges) const {
    if (ranges.empty() || lba_shift == 12) return ranges;
    interval_set<unsigned long> units;
    if (lba_shift != 9) {
        spdlog::error("PD{}: Does not support {} bytes formated LBA range", pdid_str, 1ull << lba_shift);
        return units;
    }
    for (const auto& [start, len] : ranges) {
        // Rounds outward, so a unit touched in part counts whole: start 6 with length 4 covers
        // sectors 6 to 9, giving first unit 0 and a count of 2.
        const unsigned long first = start >> 3;
        units.union_insert(first, ((start + len - 1) >> 3) - first + 1);
    }
    return units;
}

int NVMePCIDrive::check_nvme_cap(const std::string& path, const qorin_nvme_cap_info& cap, std::string& reason) {
    (void)path;
    // Limits that could not be read do not rule the drive out here; do_init checks the module's
    // own figures later.
    if (cap.max_queue_entries == QORIN_NVME_CAP_UNREAD) return 0;
    // The value is a power of two in pages, so 1 to 4 mean 2 to 16 pages and 5 meets the 32-page
    // minimum of do_init. Zero passes, as in NVMe it means no limit. In the block size message,
    // the test for values under 32 keeps the shift defined.
    if (cap.mdts >= 1 && cap.mdts <= 4)
        reason = "MDTS is too small: " + std::to_string(1u << cap.mdts) + " pages";
    else if (cap.mpsmin != 0)
        reason = "MPSMIN is not supported: " + std::to_string(cap.mpsmin);
    else if (cap.max_queue_entries < 256)
        reason = "queue len is too small: " + std::to_string(cap.max_queue_entries);
    else if (cap.lbads != 9 && cap.lbads != 12)
        reason = "LBA size is not supported: " +
                 (cap.lbads < 32 ? std::to_string(1ull << cap.lbads) : "2^" + std::to_string(cap.lbads));
    else
        return 0;
    return -EINVAL;
}

// Does nothing without the forwarding flag. With it, the drive must belong to a group numbered 0
// to 7, so the group has to be assigned before a reset.
int NVMePCIDrive::setup_dblfwd() {
    if (instance < 0) BUGCHECK();
    if (!(transient_flags & qrapi::PDTF_DBL_FWD)) return 0;
    if (dg_id < 0 || dg_id > 7) BUGCHECK();
    qorin_dbl_fwd_param param{reset_ctlr_id, nvme_dev.instance, nvme_dev.io_queue_nr, dg_id};
    if (int rc = qorin_os_setup_dbl_fwd(handle, &param); rc != 0) {
        spdlog::error("PD{}: Failed to setup door bell forward: {}", pdid_str, rc);
        return rc;
    }
    return 0;
}

int NVMePCIDrive::clear_dblfwd() {
    if (!(transient_flags & qrapi::PDTF_DBL_FWD)) return 0;
    int rc = qorin_os_clear_dbl_fwd(handle, instance);
    if (rc == -ENODEV) {
        // The kernel module no longer has the instance: the drive left, its forwarding with it.
        spdlog::warn("PD{}: no door bell forward to clear: the drive has left ({})", pdid_str, rc);
        return rc;
    }
    // -ENOENT counts as cleared: there was no forwarding to remove, as before the first setup.
    if (rc != 0 && rc != -ENOENT) {
        spdlog::error("Failed to clear door bell forward for PD{}: {}", pdid_str, rc);
        return rc;
    }
    return 0;
}

// Forwarding is removed before the controller reset and built again after it. An error at any step
// returns with the SMART thread still paused, and a later successful reset or do_init resumes it.
int NVMePCIDrive::do_reset() {
    if (instance < 0) BUGCHECK();
    pause_smart_thread();
    if (int rc = clear_dblfwd(); rc != 0) return rc;
    if (int rc = qorin_os_reset_pci_nvme(handle, reset_ctlr_id, instance); rc < 0) {
        spdlog::error("PD{}: Failed to reset", pdid_str);
        return rc;
    }
    if (int rc = setup_dblfwd(); rc != 0) return rc;
    resume_smart_thread();
    return 0;
}

void NVMePCIDrive::do_offline() {
    // A missing drive has nothing left to pause or hand back, but its LED entry is removed in
    // either case.
    if (state != qrapi::PDS_MISSING) {
        pause_smart_thread();
        // The result is ignored on purpose of going offline: the drive is withdrawn even if its
        // forwarding could not be cleared.
        clear_dblfwd();
        withdraw();
    }
    if (led_mgr) led_mgr->delete_led(get_info_for_led());
}

// The hand-back: the module disables the drive (its I/O queues go) until a reset creates them again.
void NVMePCIDrive::withdraw() { qorin_os_nvme_unset_pd_info(handle, guid); }

// Acts through the doorbell forwarding calls of the module and addresses the drive by instance;
// debug_io_pause_off lifts the pause for the same instance.
int NVMePCIDrive::debug_io_pause_on(uint8_t op, uint64_t slba, uint64_t nlb) {
    qorin_dbl_fwd_pause_param param{};
    param.instance = instance;
    param.op = op;
    param.offset = slba;
    param.length = nlb;
    const int rc = qorin_os_pause_dbl_fwd(handle, &param);
    if (rc != 0) spdlog::error("PD{}: Failed to pause I/O: {}", pdid_str, rc);
    return rc;
}

int NVMePCIDrive::debug_io_pause_off() {
    const int rc = qorin_os_resume_dbl_fwd(handle, instance);
    if (rc != 0) spdlog::error("PD{}: Failed to resume I/O: {}", pdid_str, rc);
    return rc;
}

int NVMePCIDrive::get_numa_node() { return nvme_subsys_numa_node(*this, true); }

int NVMePCIDrive::dealloc(uint64_t offset, uint64_t length) { return dealloc_pci_nvme(*this, nvme_features, offset, length); }

int NVMePCIDrive::do_set_vwc(bool on) { return do_set_vwc_nvme(*this, on); }

int NVMePCIDrive::do_internal_io(qorin_internal_req& req) { return internal_io_runner()(req); }

// Write-zeroes support is read when the runner is made, so one obtained before do_init has
// refreshed the features keeps the earlier answer.
QorinPhysicalDrive::InternalIoRunner NVMePCIDrive::internal_io_runner() {
    return pci_nvme_internal_io_runner((nvme_features & QORIN_NVME_CAP_WRITE_ZEROES) != 0);
}

int NVMePCIDrive::do_resv_check(resv_check_t kind, uint64_t& key) { return resv_passthru_check(*this, kind, key); }
int NVMePCIDrive::do_resv_acquire(uint64_t preempt_key) { return resv_passthru_acquire(*this, preempt_key); }
int NVMePCIDrive::do_resv_release() { return resv_passthru_release(*this); }
// NVMe lets a host acquire a reservation just after it has registered its key, which is why
// do_init registers and the destructor unregisters last.
int NVMePCIDrive::do_resv_register() { return resv_passthru_register(*this); }
void NVMePCIDrive::do_resv_unregister() { resv_passthru_unregister(*this); }
