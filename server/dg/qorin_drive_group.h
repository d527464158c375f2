// One RAID drive group (DG) of the management daemon: its member drives, the virtual drives carved
// from it, the controller whose core daemon runs its data path, and its persisted (DGF_*) and
// transient (DGTF_*) flags. The service core owns every group through a shared pointer; the group
// owns its VDs by value.
//
// Two marks used by every drive-group operation: to request revalidation sets `need_revalidate` and
// the running controller's update-pending mark (the next commit pauses the controller and
// revalidates the group); to persist copies the persisted fields into the group's stored record.
//
// Everything runs under the service's state lock, except `failed_start_vds`, which VD start jobs
// fill under its own mutex.
#pragma once

#include "server/dg/copyback_task.h"
#include "server/dg/dg_stripe_allocator.h"
#include "server/dg/spdk_app_pin.h"
#include "server/dg/spdk_gone_holder.h"
#include "server/pd/qorin_physical_drive.h"
#include "server/vd/gpu_nvme_dev.h"

#include "server/config/config_views.h"

#include "common/base/interval_set.h"
#include "common/domain/rebuild_rate.h"

#include "qorinapi_private.pb.h"
#include "qorinapi_public.pb.h"
#include "qorincore.pb.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

class QorinConfig;
class QorinController;
class QorinHandle;
class ParallelRunner;
class QorinPhysicalDrive;
class ResourceUpdateNotifier;

using PDList = std::vector<std::shared_ptr<QorinPhysicalDrive>>;
using ControllerMap = std::map<uint32_t, std::shared_ptr<QorinController>>;
using PDMap = std::map<std::string, std::shared_ptr<QorinPhysicalDrive>>;  // by GUID

class QorinDriveGroup {
public:
    inline static const std::string FW_REV = "1.7.2";
    static constexpr uint64_t STRIPES_PER_GROUP = 256;
    static constexpr uint64_t BLOCK_SIZE = 4096;
    static constexpr uint64_t ALIGN_GRAIN_PER_DATA_PD = 1ull << 20;
    // The largest strip shift the GPU engine serves (a strip of 2^shift blocks).
    static constexpr uint32_t MAX_STRIP_SHIFT = 4;
    static constexpr uint64_t SYNC_DONE = ~0ull;

    // Builds the object from its stored record; only the factory calls it.
    QorinDriveGroup(const qrapi::DriveGroupConfig& cfg, const PDList& members, const CopybackTask& copyback,
                    std::shared_ptr<QorinController> ctlr, std::shared_ptr<QorinHandle> handle, uint32_t flags,
                    uint64_t sync_pos);
    QorinDriveGroup(const QorinDriveGroup&) = delete;
    QorinDriveGroup& operator=(const QorinDriveGroup&) = delete;
    ~QorinDriveGroup();

    // Lifecycle (qorin_drive_group_lifecycle.cpp).
    // Resolves the stored record's controller and members and builds the group with its allocation
    // record and kernel instance: (group, 0), else (null, -6) for a record naming what is absent or
    // cannot be built, (null, -5) when deallocation, the record or the kernel instance fails.
    static std::pair<std::unique_ptr<QorinDriveGroup>, int> create(const qrapi::DriveGroupConfig& cfg,
                                                                   const PDMap& drives, const ControllerMap& ctlrs,
                                                                   std::shared_ptr<QorinHandle> handle, bool is_new,
                                                                   bool skip_dealloc);
    int create_module_instance();
    // 0, or the module's refusal (nothing changed then).
    int destroy_module_instance(bool force);
    // The members leave the group; the group must hold no VD.
    void destroy();

    // Queue control at every commit (qorin_drive_group_queues.cpp). A pause asked again in the
    // commit sends no second pause request but does what the second asks for: the requeue and reset
    // of a reset asked for since, and, for a group that went out of service and is back, the offline
    // it owed first.
    int pause();
    bool post_pause();
    int do_pause();
    int do_requeue();
    int do_reset();
    // Whether the queues still wait for the requeue and reset last asked for; both, -EAGAIN when
    // either failed.
    bool reset_owed() const;
    int reset_queues();
    int resume();
    int resume_dg_queues();
    // `back`: the group serves again within the same commit (see pause).
    int offline(bool back = false);
    int offline_dg_queues();
    uint32_t convert_ioctl_state() const;
    uint32_t convert_ioctl_flags() const;
    bool spdk_mode() const { return (flags & (qrapi::DGF_SPDK_EXTERNAL | qrapi::DGF_SPDK_INTERNAL)) != 0; }

