// The management daemon's model of one physical drive (PD). Every drive kind (PCIe NVMe, MD-backed
// NVMe, NVMe over Fabrics, SCSI, generic block device, fake) derives from this abstract class.
//
// The object mirrors the drive's record of the configuration (its persisted members), carries its
// run-time attributes, two flag words and the state derived from the persisted flags. Every change of
// a state flag runs one chain: re-derive the state, record the state event, light the slot LED,
// announce a PD change and save the record.
//
// No lock of its own: every operation runs under the service's state lock.
#pragma once

#include "server/config/config_views.h"
#include "server/config/control_temperature.h"
#include "server/led/led_pattern.h"

#include "server/config/meta_config_drive.h"

#include "common/base/interval_set.h"
#include "common/kmod/qorin_drive_records.h"
#include "common/nvme/nvme_admin.h"
#include "common/pci/pci_access.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

class ForeignConfig;
class QorinConfig;
class QorinEventDB;
class QorinHandle;
class QorinLedManager;
class ResourceUpdateNotifier;
struct NVMeRoot;

// The state flags: a change of one of them re-derives the state.
inline constexpr uint32_t PDF_STATE_MASK = qrapi::PDF_USED | qrapi::PDF_ERROR | qrapi::PDF_DISABLED |
                                           qrapi::PDF_DEGRADED | qrapi::PDF_FOREIGN;

class QorinPhysicalDrive {
public:
    // The occasion of an initialisation; the values are fixed by the callers.
    enum PDCreateMode : int32_t {
        PDCM_LOAD = 1,             // start-up from the configuration, re-initialisation after hot plug
        PDCM_NEW = 2,              // drive creation request, MD drive import
        PDCM_REPLACE = 3,          // drive replacement
        PDCM_NEW_REWRITE = 4,      // creation with a metadata header rewrite
        PDCM_REPLACE_REWRITE = 5,  // replacement with a metadata header rewrite
    };
    enum PDRemoveMode : int32_t {
        PDRM_REMOVED = 1,  // the drive is gone
        PDRM_FAILED = 2,   // the drive failed
    };
    // Any value other than the two degrading ones is a plain failure.
    enum PDFailMode : int32_t {
        PDFM_FAILED = 1,
        PDFM_DEGRADE_IF_ONLINE = 2,  // a member that is ONLINE must also be rebuilt
        PDFM_DEGRADE = 3,            // the drive must be rebuilt whatever its state
    };
    // The question a reservation check answers.
    enum resv_check_t : int32_t {
        RCT_MY_KEY = 1,  // is this host registered with a different key?
        RCT_HOLDER = 2,  // does another host hold the reservation?
    };

    // The attributes of a candidate device, as drive creation, replacement checks and the hotspare
    // selection read them.
    struct PDAttrs {
        std::string path;
        std::string guid;
        qrapi::PhysicalDriveType type = qrapi::PDT_UNKNOWN;
        uint64_t nr_sects = 0;  // usable 512-byte sectors, after the metadata reserve
        uint32_t lba_shift = 9;
        bool vwc_always_on = false;
        bool discard_zero = false;
        bool write_uncor = false;
        uint32_t timeout_ms = 20000;
    };

    struct SmartExtra {
        bool valid = false;
        int16_t temperature = 0;  // composite temperature, degrees Celsius
    };

    // Builds a kind's object from its record; nothing is read from the device yet.
    using KindFactory = std::function<std::shared_ptr<QorinPhysicalDrive>(std::shared_ptr<QorinHandle>,
                                                                          const qrapi::PhysicalDriveConfig&)>;

    // Used by the kinds' constructors only (through create).
    QorinPhysicalDrive(std::shared_ptr<QorinHandle> handle, const qrapi::PhysicalDriveConfig& cfg);
    QorinPhysicalDrive(const QorinPhysicalDrive&) = delete;
    QorinPhysicalDrive& operator=(const QorinPhysicalDrive&) = delete;

