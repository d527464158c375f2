// The stored configuration of the whole system: one object per process, loaded from
// /etc/qorin.conf at start-up (verified, or created with a new system uuid), written back to the
// file and, as a copy, to the metadata area of the drives. Used under the service mutex only; it
// has no lock of its own.
#pragma once

#include "server/config/config_views.h"
#include "server/config/member_losses.h"
#include "server/config/meta_config_drive.h"
#include "server/config/metadata_headers.h"

#include "qorinapi_private.pb.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr const char* QORIN_CONFIG_PATH = "/etc/qorin.conf";

// Names a deliberate wipe: only code that spells it out can empty a group's virtual-drive records.
struct DebugProtector {
    explicit DebugProtector() = default;
};

class QorinConfig {
public:
    // The layout this program writes and the highest it accepts.
    static constexpr uint32_t config_version = 9;

    // Empty until the first successful get_instance; emptied by the shutdown clean-up.
    static std::shared_ptr<QorinConfig> instance;
    // The configuration, loaded or created on the first call under g_singleton_lock; empty when
    // none could be loaded (the reason is logged, the file is left as it was).
    static std::shared_ptr<QorinConfig> get_instance();

    // The stored message. Changes through mutable_stored() set `changed` themselves.
    const qrapi::QorinConfig& stored() const { return conf; }
    qrapi::QorinConfig* mutable_stored() {
        ++generation;
        return &conf;
    }

    // Something differs from what was last written. Atomic because the commit's parallel drive and
    // group jobs each save their own record, under their own locks.
    std::atomic<bool> changed{false};
    // Nothing changed, but drives flagged PDTF_REWRITE_HDR need their header and copy again.
    bool meta_rewrite_needed = false;

    // Called once a write with drives leaves the file holding every change: never after a failure of
    // the file, or of a copy whose drive was taken out by it (its loss is yet to be written). What the
    // drives' copies hold of a member's loss is unrecorded_losses'. A drive that does not answer within
    // COPY_DURABLE_WAIT (a hung drive) is not waited for: its copy is left to finish on its own
    // thread, and its drive gets no other copy until it answers (so no older epoch lands after a newer
    // one). A drive whose copy was written late with an older epoch is written again by the next
    // write; one whose copy failed while it stays in service is written again by the next write that
    // carries a change, and meanwhile, while a member's loss waits for a copy to hold it (`urgent`),
    // by every write, else once COPY_RETRY_PAUSE has passed, a pause that doubles with each failure up
    // to COPY_RETRY_PAUSE_MAX. With nothing else to write, such a write sends only the copies behind
    // and leaves the file alone: it holds the epoch.
    using Durable = std::function<void()>;
    static constexpr std::chrono::milliseconds COPY_DURABLE_WAIT{1000};
    static constexpr std::chrono::milliseconds COPY_RETRY_PAUSE{1000};
    static constexpr std::chrono::milliseconds COPY_RETRY_PAUSE_MAX{64000};
    // At its end the object waits at most this long for copies still out; they end into nothing.
    static constexpr std::chrono::milliseconds COPY_END_WAIT{2000};

    QorinConfig() = default;
    QorinConfig(const QorinConfig&) = delete;
    QorinConfig& operator=(const QorinConfig&) = delete;
    ~QorinConfig();

    // Raises the epoch when changed or forced, writes the file and then, once the file holds it,
    // the copies to the eligible drives of `drives` (when given). With nothing changed, only the
    // copies that are behind the file and due are written (see Durable). Returns 0, -5 when the
    // message cannot be serialized, the file's error when the file could not be written (no copy is
    // written and the daemon is stopped), else the drive copies' result. A failure leaves the change
    // to be written again. Whether the write makes the configuration durable is told by `durable`
    // alone: a copy that failed while its drive stays in service is no failure of the result.
    // Copies that answered after an earlier write returned are settled first, on the drives of
    // `drives` as they are now.
    template <typename Drive>
    int write(const std::vector<std::shared_ptr<Drive>>* drives, bool force, const Durable& durable = {},
              bool urgent = false);
    int write(std::nullptr_t, bool force) { return write_drives(nullptr, force, {}, false); }