    // VD start, stop and update; the parallel ones join every job before returning.
    int start_vd(GPUNVMeDev& vd);
    void start_all_vds();
    void start_all_nvmet();
    // `quiet`: a stop asked again, whose failure the caller logs.
    int stop_vd(GPUNVMeDev& vd, bool quiet = false);
    // A VD held open keeps its device; unless the group serves again at once (`back`), it is noted
    // in `held_vds` to go once let go.
    void stop_all_vds(bool back = false);
    void stop_all_nvmet();
    void update_vd();
    void retry_start_vds();
    // Stops again the VDs of `held_vds` that nothing holds any more, while the group stays out of
    // service or an SPDK application serves it; true when one went. A stop that fails is tried
    // again at the next call.
    bool retry_stop_vds();
    GPUNVMeDev* init_vd(const qrapi::VirtualDriveConfig& cfg);

    // Stripe caches of the whole group.
    void start_all_stripecache();
    void stripecache_set_rescue();
    void set_rescue();
    int stripecache_remove_vds(const std::vector<int32_t>& vd_ids);

    // Service by an SPDK application through the SPDK page (qorin_drive_group_spdk.cpp). Without
    // a page each does nothing and returns 0, except enable_spdk_bdev (-22).
    // 0, -114 (already on), -22 (no page, or a group id past 7) or -16 (zero-init running, a VD busy).
    int enable_spdk_bdev();
    // 0, -114 (not on) or -16 (taken over).
    int disable_spdk_bdev();
    // The application's requests: 0, -114 / -1 (already taken over / not in SPDK mode), -3 (the
    // `poster` named by the request has ended or holds no SPDK device), -ENOTUNIQ (several holders
    // match it); 0 / -22. `poster` is the asker's pid in its own PID namespace, `poster_pidns` that
    // namespace (0: not named). `poster` 0: the request names none, and the application that word 1
    // of the page names is taken for it.
    // Also -114 while the wait of a holder that ended holding group slot dg_id runs (`gone`, the
    // slot's, which outlives the group object; null: the slot has none), and -16 while another
    // group's holder has this group's part of the SPDK DMA area. `dma_reserved`: the groups in SPDK
    // mode (bit each), whose parts of the area are not lent (all: none is).
    int spdk_takeover(int32_t poster = 0, uint32_t poster_pidns = 0, SpdkGoneHolder* gone = nullptr,
                      uint32_t dma_reserved = ~0u);
    int spdk_handover();
    // The holder has ended without a hand-over: the group is handed back as by spdk_handover, but
    // the holder's record stays in the page, never cleared meanwhile, until the members its
    // commands may have reached have stopped: the slot's wait `gone` begins.
    // spdk_gone_engine_stopped follows once the commit that takes the group out of service has
    // returned; the slot's wait_over, at every pass, clears the record once the wait is over.
    void spdk_holder_gone(SpdkGoneHolder& gone);
    // The group, held by an application, has moved to another controller's core.
    void spdk_core_moved();
    void spdk_gone_engine_stopped(SpdkGoneHolder& gone);
    void spdk_init_dg_info();
    void spdk_update_dg_flags();
    void spdk_invalidate_dg_info();
    // VD ids 0 .. 1022 have entries; others are logged and skipped.
    void spdk_init_vd_info(int32_t vd_id, uint64_t blocks, uint64_t serial);
    void spdk_invalidate_vd_info(int32_t vd_id);
    // Posts `op` with `data` and waits for the application's answer, killing an application that
    // does not answer or fails; always 0.
    int spdk_notify_sync(uint32_t op, uint32_t data);
    // 0, the application's non-zero status, or -110 after 100 polls 100 ms apart.
    int spdk_wait_for_ack(uint16_t op);
    // Whether the group's I/O goes through the GPU data path (else mirrors and single-drive
    // stripes go straight to their members).
    bool gpu_data_path() const;

    // State decision.
    // The state the members alone give; `a`: redundancy remains counting rebuilding members as
    // present, `b`: redundancy remains among the ONLINE members alone.
    qrapi::DriveGroupState determine_dg_state_by_pd(bool& a, bool& b) const;
    // Decides and sets the state; true when it must be decided again.
    bool determine_dg_state();
    // The only writer of `state`.
    void change_state(qrapi::DriveGroupState new_state);
    // A group not revalidated (its engine holds the writes that left a member out) is never listed
    // better than its members give: OPTIMAL, or PARTIALLY_DEGRADED with no redundancy left, takes
    // their state of service, as do INIT and RESYNC once there is nothing left to work against.
    void show_member_states();
    // The commit-time sequence; true while the group still needs revalidation.
    bool revalidate_state(const ControllerMap& ctlrs);
    bool determine_failed_dg();

    // Operator overrides.
    bool can_force_online() const;
    void set_forced_online();
    void unmark_inconsistent(const std::string& action);
    static void unsafe_action_log_event(int32_t dg_id, const std::string& action);
    bool can_manual_online() const;
    // 0, -22 (no journal, nothing saved or not OFFLINE) or -19 (too few journalled members online).
    int check_can_set_manual_online() const;
    int set_manual_online();