    // The operations of the kinds, in their fixed order.
    virtual int get_numa_node() = 0;
    virtual uint32_t get_active_nsid() const { return 1; }
    // Derives the state from the persisted flags when `state_dirty` (or MISSING when `missing`),
    // and runs the chain of a change.
    virtual void revalidate_state(bool missing);
    virtual bool is_hdd() const = 0;
    virtual bool is_fake() const { return false; }
    virtual bool support_resv() { return false; }
    // A MISSING drive is initialised again; any other only logs.
    virtual void hot_plugged();
    // The device goes (PDRM_REMOVED: MISSING) or failed (PDRM_FAILED: PDF_ERROR and a rebuild).
    virtual void hot_removed(PDRemoveMode mode);
    // Reads the drive's potentially unrecoverable ranges after an LBA status alert, reports them and,
    // when `record`, adds them to the drive's LBA-alert set. -95 for a kind without LBA status.
    virtual int handle_lba_alert(bool record);
    virtual int dealloc(uint64_t offset, uint64_t length) = 0;
    virtual int do_set_vwc(bool on);
    // 1 when another host was found to have preempted this host's reservation (the drive is then
    // FOREIGN), else 0.
    virtual int check_resv_status();
    virtual int get_wctemp() const { return 0; }
    virtual int get_cctemp() const { return 0; }
    virtual int check_smart_status() { return 0; }
    // Holds (and releases) the drive's forwarded I/O that matches op, slba and nlb, a debugging aid:
    // 0, or a negative errno; -95 for the kinds without it.
    virtual int debug_io_pause_on(uint8_t op, uint64_t slba, uint64_t nlb) = 0;
    virtual int debug_io_pause_off() = 0;
    virtual void unset_foreign();
    virtual int nvme_bind() const { return 0; }
    virtual int update_bdf() { return 0; }
    // Releases the members only; the kinds clean up their devices first.
    virtual ~QorinPhysicalDrive();
    virtual int do_init() { return 0; }
    // The step after init_drive: the metadata check, or the header rewrite when `rewrite`.
    virtual int post_init(bool check, bool rewrite);
    virtual int do_reset() { return 0; }
    virtual void do_offline() {}
    // Withdraws the drive from the kernel module, which then runs nothing the drive fetched: its I/O
    // queues go until a reset creates them again. Kinds without such a withdrawal do nothing.
    virtual void withdraw() {}
    virtual int do_internal_io(qorin_internal_req& req) = 0;
    // The kind's transport for internal requests, with what it needs of the drive taken now and
    // bound to the drive's present life: it reads and changes nothing of the drive, so a request may
    // go on after the state lock is released (a configuration copy that a hung drive keeps), and
    // once that life is over it sends nothing (-19). The base's runs do_internal_io on this object,
    // which must outlive the request: only for kinds that answer at once.
    using InternalIoRunner = std::function<int(qorin_internal_req& req)>;
    virtual InternalIoRunner internal_io_runner();
    // What a transport error means for this kind, judged under the state lock; the base keeps it.
    virtual int internal_io_verdict(int rc) { return rc; }
    // The reservation commands of a kind that supports reservations; the base ends the process, as
    // `support_resv` keeps every other kind away from them.
    virtual int do_resv_check(resv_check_t kind, uint64_t& key);
    virtual int do_resv_acquire(uint64_t preempt_key);
    virtual int do_resv_release();
    virtual int do_resv_register();
    virtual void do_resv_unregister();

    // Reservations. Holds Write Exclusive, preempting another holder; a failure removes the drive.
    int acquire_excl_write();
    void release_excl_write();

    // Unlocks a locked self-encrypting drive with its key or the operator's unlock script.
    int sed_unlock();