    // Writes one prepared copy in parallel to each eligible drive (`all`), or only to those flagged
    // for a header rewrite or behind the file: 0, the smallest error of the drives whose copy failed
    // and that were taken out of service by it, or -27 when the payload does not fit a drive's
    // metadata area. A drive whose copy failed while it stays in service is left out of a write
    // without a change until its pause is over at `now`, unless the write is `urgent`. Waits
    // at most COPY_DURABLE_WAIT: a copy still out then counts as written for the result, as does one
    // that failed on a drive that stays in service (it is written again); neither holds the epoch.
    template <typename Drive>
    int update_meta_config(const std::vector<std::shared_ptr<Drive>>& drives, const qorin_meta_config_hdr& hdr,
                           const std::string& payload);
    int update_meta_config(const std::vector<MetaConfigDrive>& drives, const qorin_meta_config_hdr& hdr,
                           const std::shared_ptr<const std::string>& payload, bool all,
                           std::chrono::steady_clock::time_point now, bool urgent = false);

    // The copy that a check of drive `guid` (in its life `life`) read: `copy`, of `epoch`. It holds
    // that epoch, unless the epoch is above the file's (a copy of another history of the file). May
    // be called from the parallel bring-ups of the drives.
    void copy_found(const std::string& guid, uint64_t life, uint64_t epoch, const qrapi::QorinConfig& copy);
    // At start, once the drives are checked: a member that the newest copy found holds in sync and
    // the file does not is lost since the file's epoch, unless the file says since when (a file of a
    // release that did not). True when that changed the configuration.
    bool note_losses_the_newest_copy_misses();

    // What the copies on a set of drives hold for certain, all a loss's record asks of them: whether
    // any of the drives keeps a copy, and the newest epoch one holds. A loss since an epoch is on a
    // copy once a drive holds a copy of that epoch or later, as every configuration since holds it.
    struct CopyCensus {
        bool kept = false;
        std::optional<uint64_t> newest;
        // Whether the loss since `since` is recorded: on a copy, or in the file alone when no drive
        // keeps a copy.
        bool records(uint64_t since) const { return !kept || (newest && *newest >= since); }
    };
    // The census of the drives of `drives` that keep a copy (the copy-keeping drives).
    CopyCensus copy_census(const std::vector<MetaConfigDrive>& drives) const;
    // The epoch of the copy that a drive keeping one (of that kind, flags and state) holds for certain
    // in its life `life`: written and answered, or read at start. None when it keeps no copy or holds
    // none for certain.
    std::optional<uint64_t> copy_held(const std::string& guid, qrapi::PhysicalDriveType pd_type, uint32_t flags,
                                      qrapi::PhysicalDriveState state, uint64_t life) const;

    // The one answer to whether a member's loss is recorded: the members of group `dg_uuid` lost
    // without a configuration copy that a start without the file would read holding it, so that such
    // a start could trust them. These are the members that the file last written holds in sync and
    // that are not in sync now (`in_sync_now`: the group's ONLINE members whose flags keep them in
    // sync), and the lost members that the file holds lost since an epoch that no copy on the drives
    // of `drives` that keep one holds (written and answered, or read at start, in the drive's present
    // life). With no such drive the file alone holds a loss. Depends on neither the members the group
    // has now nor what happened before a restart: a drive whose place another took stays a loss
    // until the copies of every member in sync hold it.
    template <typename Drive>
    std::vector<std::string> unrecorded_losses(uint64_t dg_uuid, const std::set<std::string>& in_sync_now,
                                               const std::vector<std::shared_ptr<Drive>>& drives) const;
    std::vector<std::string> unrecorded_losses(uint64_t dg_uuid, const std::set<std::string>& in_sync_now,
                                               const std::vector<MetaConfigDrive>& drives) const;
    // The same answer with its grounds: every lost member of the group, the epoch since which the
    // file holds it lost (none while only the file about to be written does), and whether its loss is
    // recorded, on a copy or (no drive keeping one) in the file alone. Each loss is answered from the
    // census alone.
    struct MemberLoss {
        std::string guid;
        std::optional<uint64_t> since;
        bool recorded = false;
        bool on_copy = false;
    };
    std::vector<MemberLoss> member_losses(uint64_t dg_uuid, const std::set<std::string>& in_sync_now,
                                          const CopyCensus& census) const;
    // Raised by every change of what a loss's record is drawn from here: the copies the drives hold,
    // the drives' records (a drive deleted and another made may reuse its memory, which the look
    // cannot tell), the in-sync members of the file last written, the groups' records and their losses. An answer
    // drawn at one generation holds while it stays, for the same drives and members.
    uint64_t loss_generation() const { return generation; }
    // Why the copy on `drive`, a drive that keeps one, holds nothing certain now: "its copy is still
    // being written", "its copy failed (-5)", "it came back and its copy is not written yet" or "its
    // copy is behind the file".
    std::string copy_in_doubt(const MetaConfigDrive& drive) const;
    // What the configuration writer needs of each drive.
    template <typename Drive>
    static std::vector<MetaConfigDrive> meta_config_views(const std::vector<std::shared_ptr<Drive>>& drives);
    // The drives whose copy of the file's epoch is not written, and why: "PD2 -12, PD3 still
    // being written"; empty when none failed or is out.
    std::string copies_missing() const;