    // Dirty flag and the journal hand-off.
    void set_dirty();
    void unset_dirty();
    void journal_hand_off();

    // -1 with the reason written to `reason` when a VD is cached or exported; else 0.
    int make_foreign(std::ostream& reason);

    // Checks at the start of every revalidation, and the active/inactive transitions.
    void check_ctlr();
    bool check_pd_realtime_state();
    // Members the engine reported failed or gone missed the writes the group took without them, when
    // its ONLINE members that remain keep every block: those come back only through a rebuild.
    // Members lost beyond that (a lost path, or the last in-sync copy beside a rebuilding member)
    // keep their records, unconfirmed: by the same rule the engine acknowledged no write without
    // them. A failed one stays failed (PDF_ERROR without PDF_DEGRADED) until the operator marks it
    // good, and comes back in sync. Takes the members' `loss_reported`; called by the report check
    // itself and at the start.
    void judge_reported_losses();
    void check_pds();
    void go_active();
    void go_inactive();
    // The engine starts the group afresh (it became active, or moved to another core): the next
    // pause, or the pause it is already in, requeues and resets its queues for that start.
    void ask_queue_reset();
    // Stores the sync position, persists, and moves each listed rebuilding member along.
    void set_sync_pos(uint64_t pos, const std::vector<uint32_t>& pd_idx_list);
    void set_sync_pos(uint64_t pos) { set_sync_pos(pos, {}); }

    // The allocation record on the members (qorin_drive_group_alloc.cpp).
    int reload_meta_alloc();
    int write_meta_alloc_info(uint64_t epoch, const qrapi::DGAllocInfo& info, const PDList& pds);
    int update_meta_alloc_info(const std::shared_ptr<QorinPhysicalDrive>& pd = nullptr);
    void mark_pd_alloc_meta_need_rewrite(const std::shared_ptr<QorinPhysicalDrive>& pd);
    int sync_latest_correct_meta();
    bool is_alloc_meta_outdated(const std::shared_ptr<QorinPhysicalDrive>& pd);
    bool try_reserve_first_group();
    qrapi::AllocRanges get_vd_ranges(int32_t vd_id);
    interval_set<unsigned long> get_alloc_tbl_ranges(const std::shared_ptr<QorinPhysicalDrive>& pd);
    bool is_aligned_vd_range(int32_t vd_id, const qrapi::AllocRanges& ranges);
    int gen_legacy_alloc_info(const qrapi::DriveGroupConfig& cfg);
    void clear_legacy_offset();

    // Member maintenance (qorin_drive_group_members.cpp).
    // Whether a device with `attrs` may replace member `pd`: 0, or -22 / -28 with the refusal text
    // written to `reason`.
    int pre_replace_check(const std::shared_ptr<QorinPhysicalDrive>& pd, const QorinPhysicalDrive::PDAttrs& attrs,
                          std::string& reason);
    // Member `old_pd` leaves (its allocation header wiped), `remove_old` runs, then the drive that
    // `create_new` yields joins for rebuild in the same place. 0.
    int replace_physical_drive(std::shared_ptr<QorinPhysicalDrive> old_pd,
                               const std::function<std::shared_ptr<QorinPhysicalDrive>()>& create_new,
                               const std::function<void()>& remove_old);
    // Member `old_pd` leaves and `new_pd` joins in its place, rebuilt from 0 when `rebuild`. 0.
    int replace_physical_drive(std::shared_ptr<QorinPhysicalDrive> old_pd, std::shared_ptr<QorinPhysicalDrive> new_pd,
                               bool rebuild);
    // `new_pd` joins at member index `idx`; the drive that was there is not told to leave. 0.
    int _replace_physical_drive(std::shared_ptr<QorinPhysicalDrive> new_pd, uint32_t idx, bool rebuild);
    // Reacts to a member's PDTF_ACTIVE_CHANGE; sets (never clears) `changed` and `need_reset`.
    void handle_pd_active_changed(const std::shared_ptr<QorinPhysicalDrive>& pd, bool& changed, bool& need_reset);
    // The core's command events of this group's drives; index n is the copyback destination.
    void handle_pd_events(const std::list<qrapi::GdevPDEvent>& events);
    // Resets the drives marked for it and applies `pd_vwc_on` to the other active drives, in
    // parallel: 0, or -1 when any failed.
    int reset_pds();
    static int reset_pd(const std::shared_ptr<QorinPhysicalDrive>& pd, int ctlr_id, bool vwc_on, int32_t dg_id);
    // Flushes the active drives whose write cache is on, in parallel: 0, or -1 when any failed.
    int flush_pds();
    // Changes and persists DGF_PD_VWC_ON (applied when the group is built again): 0, -114 (already
    // so), -95 (no member has a write cache) or -22 (a member's cache cannot be turned off).
    int set_pd_vwc(bool on);
    // `probe`: the group is being built (true) or a member was replaced (false).
    void update_pd_caps(bool probe);
    void update_dealloc_cap(bool probe);
    // Moves the group to the other controller when its own failed (or is being deleted).
    void check_migrate(const ControllerMap& ctlrs);