    // Volatile write cache. set_vwc: 0, -95 (on asked of a drive without a settable cache) or the
    // error of turning it off; failing to turn it on only warns.
    int set_vwc(bool on);
    // Reads the cache state and tries to turn an enabled cache off; `always_on` when it cannot be.
    // 0 or the error of reading the state.
    static int check_nvme_vwc(const std::string& path, qrapi::EnableStatus& vwc, bool& always_on);
    static int check_scsi_vwc(const std::string& path, qrapi::EnableStatus& vwc, bool& always_on);
    // The write-cache flags at initialisation. `has_cache`: the drive has a volatile write cache;
    // `scsi`: checked through the SCSI cache type. 0 or the error of the check.
    int init_vwc_flags(bool has_cache, bool scsi);

    // Flags and state. Persisted flags change by set-and-persist: the bit changes only when it
    // differs, `state_dirty` is set, a state flag re-derives the state, and the record is saved.
    void set_flag(uint32_t bits);
    // 0; -22 when the flags forbid the marker; -95 for a marker it does not know. Flags stay
    // unchanged on a refusal.
    int mark(qrapi::PhysicalDriveMarker marker, bool unsafe, bool clear_journal_wipe);
    void mark_degrade();
    // The unsafe forcing back into service: no rebuild, the action is recorded.
    void unmark_degrade(qrapi::PhysicalDriveMarker marker, bool clear_journal_wipe);
    void set_failed(PDFailMode mode);
    // A member failed (the engine's FAILED word, a write it failed): out of service until an
    // operator acts, stored so (PDF_ERROR), while its group judges by `loss_reported` whether it
    // missed writes and must be rebuilt.
    void fail_member();
    // A write of the daemon's own I/O failed on the medium: a member is failed as above; any other
    // drive is marked bad, as an operator would.
    void write_failed();
    void set_missing();
    // The journal ranges on the drive must be wiped before use (only when it has a journal).
    void set_need_wipe_journal();
    // Whether the GPU engine reported this drive failed or missing; once until the commit clears
    // the latch. A member is taken out of service (failed, or missing), and `loss_reported` left for
    // its group, which judges whether it missed writes.
    bool check_realtime_state();
    // The engine acknowledges no write that left a reported member out until the daemon confirms
    // the report; called once the configuration file holds the drive's new state and no group's
    // loss of the drive waits for a configuration copy to hold it (QorinConfig::unrecorded_losses).
    void confirm_failure_report();
    // Leaves the report unconfirmed for good: its member's records stay as they were, so no write
    // may record its failure and confirm it.
    void drop_failure_report() { fail_report_inst = -1; }
    // When the engine's report still to be confirmed was taken up; none without one.
    std::optional<std::chrono::steady_clock::time_point> held_writes_since() const;

    // LED.
    pd_info_for_led get_info_for_led() const;
    void led_state_changed();
    void set_locating();
    void unset_locating();

    // Creation and identity.
    // The kinds by drive type; each kind adds its row when it exists. A type without a row builds
    // nothing.
    static std::map<qrapi::PhysicalDriveType, KindFactory>& kinds();
    // Builds the drive of the record's kind and, unless the device is missing, initialises it;
    // none for a type without a kind.
    // `startup`: the daemon's start, when a report the engine left in the drive's state word is
    // taken instead of cleared (see take_startup_report).
    static std::shared_ptr<QorinPhysicalDrive> create(std::shared_ptr<QorinHandle> handle,
                                                      const qrapi::PhysicalDriveConfig& cfg, PDCreateMode mode,
                                                      bool startup = false);
    void init_drive(PDCreateMode mode, bool startup = false);
    // At the start: the engine's report (3 or 6) that a member's state word still holds, kept for
    // its confirmation and left in `loss_reported` for its group, or 0. The caller fails the drive
    // on 3.
    int32_t take_startup_report();
    // Whether `name` (device path or GUID) may become a drive, and its attributes. 0 or a negative
    // errno with `err` set for the client. `root_guids` caches the root file system's GUIDs,
    // `seen_guids` collects the GUIDs of one request (local sets when null); `root` is a scan to
    // reuse (a fresh one when null).
    static int pre_create_check(const std::string& name, bool blkfwd_discard_zero, PDAttrs& attrs, std::string& err,
                                std::set<std::string>* root_guids, std::set<std::string>* seen_guids,
                                NVMeRoot* root);
    // The device path and type of a GUID: 0, -2 when no device has it, or the scan's error.
    static int guid_get_path_type(const std::string& guid, std::string& path, qrapi::PhysicalDriveType& type,
                                  NVMeRoot* root);
    static std::string gen_pdid_str(int pd_id, const std::string& guid);
    // The usable size of `sectors` after the restriction, in whole 4 KiB.
    uint64_t determine_nr_sects(uint64_t sectors) const;
    // The limits of the commands that the maximum data transfer size does not bound.
    static void setup_non_mdts(uint64_t caps, uint8_t mdts, uint32_t lba_shift, const qorin_pci_nvme_dev* dev,
                               uint64_t& wz, uint8_t& ranges, uint64_t& dsm);

