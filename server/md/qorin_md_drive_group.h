// One drive group over a Linux MD array that already exists on the host (type DGT_LINUX_MD). The
// kernel's MD driver carries the data; the group keeps the array's member drives, derives its state
// from the array's sysfs attributes, stops and assembles the array on export and import, swaps
// members with mdadm and records the member list in the cluster key-value store ("md_dgs") so that
// other nodes sharing the drives know which drives the array holds.
//
// The service owns every group through a shared pointer and calls it only under its state lock; the
// group has no lock of its own. mdadm, sysfs and pcs are reached only through the platform layer.
#pragma once

#include "server/config/config_views.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/storage/md_array.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QorinConfig;
class QorinHandle;

// The cluster key-value store's key that maps each MD group's array UUID to its members' GUIDs.
inline constexpr const char* MDDG_PCS_STORE_KEY = "md_dgs";

// md_flags: the last array-information query failed; the next revalidation reports it once.
inline constexpr uint32_t MDDG_INFO_FAILED = 1u << 0;

class QorinMDDriveGroup {
public:
    using PDMap = std::map<std::string, std::shared_ptr<QorinPhysicalDrive>>;
    using CreateNewFn = std::function<std::shared_ptr<QorinPhysicalDrive>()>;
    using RemoveOldFn = std::function<void()>;
    using RemoveFn = std::function<void(std::shared_ptr<QorinPhysicalDrive>)>;
    // (GUID, record to create it under, command time-out in ms, whether it is the new member)
    using CreateFn = std::function<std::shared_ptr<QorinPhysicalDrive>(const std::string&,
                                                                       const qrapi::PhysicalDriveConfig&, uint32_t,
                                                                       bool)>;

    // Resolves the record's members in `pds`; none (with an error line) when a GUID is unknown or the
    // member indices are not exactly 0..n-1.
    static std::shared_ptr<QorinMDDriveGroup> create(const qrapi::DriveGroupConfig& cfg,
                                                     std::shared_ptr<QorinHandle> handle, const PDMap& pds);
    // Stops the array and makes every member foreign: a group starts OFFLINE until unset_foreign.
    // The handle is not kept.
    QorinMDDriveGroup(const qrapi::DriveGroupConfig& cfg, std::shared_ptr<QorinHandle> handle,
                      std::vector<std::shared_ptr<QorinPhysicalDrive>> members);
    QorinMDDriveGroup(const QorinMDDriveGroup&) = delete;
    QorinMDDriveGroup& operator=(const QorinMDDriveGroup&) = delete;

    // Re-reads the array's attributes; nothing for an OFFLINE group unless `force`.
    void update_md_info(bool force);
    // Judges the last query (once per query) and records one state event per change.
    void revalidate_state();
    // Re-reads the array and takes out of it every member that "md_dgs" does not list for it.
    void check_status(bool force);
    void make_foreign();
    // make_foreign, then drops every member. The "md_dgs" entry and the record are the caller's.
    void destroy();
    // Takes every member back and assembles the array; a member that cannot be held makes the group
    // foreign again.
    void unset_foreign();

    // This group's member GUIDs from "md_dgs": 0, -2 when the store has no list for the array, or
    // the store's error.
    int get_md_slaves(std::set<std::string>& slaves) const;
    // Every GUID of every group in "md_dgs": 0, -22 for a value of another shape, or the store's error.
    static int get_all_md_slaves(std::set<std::string>& slaves);
    // Writes this group's member GUIDs into "md_dgs", keeping the other groups' lists; the store's
    // write result.
    int update_md_slaves();

    // Whether `candidate` may replace `old_pd`: 0, or -22 / -28 with the refusal in `err`.
    int pre_replace_check(const std::shared_ptr<QorinPhysicalDrive>& old_pd,
                          const QorinPhysicalDrive::PDAttrs& candidate, std::string& err) const;
    // Replaces the member `old_pd` by the drive `create_new` yields; 0 or -5.
    int replace_physical_drive(std::shared_ptr<QorinPhysicalDrive> old_pd, const CreateNewFn& create_new,
                               const RemoveOldFn& remove_old);
    // Replaces the member `old_guid` by the hotspare `hs_guid`; the two drives swap identities (the
    // hotspare comes back under the old member's record and the reverse). 0 or -5.
    int replace_physical_drive(const std::string& hs_guid, const std::string& old_guid, PDMap pds,
                               const RemoveFn& remove_fn, const CreateFn& create_fn);

    // The group mode of a kernel MD level text ("raid1"); DGM_UNKNOWN for any other.
    static qrapi::DriveGroupMode get_md_dg_mode(const std::string& level);
    // The first member that is neither active nor OFFLINE; none when all are.
    std::shared_ptr<QorinPhysicalDrive> get_inactive_pd() const;
    int get_md_partitions(std::vector<qorin_os_md_partition_info>& partitions) const;
    int os_remove_md_slave(const std::string& dev_path) const;

    // What the configuration keeps of the group: its id and its members' GUIDs in member order.
    MDDGConfView conf_view() const;

    std::shared_ptr<QorinConfig> config;
    uint64_t uuid = 0;
    int32_t dg_id = -1;
    std::string md_uuid;
    qrapi::DriveGroupState state = qrapi::DGS_OFFLINE;
    // Indexed by member index. A slot is empty only after a failed hotspare replacement that could
    // not create the old drive again; every walk over the members skips it.
    std::vector<std::shared_ptr<QorinPhysicalDrive>> pds;
    qrapi::DriveGroupMode mode = qrapi::DGM_UNKNOWN;
    uint64_t block_num = 0;  // 4 KiB blocks
    qorin_os_md_info md_info;
    bool md_info_updated = false;
    uint32_t md_flags = 0;
    // Hotspares whose swap into this group failed after both drives were removed: the hotspare
    // check does not offer them again (each attempt holds the state lock for seconds) until the
    // daemon restarts; an operator's replacement may still use them.
    std::set<std::string> failed_hotspares;

private:
    // The array query of update_md_info without its OFFLINE guard.
    void query_md_info(const char* caller);
    // The member index of `guid`, -1 when no member has it.
    int member_index(const std::string& guid) const;
    // The last steps of both replacements: the new member (none when its creation failed) takes
    // slot `index`, joins the array and is recorded in "md_dgs" and the configuration; 0 or -5.
    int install_member(size_t index, const std::shared_ptr<QorinPhysicalDrive>& pd);
    // What a hotspare swap that failed after both drives were removed leaves: both drives under
    // their own records again, the old one in slot `index`, `member` (the hotspare's drive object
    // under the old record, when made) dropped.
    struct SwapSide {
        std::string guid;
        qrapi::PhysicalDriveConfig conf;
        uint32_t timeout_ms;
    };
    void undo_hotspare_swap(size_t index, const std::shared_ptr<QorinPhysicalDrive>& member, const SwapSide& old_side,
                            const SwapSide& hs_side, const RemoveFn& remove_fn, const CreateFn& create_fn);
};