    // VD creation and removal (qorin_drive_group_vd_create.cpp), under the state lock on an active
    // group. `ranges` in stripe groups, empty to let the allocator place the VD; `legacy` tests
    // explicit ranges against the group's rotation. 0 or a negative errno; on a failure after the
    // record was written the VD (object, ranges) stays for the caller's `remove_vd`. An id the group
    // already holds is refused (-EEXIST) before anything is touched.
    int create_vd(const qrapi::VirtualDriveConfig& cfg, const qrapi::AllocRanges& ranges, bool legacy);
    // Takes every listed VD down, then forgets those that went down and rewrites the record: the
    // first failure to stop a VD (that VD is kept whole), else the record update's result. Each VD
    // that could not be taken down goes into `not_removed` with its result, when given.
    int remove_vds(const std::vector<int32_t>& vd_ids, std::map<int32_t, int>* not_removed = nullptr);
    int remove_vd(int32_t vd_id) { return remove_vds({vd_id}); }

    // Journal replay (qorin_drive_group_journal.cpp; the rebuild journal's range check, the
    // transform block and deallocation entries in qorin_drive_group_journal_transform.cpp). The
    // participants are the journalled members by member index; each has one 128 KiB metadata
    // buffer (a batch of 32 blocks) and one 128 KiB data buffer (a slot), zeroed before each read.
    // `Meta` is JournalMeta (version 2) or JournalMetaV1 (version 1).
    using JournalPDs = std::map<uint32_t, std::shared_ptr<QorinPhysicalDrive>>;
    using JournalBuffers = std::map<uint32_t, std::shared_ptr<uint8_t>>;
    // 0 (nothing to replay, or replayed), -19 (waiting for members), -5 (too many members
    // unavailable) or -61 (journal corrupted: wipes requested, resync armed, masks cleared).
    int replay_journal();
    // The layout version found (1 or 2; 2 when no block is valid), -14 (unsupported or mixed
    // versions) or a read error.
    int scan_journal_raid_status(JournalPDs& pds, JournalBuffers& meta_bufs, uint32_t first, uint32_t count);
    // Reads `count` (at most 32) metadata blocks from slot `first` of every participant: 0 or the
    // smallest non-zero result.
    int read_journal_meta(JournalPDs& pds, JournalBuffers& meta_bufs, uint32_t first, uint32_t count);
    // Replays the batch's slots in order: 0, or the first non-zero result of a slot.
    template <typename Meta>
    int handle_journal_entries(JournalPDs& pds, JournalBuffers& meta_bufs, JournalBuffers& data_bufs,
                               uint32_t first, uint32_t count, std::atomic<int32_t>& skipped,
                               std::atomic<int32_t>& replayed);
    // Block `pos` of member `pd_idx`'s buffer against the slot's copy set: 0 or -2 (skip).
    template <typename Meta>
    int check_journal_meta_integrity(JournalPDs& pds, JournalBuffers& meta_bufs, uint32_t pd_idx, uint32_t pos,
                                     uint32_t slot);
    // A rebuild-journal slot against the transforming VD's done range: 0 or -2 (skip).
    template <typename Meta>
    int check_journal_transform_meta_integrity(JournalPDs& pds, const Meta& meta, uint32_t slot);
    // The check bytes of the parity members' logged data: 0 or -2.
    template <typename Meta>
    int check_journal_data_integrity(JournalPDs& pds, const Meta& meta, JournalBuffers& data_bufs, uint32_t slot);
    // The writes and write-uncorrectables of a data-write slot: 0, -2 or -5.
    template <typename Meta>
    int execute_journal_replay(JournalPDs& pds, const Meta& meta, JournalBuffers& data_bufs, uint32_t slot);
    // The entries of a deallocation slot: 0, -2 or -5.
    template <typename Meta>
    int execute_journal_dsm_replay(JournalPDs& pds, const Meta& meta, JournalBuffers& data_bufs, uint32_t slot);
    // The result of a member's journal I/O: the drive layer skips, reporting success, internal I/O of
    // a drive it took out of service, so an operation ending with the drive out of the active states
    // did not happen (-5), unless the drive was inactive already and is being waited for.
    static int journal_io_result(int rc, const QorinPhysicalDrive& pd, bool may_be_inactive);
    // Queues one member's deallocation job on `runner` (the job's result: 0, -2 or -5).
    void _execute_dsm_replay(ParallelRunner& runner, const std::shared_ptr<QorinPhysicalDrive>& pd,
                             const std::shared_ptr<uint8_t>& buf, uint64_t lba, uint32_t nlb, bool first, bool last,
                             uint32_t stripe_nlb);
    // Moves the transforming VD's position to what the transform block records: 0 or the read's
    // result.
    int handle_journal_transform_entry(JournalPDs& pds, JournalBuffers& meta_bufs);
    // Drops the masked members from both saved masks, fails those not failed yet, marks a missing
    // one (which cannot be failed) or a failed one that kept its records to be rebuilt, and logs
    // them.
    void check_journal_failed_pd(uint64_t mask);
    // Members already failed and marked to be rebuilt (the flags stored by the last run, or set at
    // the start from the engine's word) are rebuilt whatever their journal holds: they leave both
    // saved masks, logged, and the replay neither reads nor waits for them. So do missing members
    // marked to be rebuilt once a copy holds their loss (until then the replay waits, and says why in
    // `waits_for_loss_record`). Only a member that may come back in sync (missing, or failed with its
    // records kept) is waited for.
    void leave_out_failed_journal_pds();
    // Member `m` leaves both saved masks: the replay no longer reads or waits for it.
    void unjournal_pd(size_t m);
    void check_journal_incomplete_pd(uint64_t mask);
    template <typename Meta>
    void handle_journal_meta_status(const Meta& meta, uint64_t& failed, uint64_t& incomplete);
    void journal_replay_started();
    void journal_replay_done(int32_t replayed);
    void journal_replay_waited(const std::vector<int32_t>& pd_ids);
    void journal_replay_corrupted();
    // Compute, store and return the active masks.
    uint64_t update_journal_pdmask();
    uint64_t update_rebuild_journal_pdmask();
    void mark_need_wipe_journal();
    bool is_journal_active_pd(int32_t pd_id) const;
    bool is_inactive_journal_pd(int32_t pd_idx) const;
    void set_journal_mode(qrapi::DriveGroupJournalMode new_mode);
    // The main journal in member 4 KiB blocks, with its total; empty (0) without journal space.
    std::pair<uint64_t, interval_set<unsigned long>> get_journal_range() const;