    // Drive-group membership, rebuild and reset.
    void join_dg(int dg_id, bool rebuild, uint64_t journal_offset, int64_t transform_journal_rel);
    void leave_dg(int dg_id, bool wipe_alloc);
    // The drive's group started: a member that is not active must be rebuilt.
    void dg_started();
    void set_copyback_dst(int dg_id);
    void unset_copyback_dst();
    void update_rebuild_pos(uint64_t pos);
    void finish_rebuild();
    // 0, or the error of the journal wipe or of the kind's reset (the drive is then removed).
    int reset(int ctlr_id, bool vwc_on);
    // A command event of the GPU engine for this drive.
    void handle_event(const qrapi::GdevPDEvent& event);

    // Internal I/O: the daemon's own reads and writes on the drive, checked against its state and
    // its metadata area; errors turn into state changes (foreign, failed, offline, removed). 0 or a
    // negative errno, never a byte count.
    int internal_io(qorin_internal_req* req);
    // internal_io's two halves around the transport: 1 when the request is to be run, else what
    // internal_io returns without running it; and the state change a request's error brings.
    int internal_io_check(const qorin_internal_req& req) const;
    int internal_io_react(int32_t type, int rc);
    int internal_read(void* buf, uint64_t offset, uint64_t length);
    int internal_write(const void* buf, uint64_t offset, uint64_t length);
    int internal_write_zero(uint64_t offset, uint64_t length);
    int internal_write_uncor(uint64_t offset, uint64_t length);
    int internal_flush();
    // A read whose offset need not be 4 KiB aligned: the data starts at the logical block that
    // holds `offset`.
    int internal_compat_read(void* buf, uint64_t offset, uint64_t length);
    // The two transports the kinds' do_internal_io use: the kernel module's request (the drive's
    // instance is filled in; write zeroes goes as its own request when the controller has the
    // command) and file I/O on the device node, bounded to 30 s.
    int do_pci_nvme_internal_io(qorin_internal_req& req, bool write_zeroes_supported);
    int do_bdev_internal_io(qorin_internal_req* req);
    InternalIoRunner pci_nvme_internal_io_runner(bool write_zeroes_supported) const;
    InternalIoRunner bdev_internal_io_runner() const;