    uint64_t increase_config_epoch();

    // The copies of earlier writes that have not answered yet (a hung drive's).
    size_t copies_still_out() const;

    // The failed writes of the configuration file on the calling thread so far, and the text of
    // the last one ("Failed to write config to file {path}: {reason}").
    static uint64_t file_write_failures();
    static std::string last_file_write_failure();

    bool need_transform() const { return conf.need_transform(); }
    void set_need_transform();
    void unset_need_transform();

    // The system uuid: (uuid_high, uuid_low), and its text (uuid_low's bytes first).
    std::pair<uint64_t, uint64_t> uuid() const { return {conf.uuid_high(), conf.uuid_low()}; }
    std::string uuid_str() const;

    // SED keys per drive GUID and locking range, held masked with the GUID. No key, plain or
    // masked, is ever logged.
    void set_sed_key(const std::string& guid, uint32_t range, const std::string& key);
    std::string get_sed_key(const std::string& guid, uint32_t range) const;  // plain; empty when none
    bool has_sed_key(const std::string& guid, uint32_t range) const;
    // The GUID must have an entry (BUGCHECK) and the range a key (logged, exit status 1).
    void remove_sed_key(const std::string& guid, uint32_t range);
    // The drive record's plain range-0 key; the record must exist (BUGCHECK).
    void set_sed_key(int pd_id, const std::string& key);

    // Records of the resources. Every operation marks the configuration changed unless told
    // otherwise; the next commit writes it. A record that must exist and does not is a BUGCHECK
    // under the operation's name. Ids are the first free ones of their range, and are reused.

    // Drive records. A new drive id is the first free one of 0..31; -28 when all are taken.
    int pd_get_free_id() const;
    // The first free id for a drive of a Linux MD group, from past the boot mirror's drives to 62.
    int get_free_md_pd_id() const;
    // A new record under the first free id (-28 and nothing changed when none), with the drive's
    // plain range-0 SED key when the SED store has one; returns the id.
    int create_pd_conf(const std::string& guid, qrapi::PhysicalDriveType type, uint32_t flags,
                       uint64_t restricted_nr_sects, uint32_t timeout_ms);
    // The same record under a given id and uuid, created or overwritten.
    void create_pd_conf(int id, uint64_t uuid, const std::string& guid, qrapi::PhysicalDriveType type,
                        uint32_t flags, uint64_t restricted_nr_sects, uint32_t timeout_ms);
    // A foreign-flagged record of a Linux MD group's drive under the first free MD drive id (-28
    // when none); returns the id.
    int create_md_pd_conf(const std::string& guid, qrapi::PhysicalDriveType type);
    // Sets the identity of the record under `id` (created when missing); its other fields stay.
    void create_md_pd_conf(int id, uint64_t uuid, const std::string& guid, qrapi::PhysicalDriveType type);
    // Copies the drive's persisted fields into its record, which must name the same drive.
    void update_pd_conf(const PDConfView& pd);
    // Keeps the drive's slot address (domain, and bus/device/function) in its record; marks the
    // configuration changed only when it differs.
    void backup_pd_slot_bdf(const PDConfView& pd);
    const qrapi::PhysicalDriveConfig& get_pd_conf(int id) const;
    // 0 with the record's GUID in `guid`, -2 when there is no record.
    int pd_get_guid_by_id(int id, std::string& guid) const;
    void remove_pd_conf(int id);
    // Puts a record taken earlier back as it was (created or overwritten under its id).
    void restore_pd_conf(const qrapi::PhysicalDriveConfig& record);

    // Drive-group records. A new group takes the first free id from 0 and the geometry of its
    // members (smallest usable size, allocation tables, journal); `members` are in member order.
    const qrapi::DriveGroupConfig& create_dg_conf(qrapi::DriveGroupMode mode, qrapi::DriveGroupInitType init_type,
                                                  uint32_t strip_shift, bool journal,
                                                  const std::vector<PDConfView>& members, int prefer_controller);
    void update_dg_conf(const DGConfView& group);
    // A copy of `record` under `id`, or under the first free id from 0 when `id` is negative.
    const qrapi::DriveGroupConfig& import_dg_conf(int id, const qrapi::DriveGroupConfig& record);
    void remove_dg_conf(int id);
    // A Linux MD group under the first free id past the boot mirror's; `size_kib` is the array's size.
    const qrapi::DriveGroupConfig& create_md_dg_conf(const std::string& md_uuid, const std::vector<PDConfView>& members,
                                                     qrapi::DriveGroupMode mode, uint64_t size_kib);
    // Refreshes the members of a Linux MD group; the one operation that leaves `changed` alone.
    void update_md_dg_conf(const MDDGConfView& group);