    // Background tasks (qorin_drive_group_tasks.cpp).
    // Applies the core's latest task report: the group's `rebuild_type` when a task ended (the
    // caller commits), else 0.
    uint32_t check_rebuild_status();
    void finish_sync();
    // Arms a resync from 0 where the group has redundancy to resync and none is armed.
    void set_resync();
    void trigger_replay_or_resync();
    // 0, or -22 when another task type is recorded.
    int set_rebuild_type(uint32_t type);
    void reset_rebuild();
    // 0, -17 when a copyback runs, -19 when `src` is no member.
    int set_copyback(std::shared_ptr<QorinPhysicalDrive> dst, std::shared_ptr<QorinPhysicalDrive> src, bool spare);
    // Drops the task; the destination leaves the group. Not persisted.
    void clear_copyback();
    // Ends a running copyback whose source is `src` (the destination leaves, event "aborted"); a
    // source that leaves the group leaves nothing to copy from. Not persisted.
    void abort_copyback_from(const QorinPhysicalDrive& src);
    // 0, -19 when no copyback runs, or the replacement's error.
    int finish_copyback(bool aborted);
    // The group's state decision ends a running copyback. Its destination takes a lost member's place
    // (with the spare flag) only once a copy holds that member's loss: until then the copyback stays,
    // the member is marked to be rebuilt so that the next write can record its loss, and
    // `waits_for_loss_record` says why. True: decide the state again.
    bool end_copyback_by_state();
    // The member index of the running copyback's source; asking otherwise is a violated invariant.
    uint32_t get_idx_of_copyback_src_pd() const;
    static bool is_valid_state_for_copyback(qrapi::DriveGroupState dg_state, qrapi::PhysicalDriveState pd_state);
    // 1 when the VD's transform ended with `pos` (stripes), else 0.
    int update_transform_status(int32_t vd_id, uint64_t pos);
    void clear_transforming(bool reset_id);
    void finish_vd_transform(GPUNVMeDev& vd);
    // 1 when DGF_NEED_TRANSFORM was cleared, else 0.
    int clear_need_transform();
    // Leaving OPTIMAL suspends the transform, keeping the VD id.
    void check_transforming_state_changed();
    // The transforming VD's id while that VD needs the transform, else -1.
    int32_t get_transforming_vd_id();
    // Chooses the VD to transform and starts it: its id, or -1.
    int32_t pick_transform_vd();
    // Marks the entries of an old (version 0) parity layout that need a transform.
    void check_vd_need_transform(qrapi::DGAllocInfo& info) const;
    // Unmarks the entries whose VD is fully transformed.
    void update_vd_need_transform(qrapi::DGAllocInfo& info);
    // 1 when the transform journal was reserved now, else 0.
    int try_reserve_transform_journal();
    bool try_steal_space_for_transform_journal();
    void update_transform_journal_space();
    // The member's transform journal in 4 KiB blocks; empty without one.
    interval_set<unsigned long> get_transform_journal_range(const std::shared_ptr<QorinPhysicalDrive>& pd) const;