    // Metadata headers and payloads in the metadata area (S = nr_sects x 512). Headers are the
    // metadata header and the configuration header (index 0) and the allocation headers (index 0
    // or 1); any other index is a BUGCHECK.
    template <typename H>
    static uint64_t get_hdr_offset(int index);
    // 0, the read's error, or -74 when the header checksum fails (the header is still filled).
    template <typename H>
    int internal_read_meta_hdr(H& hdr, int index);
    template <typename H>
    int internal_write_meta_hdr(const H& hdr, int index);
    // The header rewrite of a flagged drive, the header, then its payload (hdr.payload_size bytes).
    template <typename H>
    int internal_write_meta(const H& hdr, const void* payload, int index);
    // The payload `hdr` names, checked by its CRC, into `out`; -74 for a mismatch or for header
    // fields that cannot name a payload of this kind. `out` is empty on every error.
    template <typename H>
    int internal_read_meta(const H& hdr, std::string& out);
    // Rewrites the metadata header when `force` or flagged; a failure takes the drive MISSING.
    int rewrite_meta_hdr(bool force);
    // The metadata header as this system writes it, and what its rewrite's result does to the drive.
    qorin_meta_hdr_v2 fresh_meta_hdr() const;
    void meta_hdr_rewritten(int rc);
    // Zeroes one kind of header; failures are only logged.
    void wipe_meta_hdr(qrapi::QorinMetaType type);
    // Zeroes the metadata and configuration headers.
    int wipe_meta();
    // Deallocates (or zeroes where the kind cannot) each range, in 4 KiB units.
    int wipe_ranges(const interval_set<unsigned long>& ranges);
    // The headers and configuration copy, in 4 KiB units.
    interval_set<unsigned long> get_meta_config_range() const;
    int wipe_journal();
    // -1 when a drive that reported reading zeroes after deallocation no longer does.
    int check_dsm_property(uint64_t max_discard_bytes, bool reads_zero);
    // Compares the drive's metadata with the running configuration: keep, schedule a rewrite,
    // take the drive offline or make it foreign.
    void check_metadata(bool accept_invalid_hdr);
    // The configuration copy of a FOREIGN drive; empty otherwise or when it cannot be read.
    std::shared_ptr<ForeignConfig> read_foreign_config();

    // LBA alerts, in 4 KiB units. The lowest range as start and count minus one: 0, or -2 when the
    // set is empty.
    int get_first_lba_alert_range(uint64_t& start, uint32_t& nlb) const;
    // Removes a repaired range; one not wholly inside a single range of the set is logged and ignored.
    void erase_lba_alert_range(uint64_t start, uint32_t nlb);
    // Alert ranges inside a journal leave the set; the journal is then wiped whole.
    void check_journal_lba_alert(const interval_set<unsigned long>& journal_ranges);
    // "[start~end(length),...]" of a set, as the LBA-alert event shows it.
    static std::string lba_ranges_text(const interval_set<unsigned long>& ranges);
    void import_foreign_conf(const qrapi::PhysicalDriveConfig& record);
    void make_foreign();
    // The state make_foreign leaves the drive in: FOREIGN, or MISSING while it is gone.
    qrapi::PhysicalDriveState foreign_state() const;
    // unset_foreign in the MD-backed kind's order: the reservation first, the flag only once it is
    // held. 0 or the error of acquiring.
    int unset_foreign_acquire_first();

    // Command events reported by the GPU engine.
    void log_cmd_error_event(const qrapi::GdevPDEvent& event);
    void log_cmd_unexpected_event(const qrapi::GdevPDEvent& event);

    // What the configuration store copies into the drive's record.
    PDConfView conf_view() const;
    // The drive's attributes as a replacement check reads those of a candidate device.
    PDAttrs attrs() const;

    // The drive's lives: raised at every start, at every loss or offline (the state leaves the
    // existing ones), when the drive goes to another system or comes back from one (FOREIGN), and
    // when the object goes, so that work prepared for one life (a configuration copy still being
    // written) can tell without the drive that its life is over. Shared with that work; the drive
    // itself changes it under the state lock only.
    std::shared_ptr<std::atomic<uint64_t>> life = std::make_shared<std::atomic<uint64_t>>(1);
    uint64_t current_life() const { return life->load(std::memory_order_acquire); }
    void new_life() { life->fetch_add(1, std::memory_order_acq_rel); }
    // Ends the life at a change of state that takes the drive out of existence or moves it to
    // another system's hands or back (into or out of FOREIGN).
    void end_life_on(qrapi::PhysicalDriveState old_state, qrapi::PhysicalDriveState new_state);