    // Virtual-drive records, inside their group's record (made when missing). A new one takes the
    // first free id of its group from 0 and `serial`, or a generated serial when none is given.
    const qrapi::VirtualDriveConfig& create_vd_conf(const DGConfView& group, uint64_t block_num,
                                                    const std::optional<std::string>& serial);
    void update_vd_conf(const VDConfView& vd);
    void remove_vd_conf(int dg_id, int vd_id);
    void force_clear_vd_conf(int dg_id, DebugProtector);

    // Targets, controllers and the single settings.
    const qrapi::NVMeoFTarget& create_remote_target(const qrapi::RemoteTargetConnectRequest& request);
    void remove_remote_target(int id);
    const qrapi::ExportedTargetConfig& create_exported_target(const qrapi::ExportedTargetInfo& info);
    void remove_exported_target(int id);
    void clear_exported_targets();
    void update_controller(const ControllerConfView& controller);
    void remove_controller(uint32_t id);
    // Rebuilt from the hotspare manager's sets: drive-group id (-1 global) -> GUIDs.
    void update_hotspares(const std::map<int, std::set<std::string>>& hotspares);
    void update_led_conf(const qrapi::LedConfig& led_conf);
    void update_cc_conf(const qrapi::CCConfig& cc_conf);
    // The MD manager's records replace the stored ones, `config_ver` included (it becomes 0).
    void update_mdconfig(const MDManagerConfView& md);

    // Older stored configurations, brought forward in memory before anything else uses them.

    // Runs the ordered steps from the stored layout to this program's. True when the message now
    // has the current layout's content; false when a step failed or the old tables break what the
    // old layouts guaranteed (the error names it): the message is then partly upgraded and must be
    // dropped. Leaves `config_ver` and the file alone.
    bool upgrade_config();
    // Marks the redundant drive groups for a resynchronisation when the stored product version is
    // older than 1.5.0 build 678. Always true; leaves `qorin_ver` alone.
    bool upgrade_qorin();
    // Reads a payload of the 1.2 releases (system uuid in fields 14 and 15) into the message; its
    // tables replace the stored ones whole. False, with the message unchanged, when it does not parse.
    bool convert_v1_2_config(std::string_view payload);
    // Moves the Linux MD groups of the old qorin_md.conf content into `mdconfig`, as group 8 with
    // new uuids. False, with the message unchanged, when the content does not parse.
    bool qorin_md_migration(const std::string& content);

private:
    qrapi::DriveGroupConfig& dg_conf(int dg_id);  // created when missing
    qrapi::PhysicalDriveConfig& pd_conf_of(const PDConfView& pd, const char* operation, int line);

    int write_drives(const std::vector<MetaConfigDrive>* drives, bool force, const Durable& durable, bool urgent);
    // Whether `drive`, when it keeps a copy, holds one of `since` or later.
    bool copy_reaches(uint64_t since, const MetaConfigDrive& drive) const;
    // What a drive holds once its copy of `epoch`, written in its life `life`, answered written, or
    // once a copy may have left it broken: nothing certain.
    void copy_landed(const std::string& guid, uint64_t life, uint64_t epoch);
    void copy_broken(const std::string& guid);
    // Applies the results of copies that were still out when their write returned, for the drives
    // of `drives` (the others are gone or no longer get copies). True when any was settled.
    bool settle_late_copies(const std::vector<MetaConfigDrive>& drives);
    // A copy failed on a drive that stays in service: its next try is paused (COPY_RETRY_PAUSE, then
    // twice the last pause up to COPY_RETRY_PAUSE_MAX), and its error line logged once per drive
    // and error.
    void copy_failed(const MetaConfigDrive& drive, int rc);
    // Whether the drive's next copy waits for the pause of its failure (in this life of the drive).
    bool copy_paused(const MetaConfigDrive& drive, std::chrono::steady_clock::time_point now) const;
    // Whether a drive of `drives` is behind the file and may be written now.
    bool copies_due(const std::vector<MetaConfigDrive>& drives, std::chrono::steady_clock::time_point now,
                    bool urgent) const;
    // The upgrade's steps that can fail, and the removal of the migrated old MD file, which waits
    // until the upgraded configuration is on disk.
    bool upgrade_pd_table();
    bool upgrade_dg_identity();
    bool upgrade_md_file();
    void remove_deprecated_md_config();