    // Core update information (qorin_drive_group_update.cpp): the record the core receives for the
    // group at every resume of its controller, and the namespace tables and legacy P/Q offsets
    // sent to the core before that resume.
    // One entry of the legacy offset map, keyed by stripe-group index.
    struct LegacyPQOffset {
        uint32_t sg_len = 0;  // stripe groups of the range
        uint32_t pq_off = 0;  // parity rotation offset, in members
        uint64_t tf_off = 0;  // the range's transform boundary in stripes, 0 when none
    };
    // `copyback_src_dg_pdidx` when no copyback runs.
    static constexpr uint32_t NO_COPYBACK_SRC = 254;
    // Member resets, the dirty mark, namespace tables, VD updates and the update record, in this
    // order: 0, or -16 when a member reset failed (nothing after it is done).
    int pre_resume();
    // Builds a new update record in place of the previous one.
    void build_update_info();
    // Fills `info` for `pd`, member `idx` of `n` (`idx` == n: the copyback destination).
    void build_pd_info(qrcore::CorePDInfo& info, uint8_t n, const std::shared_ptr<QorinPhysicalDrive>& pd,
                       uint8_t idx);
    bool have_update_info() const { return update_info != nullptr; }
    // Whether the group may keep serving, unpaused, while its controller's engine restarts for an
    // update that is not its own: the engine drains its commands and keeps its description and
    // queues. Only a group in a steady state rides through: it asked for nothing, has no update
    // waiting, runs no background task and the controller does not renew all its groups.
    bool rides_through_core_update() const;
    // The record of a group active on `ctlr_id` that has one; asking otherwise is a violated invariant.
    const qrcore::CoreDGInfo& get_update_info(uint32_t ctlr_id) const;
    void clear_update_info() { update_info.reset(); }
    void setup_ns_table();
    void setup_legacy_offset();
    // `key`: "rebuild_speed", "init_speed", "resync_speed", "cc_speed", "copyback_speed" or
    // "transform_speed"; any other is a violated invariant.
    void set_speed(const std::string& key, qrapi::RebuildSpeed speed);
    void set_rebuild_speed(qrapi::RebuildSpeed speed);
    void set_init_speed(qrapi::RebuildSpeed speed);
    void set_resync_speed(qrapi::RebuildSpeed speed);
    void set_copyback_speed(qrapi::RebuildSpeed speed);
    void set_transform_speed(qrapi::RebuildSpeed speed);
    void set_cc_speed(qrapi::RebuildSpeed speed);
    // The speed the core runs the group's background task at, a consistency check aside.
    qrapi::RebuildSpeed get_speed_by_state(bool zero_init) const;
    // Where a sync pass ends, in 512-byte sectors.
    uint64_t get_sync_end_pos() const;
    bool is_cc_running() const;
    // RBT_TRANSFORM, RBT_COPYBACK or 0.
    uint32_t get_current_task() const;

    // GPU events and LBA alerts (qorin_drive_group_events.cpp).
    // What the core found while running the group: the drive events go to `handle_pd_events`; the
    // group's events are merged per kind and logged once per kind for the parts outside every VD
    // and once per VD for the parts inside it.
    void handle_events(const std::list<qrapi::GdevDGEvent>& dg_events, const std::list<qrapi::GdevPDEvent>& pd_events);
    // Adds one event's group-block range to the batch under its kind; an event of another group is
    // a violated invariant.
    void handle_dg_event(const qrapi::GdevDGEvent& event, std::map<uint8_t, interval_set<unsigned long>>& batch);
    void handle_dg_events(uint8_t type, const interval_set<unsigned long>& ranges);
    void handle_vd_events(int32_t vd_id, uint8_t type, const interval_set<unsigned long>& ranges);
    // One alert range of a member (4 KiB blocks from `start`, `last` + 1 of them) split into the
    // part the data path can repair now (`in_data`) and the part in the metadata area (`beyond`);
    // what neither holds stays in the drive's alert set. Both empty for an inactive group.
    void split_lba_alert_range(uint64_t start, uint64_t last, interval_set<unsigned long>& in_data,
                               interval_set<unsigned long>& beyond);
    // Alerts in member `pd_id`'s metadata area: rewrite marks, journal hits dropped, the rest wiped;
    // they leave the drive's alert set. 0, -19 (no such member, nothing changed) or the wipe's error.
    int handle_meta_range_lba_alert(interval_set<unsigned long>& ranges, int32_t pd_id);
    // At start-up: each member's alerts inside its journals leave its set for a journal wipe.
    void check_journal_lba_alert();