    std::shared_ptr<QorinHandle> handle;
    std::shared_ptr<QorinLedManager> led_mgr;
    std::shared_ptr<QorinConfig> config;
    qrapi::PhysicalDriveType pd_type = qrapi::PDT_UNKNOWN;
    std::string guid;
    std::string dev_path;
    std::string pdid_str;
    int32_t slot_id = -1;
    int32_t dg_id = -1;
    int32_t pd_id = -1;
    int32_t instance = -1;
    int32_t prev_instance = -1;
    int32_t reset_ctlr_id = -1;
    pci_bdf_t bdf = pci_bdf_t::from_value(~0ull);
    pci_bdf_t slot_bdf = pci_bdf_t::from_value(~0ull);
    bool led_supported = false;
    std::string model;
    std::string serial = "N/A";
    uint64_t nr_sects = 0;
    uint32_t nrq = 0;
    uint32_t qlen = 0;  // log2 of the queue depth
    uint32_t lba_shift = 0;
    qrapi::PhysicalDriveState state = qrapi::PDS_UNKNOWN;
    uint64_t rebuild_pos = 0;  // all ones: finished
    std::string sed_key;
    uint32_t timeout_ms = 0;
    uint64_t dbl_base = 0;
    uint8_t dbl_stride = 4;
    uint64_t uuid = 0;
    uint64_t write_zeroes_max_bytes = 0;
    uint64_t dsm_max_bytes = 0;
    uint8_t dsm_max_ranges = 1;
    qrapi::EnableStatus vwc = qrapi::ES_UNKNOWN;
    qorin_nvme_smart_log smart_log{};
    SmartExtra smart_extra;
    uint32_t flags = 0;                 // persisted qrapi::PhysicalDriveFlag bits
    uint32_t transient_flags = 0;       // qrapi::PhysicalDriveTransientFlag bits
    uint32_t transient_clear_mask = 0;  // transient bits whose work is done
    bool state_dirty = false;
    // Set while init_drive derives the first state: post_init checks the metadata then, with the
    // creation mode's own acceptance of a blank header.
    bool initial_state_pending = false;
    bool gpu_state_reported = false;
    // The engine's word for the drive (qrapi::PDS_FAILED or qrapi::PDS_MISSING) while its group has
    // not yet judged whether the drive missed writes; 0 none.
    int32_t loss_reported = 0;
    // The report to confirm once durable: the instance it came for (-1 none), its number and when
    // it was taken up.
    int fail_report_inst = -1;
    int32_t fail_report_seq = 0;
    std::chrono::steady_clock::time_point fail_report_taken;
    bool lba_alert_pending = false;
    bool wipe_whole_journal = false;
    interval_set<unsigned long> lba_alert_ranges;
    std::map<uint64_t, ControlTemperature> smart_events;
    uint64_t restricted_nr_sects = 0;
    uint64_t journal_offset = 0;
    uint64_t transform_journal_offset = 0;
    std::shared_ptr<QorinEventDB> event_db;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    uint64_t occurred_event = 0;
    uint32_t sed_state = 1;  // 0 unknown, 1 not self-encrypting, 2 unlocked, 3 locked

protected:
    // Sets (`on`) or clears `bits` by set-and-persist; nothing when all are already so.
    void change_flags(uint32_t bits, bool on);
    // The members the drive's record mirrors; no virtual call, so the constructor may persist.
    PDConfView record_view() const;
    // Saves the persisted members into the drive's record.
    void persist();
    // Records `code` in the event log, when there is one.
    void log_event(uint64_t code, const std::map<std::string, std::string>& keys);
};

// The drive as the configuration writer puts a configuration copy on it (found by QorinConfig::write).
MetaConfigDrive meta_config_drive(const std::shared_ptr<QorinPhysicalDrive>& drive);