    // The old MD file was migrated into this message and is removed once the message is written.
    bool md_config_migrated = false;
    // See loss_generation. Atomic: the drives' checks at start find copies in parallel.
    std::atomic<uint64_t> generation{0};

    qrapi::QorinConfig conf;
    std::string file_payload;  // kept between writes: a commit reuses its memory
    // The drives' copy of the configuration as last prepared, and its header: a drive behind the
    // file is written again with it while the epoch stays. Never changed in place, as copies still
    // out share it.
    std::shared_ptr<const std::string> drive_copy;
    qorin_meta_config_hdr drive_copy_hdr;

    // Copies still being written after their write returned, by drive GUID.
    struct LateCopy;
    std::map<std::string, std::shared_ptr<LateCopy>> late_copies;
    // The members the configuration last written to the file holds in sync.
    InSyncMembers written_in_sync;
    // By drive GUID: the epoch of the copy the drive holds for certain (it answered it written, or it
    // was read at start) in its life `life`. A drive whose later copy is still out, or failed after
    // its first write reached the copy's area, holds none for certain: it may be broken.
    struct CopyHeld {
        uint64_t epoch = 0;
        uint64_t life = 0;
    };
    std::map<std::string, CopyHeld> copies_held;
    // The newest copy found by the drives' checks, and what it holds in sync; until the start is done.
    struct FoundCopy {
        uint64_t epoch = 0;
        InSyncMembers in_sync;
    };
    std::optional<FoundCopy> newest_found;
    bool starting = true;
    // The drives' checks at start run in parallel; nothing else uses these then.
    std::mutex found_mutex;
    // Copies still out for a life of their drive that is over (it left, or is gone): they send
    // nothing more and are only waited for at the end.
    std::vector<std::shared_ptr<LateCopy>> ended_copies;
    // Drives whose copy, written late, holds an older epoch than the file, or failed while the drive
    // stays in service: written again next, or once the failure's pause is over.
    std::set<std::string> stale_copies;
    // Each drive whose copy failed since it was last written: the last error, the life of the drive
    // it failed in, and the pause before its next try.
    struct CopyFailure {
        int pd_id = -1;
        int rc = 0;
        uint64_t life = 0;
        std::chrono::milliseconds pause{0};
        std::chrono::steady_clock::time_point next_try;
    };
    std::map<std::string, CopyFailure> copy_failures;
};

// Masks or unmasks a SED key with a drive's GUID (the same operation): byte j is XORed with the
// GUID's character m - 1 - (j mod m). The GUID must not be empty.
std::string qorin_sed_key_mask(const std::string& key, const std::string& guid);

template <typename Drive>
std::vector<MetaConfigDrive> QorinConfig::meta_config_views(const std::vector<std::shared_ptr<Drive>>& drives) {
    std::vector<MetaConfigDrive> views;
    views.reserve(drives.size());
    for (const auto& drive : drives) views.push_back(meta_config_drive(drive));
    return views;
}

template <typename Drive>
int QorinConfig::write(const std::vector<std::shared_ptr<Drive>>* drives, bool force, const Durable& durable,
                       bool urgent) {
    if (drives == nullptr) return write_drives(nullptr, force, durable, urgent);
    std::vector<MetaConfigDrive> views = meta_config_views(*drives);
    // What a late copy brings (a drive taken out, a header rewritten) is in the views this write goes by.
    if (settle_late_copies(views)) views = meta_config_views(*drives);
    return write_drives(&views, force, durable, urgent);
}

template <typename Drive>
std::vector<std::string> QorinConfig::unrecorded_losses(uint64_t dg_uuid, const std::set<std::string>& in_sync_now,
                                                        const std::vector<std::shared_ptr<Drive>>& drives) const {
    return unrecorded_losses(dg_uuid, in_sync_now, meta_config_views(drives));
}

template <typename Drive>
int QorinConfig::update_meta_config(const std::vector<std::shared_ptr<Drive>>& drives,
                                    const qorin_meta_config_hdr& hdr, const std::string& payload) {
    return update_meta_config(meta_config_views(drives), hdr, std::make_shared<const std::string>(payload), true,
                              std::chrono::steady_clock::time_point::max());
}