    // The two marks.
    void request_revalidate();
    void persist();
    DGConfView conf_view() const;

    // Queries.
    bool active_on_ctlr(uint32_t ctlr_id) const;
    GPUNVMeDev* get_vd(int32_t vd_id);
    bool is_all_ssd() const;
    std::shared_ptr<QorinPhysicalDrive> get_inactive_pd() const;
    PDList all_member_pds() const;
    // The GUIDs of the members that hold every block they should: ONLINE, not marked offline, bad or
    // to be rebuilt.
    std::set<std::string> in_sync_members() const;
    int32_t pd_idx_to_id(uint32_t idx) const;
    uint64_t get_used_block_num() const;
    uint64_t get_free_block_num() const;
    uint64_t get_aligned_block_num(uint64_t bytes) const;
    uint32_t get_stripe_width() const;
    static uint32_t get_data_pd_num(qrapi::DriveGroupMode mode, uint32_t n);
    static uint64_t get_pd_data_sects(qrapi::DriveGroupMode mode, uint64_t blocks, uint32_t n);
    static uint64_t get_min_pd_raw_sects(const PDList& drives);
    static int get_preferred_numa(const PDList& drives);

    std::shared_ptr<QorinConfig> config;
    std::shared_ptr<QorinController> ctlr;
    std::shared_ptr<QorinController> prev_ctlr;
    int32_t prefer_controller = -1;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    int32_t dg_id = -1;
    qrapi::DriveGroupMode mode = qrapi::DGM_UNKNOWN;
    int32_t parity_count = 0;
    qrapi::DriveGroupState state = qrapi::DGS_UNKNOWN;
    PDList members;
    std::map<int32_t, GPUNVMeDev> vds;
    std::shared_ptr<QorinHandle> handle;
    uint32_t flags = 0;                 // qrapi::DriveGroupFlag bits, persisted
    uint32_t transient_flags = 0;       // qrapi::DriveGroupTransientFlag bits
    uint32_t transient_clear_mask = 0;  // transient bits whose work is done
    bool need_revalidate = true;
    // The group asked its controller for an engine update and has not been paused for it yet.
    bool core_update_wanted = true;
    qrapi::RebuildSpeed rebuild_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed init_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed cc_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed resync_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed copyback_speed = qrapi::RBS_PLACE_HOLDER;
    qrapi::RebuildSpeed transform_speed = qrapi::RBS_PLACE_HOLDER;
    uint64_t sync_pos = 0;
    qorinutils::RebuildRate rebuild_rate;
    uint32_t rebuild_type = 0;  // qrapi::RebuildType bits
    bool pd_support_wu = true;
    bool pd_all_pcie = true;
    bool pd_all_fake = true;
    bool pd_need_kmem = false;
    uint32_t strip_shift = 0;
    bool paused = false;
    // The queues were requeued and reset since the group was paused, for the reset last asked for
    // (`ask_queue_reset`): a second pause in the commit asks the kernel for nothing more.
    bool queues_reset = false;
    // Offline while a member's loss waits for a drive's configuration copy to hold it
    // (QorinConfig::unrecorded_losses): its writes were held past the engine's bound, its controller
    // had to start its engine again, or the daemon started with the loss on no copy. Set and cleared
    // by the service from that one answer, at every commit.
    bool offline_for_loss_record = false;
    // The members whose loss no configuration copy holds yet, as the service found them before this
    // revalidation. Nothing that takes a lost member's place or leaves its data out for good goes
    // ahead for them.
    std::set<std::string> losses_on_no_copy;
    // A step this revalidation left waiting for such a loss to be on a copy: why, for the service,
    // which writes the loss and takes the group offline until a copy holds it. Null when none waits.
    const char* waits_for_loss_record = nullptr;
    // Per lost member whose loss a copy held since it was lost: the epoch since which it is lost and,
    // once no copy holds it any more, the drives whose copies held it when last seen (GUID and
    // "PD<n>"): the engine serves the group without that member, so the group cannot wait for a copy
    // then. Kept by the service.
    struct LossHeld {
        uint64_t since = 0;
        std::vector<std::pair<std::string, std::string>> holders;
    };
    std::map<std::string, LossHeld> loss_copies;
    bool pd_state_optimal = false;
    bool vwc_on = false;
    bool pd_vwc_on = false;
    bool pd_vwc_supported = false;
    bool pd_vwc_always_on = false;
    bool spdk_took_over = false;
    SpdkAppPin spdk_app;  // the application that took the group over
    // The holder left an operation unanswered and still runs (traced, or not yet ended after the
    // kill): the queues it may still submit on are neither requeued nor reset meanwhile.
    bool spdk_holder_silent = false;
    // The core the holder's commands go to, as it was when it began serving the holder (the
    // takeover, or the group's move onto it), and what the core before it may have left running.
    SpdkCoreMark spdk_serving_core;
    SpdkCoreLeft spdk_core_left;
    // Whether a requeue or reset of the queues must wait for the holder (logged when it must).
    bool spdk_holder_blocks(const char* what) const;
    bool legacy_offsets_sent = false;
    bool ignore_write_hole_pending = false;
    uint64_t uuid = 0;
    std::mutex failed_start_vds_mutex;
    std::set<GPUNVMeDev*> failed_start_vds;
    // VDs whose device the kernel would not stop when the group went out of service, as something
    // held it open: the worker stops them once they are let go. By VD id, the last error other than
    // being held that a stop of it logged (0 none).
    std::map<int32_t, int> held_vds;
    std::string nqn;
    std::string model;
    std::string vendor;
    std::string serial;
    std::string fw_rev = FW_REV;
    std::unique_ptr<DGStripeAllocator> allocator;
    uint64_t block_num = 0;
    uint32_t dsm_max_nlb = 0;
    int64_t alloc_epoch = 0;
    int64_t alloc_tbl_off[2] = {0, 0};
    uint64_t alloc_tbl_aval[2] = {0, 0};
    bool alloc_meta_loaded = false;
    bool alloc_info_changed = false;
    bool alloc_meta_need_rewrite = false;
    qrapi::DriveGroupJournalMode journal_mode = qrapi::DGJ_ALWAYS_OFF;
    uint64_t journal_offset = 0;
    uint64_t journal_size = 0;
    int64_t transform_journal_offset = 0;
    uint64_t transform_journal_size = 0;
    uint64_t active_journal_pdmask = 0;
    uint64_t saved_journal_pdmask = 0;
    uint64_t active_rebuild_journal_pdmask = 0;
    uint64_t saved_rebuild_journal_pdmask = 0;
    int32_t transforming_vd_id = -1;
    // The layout version the first scan found (0: none), kept with the saved masks.
    uint32_t journal_version = 0;
    CopybackTask copyback;
    std::unique_ptr<qrcore::CoreDGInfo> update_info;
    std::map<int32_t, bool> changed_vds;
    std::map<uint8_t, uint32_t> dg_event_codes;
    std::map<uint8_t, uint32_t> vd_event_codes;

    // The PD instances (bit each) a core serving the group may send member commands to, a running
    // copyback's destination included.
    uint32_t member_insts() const;

private:
    // The hand-over's steps; the holder record is cleared only with `clear_holder`.
    int spdk_release(bool clear_holder);
    // The PD instances an SPDK holder's commands may reach: those the core was told at its start
    // and those serving since.
    uint32_t spdk_reach_insts() const;
    // A block the replay can apply without writing outside the members' data areas: 0 or -2.
    template <typename Meta>
    int check_journal_meta_bounds(const Meta& meta, uint32_t slot) const;
    // The member range [lba, lba + nlb) lies in the member's data area.
    bool journal_range_in_data_area(uint64_t lba, uint64_t nlb) const;
    // The copyback destination when a copyback runs and member `pd_idx` is its source, else null.
    std::shared_ptr<QorinPhysicalDrive> journal_copyback_mirror(uint32_t pd_idx) const;
    // The PD ids the current replay call waits for (its reads skip these drives).
    std::vector<int32_t> journal_waiting;

    // Sets (`on`) or clears `bits` of `flags`; true when any changed.
    bool change_flags(uint32_t bits, bool on);
    // The state becomes `s` while the running controller is still online, else OFFLINE.
    void settle_state(qrapi::DriveGroupState s);
    bool ctlr_online() const;
    static void log_event(uint64_t code, const std::map<std::string, std::string>& keys);
    // The CPU socket of the running controller's NUMA node; -1 without one.
    int32_t ctlr_socket_idx() const;
    // One word per member for the kernel records: instance << 16 | state; then a running
    // copyback's destination's, where there is room.
    void fill_member_words(uint32_t* words) const;
    // A VD start job: `start` with what the group gave it; -17 joins `failed_start_vds`.
    int start_vd_with(GPUNVMeDev& vd, const VDGroupView& view, const qrapi::AllocRanges& ranges);
    // Clears the namespace table of every VD on `c` when it is online.
    void clear_ns_tables(const std::shared_ptr<QorinController>& c);
    void mark_go_offline();
    // Sends one VD's namespace table; a failure marks the VD. The controller's answer.
    int send_ns_table(GPUNVMeDev& vd);
    // The consistency-check task of the running controller; an empty task when there is none.
    qrapi::CCTask cc_task() const;
    // Stores a background-task speed; true when it changed (and was persisted).
    bool store_speed(qrapi::RebuildSpeed& field, qrapi::RebuildSpeed speed);
};
