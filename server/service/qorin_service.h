// The management daemon's one central object: it owns every live resource (physical drives, drive
// groups, MD drive groups, controllers with their core clients, remote and exported NVMe-oF
// targets, the boot-drive mirror), keeps references to the process-wide managers, runs the worker
// and queues device events. The request handlers of the management API are its methods too; each
// area declares its own below and defines them in server/api/.
//
// One mutex, `state_lock`, serialises everything that reads or changes this state. Taken as the
// state lock (std::unique_lock<StateLock>) its release runs `commit` first; taken plainly
// (`state_lock.plain()`) it commits nothing. Members from `cleaner` to `shutdown_stage` are touched
// only under it, except that the worker reads `worker_running` and advances `pass_count` before it
// tries the lock; `initialized` and `controller_online` are read without it. `pd_events` has a mutex of its own, always taken after the service mutex.
#pragma once

#include "server/api/qorin_rpc_list.h"
#include "server/service/loss_look.h"
#include "server/service/pd_change_event.h"
#include "server/service/state_lock.h"

#include "server/config/foreign_config.h"
#include "server/config/meta_config_drive.h"
#include "server/dg/qorin_drive_group.h"
#include "server/dg/spdk_gone_holder.h"

#include "common/base/scope_cleaner.h"

#include "qorinapi_async.pb.h"
#include "qorinapi_public.pb.h"
#include "qorincore.pb.h"

#include <array>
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
#include <thread>
#include <vector>

class CCManager;
class ExportedTarget;
class GPUNVMeDev;
class NVMeFabricTarget;
class QorinConfig;
class QorinController;
class QorinCoreClient;
class QorinEventDB;
class QorinHandle;
class QorinHotspareManager;
class QorinLedManager;
class QorinMDDrive;
class QorinMDDriveGroup;
class QorinPhysicalDrive;
class ResourceUpdateNotifier;

using DGMap = std::map<int32_t, std::shared_ptr<QorinDriveGroup>>;
// The step that made a commit's loop start again.
enum class CommitStep : int;

// The daemon's default RPC port; the core daemon of controller N listens on port + N + 1.
inline constexpr int QORIN_SERVER_DEFAULT_PORT = 50056;
// A commit that has restarted its loop this often ends with an error line; the next one tries again.
inline constexpr int COMMIT_MAX_RESTARTS = 16;
// The writes that make an engine's report durable, at most, before the commit takes over.
inline constexpr int REPORT_WRITE_ATTEMPTS = 3;
// The engine ends a write held for an unconfirmed member failure in an error this long after the
// failure: past it, a group whose loss no drive's configuration copy holds yet gains nothing by
// keeping its controller's engine running as it is.
inline constexpr std::chrono::seconds LOSS_RECORD_BOUND{20};
// The engine reports a member it finds gone within milliseconds of its removal while it has I/O for
// it (an idle one, maybe never): the pause of the member's controller waits this long at most for
// that report, so that the engine holds no write for it through the pause.
inline constexpr std::chrono::milliseconds REMOVAL_REPORT_WAIT{1000};
// The worker's periodic steps run on the passes whose number is a multiple of these.
inline constexpr uint64_t WORKER_MAINTENANCE_PASSES = 8;
inline constexpr uint64_t WORKER_STATUS_PASSES = 32;
// The event log's bound: the worker trims it back to the newest this many.
inline constexpr int64_t WORKER_EVENTS_KEPT = 1000;

class QorinService {
public:
    QorinService(std::shared_ptr<QorinHandle> handle, std::shared_ptr<QorinConfig> config,
                 std::shared_ptr<ResourceUpdateNotifier> notifier, int port = QORIN_SERVER_DEFAULT_PORT);
    // Shutdown must have joined the worker before: a joinable worker ends the process here. The
    // clean-ups still on `cleaner` run first, then the members go in reverse order.
    ~QorinService();
    QorinService(const QorinService&) = delete;
    QorinService& operator=(const QorinService&) = delete;

    // Obtains the LED, CC and hotspare managers and the event log, registering their releases on
    // `cleaner`: 0, or -22 with every manager obtained so far released again.
    int PrepareMgrs();
    // Builds every resource from the stored configuration and starts the worker
    // (qorin_service_init.cpp); `locked` when the caller holds the service mutex already, else it is
    // taken as the state lock. 0; -114 when already initialised; -107 when a core daemon does not
    // answer; -5 for an exported target or a drive that cannot be built; -4 for an MD group; a
    // drive group's own error. What was built before a failure stays for Shutdown.
    int Initialize(bool locked);
    // Whether an orderly stop may begin: false while a VD is busy (qorin_service_shutdown.cpp).
    bool PrepareShutdown();
    // Stops the worker and takes the whole system down; never fails. Also after a failed Initialize.
    void Shutdown();
    // Sets `worker_running` and starts `worker_thread_func` on `worker`.
    void start_worker();
    // The worker loop (qorin_service_worker.cpp): passes while `worker_running`, one second of sleep
    // (the process clock's) after each pass that ends BUSY or DONE, then `pass_count` advances; a
    // pass that ends COMMITTED_EARLY is repeated at once under the same number.
    void worker_thread_func();
    enum class WorkerPassEnd { BUSY, COMMITTED_EARLY, DONE };
    // One pass: nothing when the service mutex is busy; else the controllers' core sync, the
    // early-commit chain, the periodic steps that `pass_count` selects, and the commit.
    WorkerPassEnd worker_pass();
    // The pass's steps, under the service mutex. The periodic ones act only on the passes whose
    // `pass_count` selects them.
    // SMART (every 32nd pass) and reservation checks (every 8th) of every drive; non-zero when one
    // reported a change.
    int check_pd_status();
    void retry_start_vds();
    // Every pass: the VDs of groups out of service that were held open go once they are let go.
    void stop_held_vds();
    // Trims the event log to its newest WORKER_EVENTS_KEPT events (every 8th pass).
    void purge_events();
    // Every 8th pass: check_md_dg_slaves, then each MD group's status.
    void check_md_dg_status();
    // Drops the drives that another node has taken into one of its MD groups.
    void check_md_dg_slaves();
    // Logs the boot-drive mirror's state changes as events and stores its records when one changed.
    void check_md_status();
    // LBA-alert fixing and the SPDK mailboxes: declared with their own sources below.

    // The commit flow (qorin_service_commit.cpp). `manual` only names the caller in the start line.
    void commit(bool manual);
    // The configuration file; with `with_drives` also the configuration copies on the drives that
    // keep one. 0 or negative.
    int write_config(bool with_drives);
    int write_config_with_drives(const std::function<void()>& durable = {});
    // The drives that keep a configuration copy: all but MD members and the members of a group in
    // rescue mode or not managed (named with `warn`).
    std::vector<std::shared_ptr<QorinPhysicalDrive>> copy_keeping_drives(bool warn);
    bool keeps_copy(const QorinPhysicalDrive& pd) const;
    // The look at every group's losses against the copies of the copy-keeping drives as they are now,
    // drawn again only when something it is drawn from changed. A reference into it holds until the
    // next call.
    const LossLook& losses();
    // The one question every path that acts as if a member were gone for good asks: the members of
    // `dg` lost with no configuration copy holding the loss (QorinConfig::unrecorded_losses). Until a
    // copy holds it the group acknowledges no write without them, no engine starts again serving the
    // group, and no drive takes their place.
    std::vector<std::string> unrecorded_losses(const QorinDriveGroup& dg);
    // Whether a group in service, or offline for it, has a loss that waits for a copy to hold it: its
    // copies are then tried again at every write, not at their pause.
    bool losses_wait_for_record();
    // "PD1(guid), PD3(guid)": a GUID alone for a drive no longer here.
    std::string loss_names(const std::vector<std::string>& guids) const;
    // One ParallelRunner job per group of `dgs` (ascending id) that `filter` accepts: the smallest
    // non-zero job result, 0 when all returned 0.
    int dg_parallel_exec(const std::function<bool(QorinDriveGroup&)>& filter,
                         const std::function<int(QorinDriveGroup&)>& action);
    // pre_resume of every paused active group: -11 when one failed, else write_config(true).
    int dg_pre_resume();
    void unset_transient_flags();
    // Clears the bits set in both a transient-flag word and its clear-on-commit mask from both;
    // the bits that went.
    static uint32_t clear_transient_done(uint32_t& raised, uint32_t& done);
    // True when a group's VD was picked for a transform (the commit then loops again).
    bool pick_transform_dg_vd();
    // Whether a new transform may be picked.
    bool transforming_state_changed();

    // Core results and resume information (qorin_service_core.cpp).
    std::unique_ptr<qrcore::CoreResumeInfo> build_core_resume_info(const std::shared_ptr<QorinController>& ctlr);
    void clear_core_resume_info(const std::shared_ptr<QorinController>& ctlr);
    bool check_controller_events();
    bool check_rebuild_status();
    void clear_rebuild_status();
    bool check_cc_status();
    void check_core_events();
    void restart_controller_locked(int ctlr_id);
    // Takes the state lock itself; 0.
    int restart_controller(int ctlr_id);
    // Takes the state lock itself.
    void break_gdev(int ctlr_id);

    // Device events (qorin_service_pd_events.cpp). The queue operations and the entry points that
    // only queue run on any thread and take `pd_events_mutex` only to append.
    void queue_pd_added(const std::string& guid, bool ignore_if_present);
    void queue_pd_removed(const std::string& guid);
    void queue_disk_added(const std::string& devname, bool ignore_if_present);
    void queue_disk_removed(const std::string& devname);
    void queue_part_added(const std::string& part_uuid, bool ignore_if_present);
    void queue_part_removed(const std::string& part_uuid);
    void queue_nvme_subsys_added(const std::string& nqn);
    void queue_pd_lba_alert(const std::string& guid);
    // The kernel module's event types: 0 drive added, 1 removed, 2 reset, 3 error, 4 LBA alert.
    void handle_qorin_event(int type, std::string nqn);
    void handle_nvme_subsys_add_event(std::string nqn);
    void handle_disk_added(const std::string& devname, const std::vector<std::string>& devlinks);
    void handle_disk_removed(const std::string& devname);
    void handle_part_added(const std::string& part_uuid);
    void handle_part_removed(const std::string& part_uuid);
    // A remote target's namespace reports, WWID -> true for added; true.
    bool nvmeof_event_callback(const std::map<std::string, bool>& events);
    // Under the service mutex: handles every queued event, oldest first; true when there was one.
    bool process_pd_change_event();
    void handle_pd_added(const std::string& name, int kind, bool ignore_if_present);
    void handle_pd_removed(const std::string& name, int kind);
    // A removal that reached the daemon before the engine's report of the drive, a member of a
    // serving group: noted in `unreported_removals`.
    void note_unreported_removal(const QorinPhysicalDrive& pd);
    void handle_nvme_subsys_added(const std::string& nqn);
    bool find_pd_guid_from_part_uuid(const std::string& part_uuid, std::string& guid) const;
    void mark_pd_lba_alert(const std::string& guid);
    void handle_pd_reset();
    void handle_pd_error();
    // Remote and exported target upkeep; each acts only on passes whose `pass_count` is a multiple of 8.
    void refresh_nvmeof_targets();
    void retry_nvmet_exports();
    // Records a drive that takes over an MD member's identity, creates it and enters it in `pds`;
    // none (and no record left behind) when the drive cannot be created.
    std::shared_ptr<QorinPhysicalDrive> create_md_replacement_pd(const std::string& guid,
                                                                 const qrapi::PhysicalDriveConfig& tmpl,
                                                                 uint32_t timeout_ms, bool md_member);

    // Replaces a failed member of a degraded RAID or MD group by a registered hotspare
    // (qorin_service_hotspare.cpp); true when one was replaced.
    bool check_hotspare();
    // Members the GPU engine reported failed or missing in the shared page; true when a group has one,
    // so the pass commits and the group shows its degraded state at once.
    bool check_gpu_reported_pds();
    void report_watcher_func();

    // Stripe caches (qorin_service_stripecache.cpp); the caller holds the service mutex.
    // Links `backend` and its cache VD `cache` in the kernel module (`iu_shift` and `new_cache` go
    // into the create record) and in the objects, persisting the backend's record. -22 when either
    // is missing or already in a pair; 0 without touching the objects when the module already holds
    // the pair (-17); else the module's result.
    int stripecache_create(GPUNVMeDev* backend, GPUNVMeDev* cache, int iu_shift, bool new_cache);
    // Links every pair that the stored configuration records for the groups in `dgs` again; 0, or
    // the result of the first pair that failed (the rest are not linked).
    int stripecache_initialize();

    // The member rules of a new drive group (server/api/drive_group_handlers.cpp): whether `count`
    // drives may form a group of `mode`, and none or the reason why `drives` may not.
    static bool _dg_valid_pd_count(qrapi::DriveGroupMode mode, int count);
    std::optional<std::string> _dg_check_pds(qrapi::DriveGroupMode mode,
                                             const std::vector<std::shared_ptr<QorinPhysicalDrive>>& drives) const;

    // Controller choice (qorin_service_ctlr_choice.cpp); the caller holds the service mutex.
    // The groups running on controller `ctlr_id`, in ascending group id.
    std::vector<std::shared_ptr<QorinDriveGroup>> get_running_dgs(uint32_t ctlr_id);
    // The controller a new group over `drives` runs on: the online one with the fewest running
    // groups, among equals the first on the drives' preferred NUMA node, else the lowest id; -1
    // when no controller is online.
    int find_available_ctlr(const std::vector<std::shared_ptr<QorinPhysicalDrive>>& drives);

    // LBA alerts (qorin_service_lba_alert.cpp). Ends the controllers' finished range fixes and
    // adds the ids of the ONLINE controllers that may start a new one to `free_ctlrs`.
    void check_lba_alert_stage(std::set<int>& free_ctlrs);
    // Reads the drives' alerted ranges and, one range per drive and pass, wipes it (a drive in no
    // group), hands it to the group's controller, or starts a consistency check of the group.
    void handle_pds_lba_alert();

    // The SPDK application's take-over and hand-over requests (qorin_service_spdk_status.cpp);
    // nothing without the SPDK page.
    void handle_spdk_status();

    // Drive-group lookups (server/api/drive_group_lookup.cpp); no lock of their own, the caller holds
    // the service mutex. A RAID group by id, or the first in ascending id with that 64-bit uuid; an
    // MD group by id, or the first in ascending id whose array uuid text is `md_uuid`. Empty when
    // none matches.
    std::shared_ptr<QorinDriveGroup> get_dg(int dg_id) const;
    std::shared_ptr<QorinDriveGroup> get_dg(unsigned long dg_uuid) const;
    std::shared_ptr<QorinMDDriveGroup> get_md_dg(int dg_id) const;
    std::shared_ptr<QorinMDDriveGroup> get_md_dg(const std::string& md_uuid) const;

    // Whether a controller of `ctlrs` is ONLINE (walked in id order); false for an empty map. Called
    // under the service mutex (qorin_service_ctlr_choice.cpp).
    bool is_controllers_available() const;
    // Stores `is_controllers_available()` into `controller_online`; under the service mutex, at the
    // end of each commit and by the lifecycle.
    void update_controller_online();

    // The drives by PD id for the requests that take no service mutex (the debug I/O pause). Published
    // under the service mutex at the end of each commit and by Initialize and Shutdown (empty); a
    // drive gone since then reads as absent (qorin_service_pd_snapshot.cpp).
    using PDSnapshot = std::map<int32_t, std::weak_ptr<QorinPhysicalDrive>>;
    void publish_pd_snapshot();
    std::shared_ptr<const PDSnapshot> pd_snapshot() const { return pd_snapshot_.load(std::memory_order_acquire); }

    // Whether an exported target has the transport, family, interface and service id of `info`
    // (not its address); under the service mutex (server/api/nvmeof_target_handlers.cpp).
    bool is_exported_target(const qrapi::ExportedTargetInfo& info);

    // Foreign configurations (server/api/foreign_scan.cpp), under the service mutex. The scan reads
    // the configuration copy of every foreign drive into the three maps (passed empty): the foreign
    // drives by GUID, the foreign groups by uuid and the newest copy of each configuration. Nothing
    // read from a drive can stop the process: what a copy lacks makes its items not importable.
    using ForeignPDMap = std::map<std::string, ForeignPD>;
    using ForeignDGMap = std::map<uint64_t, ForeignDG>;
    using ForeignConfigMap = std::map<qorin_conf_uuid_t, std::shared_ptr<ForeignConfig>>;
    void scan_foreign(ForeignPDMap& foreign_pds, ForeignDGMap& foreign_dgs, ForeignConfigMap& configs);
    // Whether the group (or the drive, as a global hotspare) can be imported; otherwise false with
    // the reason lines, each ending in a line feed, appended to `reasons`.
    bool is_importable_dg(const ForeignDG& dg, const std::shared_ptr<ForeignConfig>& conf,
                          const ForeignPDMap& foreign_pds, std::ostream& reasons);
    bool is_importable_hotspare(const std::string& guid, const std::shared_ptr<ForeignConfig>& conf,
                                std::ostream& reasons);

    // The asynchronous API's snapshot (server/api/managed_resources.cpp): every resource under the
    // plain lock; 0.
    int get_managed_resources(qrapi::ManagedResourcesInfo* reply);
    // Its parts, called in this order with the service mutex held; each appends to its own field.
    void attach_managed_pds(qrapi::ManagedResourcesInfo* info);
    void attach_managed_cxs(qrapi::ManagedResourcesInfo* info);
    void attach_managed_dgs(qrapi::ManagedResourcesInfo* info);
    void attach_managed_vds(qrapi::ManagedResourcesInfo* info);
    void attach_managed_ets(qrapi::ManagedResourcesInfo* info);
    void attach_managed_rts(qrapi::ManagedResourcesInfo* info);
    void attach_managed_cc(qrapi::ManagedResourcesInfo* info);

    // The request handlers of the management API (server/api/), one per entry of the RPC list; the
    // front ends return their status unchanged.
#define QORIN_DECLARE_HANDLER(service, rpc, request, reply) QORIN_RPC_SIGNATURE(rpc, request, reply);
    QORIN_RPC_LIST(QORIN_DECLARE_HANDLER)
#undef QORIN_DECLARE_HANDLER

    // Members, in the order that construction and destruction follow.
    StateLock state_lock{this};
    // Both are written under the service mutex (`initialized` by Initialize and Shutdown with release,
    // `controller_online` at the end of each commit) and read without it by the request
    // preconditions, which must not wait for a request that holds the mutex.
    std::atomic<bool> initialized{false};
    std::atomic<bool> controller_online{false};
    std::atomic<std::shared_ptr<const PDSnapshot>> pd_snapshot_{std::make_shared<const PDSnapshot>()};
    std::unique_ptr<ScopeCleaner> cleaner = std::make_unique<ScopeCleaner>();
    PDMap pds;  // by GUID
    DGMap dgs;
    std::map<int32_t, std::shared_ptr<QorinMDDriveGroup>> md_dgs;
    ControllerMap ctlrs;
    std::map<int32_t, std::shared_ptr<QorinCoreClient>> core_clients;
    std::shared_ptr<QorinMDDrive> md_drive;
    std::map<int32_t, std::shared_ptr<NVMeFabricTarget>> remote_targets;
    std::map<int32_t, std::shared_ptr<ExportedTarget>> exported_targets;
    std::shared_ptr<QorinHotspareManager> hotspare_mgr;
    std::shared_ptr<QorinLedManager> led_mgr;
    std::shared_ptr<QorinEventDB> event_db;
    std::shared_ptr<CCManager> cc_mgr;
    std::shared_ptr<QorinHandle> handle;
    std::shared_ptr<QorinConfig> config;
    std::shared_ptr<ResourceUpdateNotifier> notifier;
    int port = QORIN_SERVER_DEFAULT_PORT;
    std::thread worker;
    // Takes the engine's member reports up as they come (a few milliseconds), beside the worker's
    // one-second passes; runs while `worker_running`.
    std::thread report_watcher;
    // Both change outside the mutex (set and cleared by the lifecycle, advanced by the worker).
    std::atomic<bool> worker_running{false};
    std::atomic<uint64_t> pass_count{0};
    int transform_dg_id = -1;
    int shutdown_stage = 0;  // 0 running, 1 Shutdown has begun, 2 the final commit is done
    std::list<PDChangeEvent> pd_events;  // oldest first
    std::mutex pd_events_mutex;
    std::array<int32_t, 8> spdk_acked_versions;  // set by Initialize when the SPDK page is mapped
    // Per group, the takeover version left for a pass because its poster had not named its PID
    // namespace yet.
    std::array<uint32_t, 8> spdk_asker_waited{};
    // Per group slot, the wait for what an SPDK application that ended holding the slot's group may
    // have left running; it outlives the group (deleted or made again under the same id).
    std::array<SpdkGoneHolder, 8> spdk_gone{};
    // How long Initialize waits for each core daemon; tests shorten it.
    int core_connect_secs = 5;
    // The controllers whose pause this commit pass holds back (see hold_unrecorded_losses).
    std::set<uint32_t> held_ctlrs;
    LossLook loss_look;
    // The event log is held for a drive's removal until the commit's first pass checked the losses.
    bool events_held = false;
    // The copies the last check of the losses saw, by GUID with the drive's name and the epoch held:
    // a loss on one of them then and on no copy now was held by those (check_loss_records). Taken
    // again only when the look was drawn again.
    struct CheckedCopy {
        std::string guid;
        std::string name;
        uint64_t epoch = 0;
    };
    std::vector<CheckedCopy> checked_copies;
    uint64_t checked_draw = 0;
    // Members of serving groups removed before their engine reported them: when, by GUID.
    std::map<std::string, std::chrono::steady_clock::time_point> unreported_removals;
    // A commit after the start has run: a group's engine starts again from then on.
    bool groups_started = false;

private:
    // Initialize's steps: the shared pages' reset, the core daemons' clients (0 or -107), the remote
    // targets with their first refresh, the drives on parallel jobs (the smallest job result) and
    // the drive groups (0 or the failed group's code).
    void reset_shared_pages();
    int connect_cores();
    void connect_remote_targets();
    int init_pds();
    int init_dgs();

    // The revalidation loop's steps, then those after it; the step that failed, or NONE.
    CommitStep revalidation_pass();
    CommitStep activation_pass();
    // The commit's steps, in order. The bool ones are false and the int ones non-zero when the loop
    // must start again.
    void revalidate_pds();
    bool revalidate_ctlrs();
    bool sync_ctlrs();
    int revalidate_dgs();
    void revalidate_md_dgs();
    bool apply_ctlr_transients();
    // A member's loss is acknowledged (the writes the engine holds for its report, or an engine
    // started again without the member) only once a drive's configuration copy holds it. While no
    // copy does, the group's controller is not paused, so that its engine holds those writes (and
    // ends them in an error at its bound), and the group is listed with the state its members give;
    // past LOSS_RECORD_BOUND, or when the controller's engine must start again anyway (the daemon's
    // start among them), the group goes offline until a copy holds the loss, and comes back then.
    // Sets `held_ctlrs` for this pass.
    void hold_unrecorded_losses();
    // The one check of every group's losses against the copies as they are now, run at the start of
    // every pass and after every write: a group in service with a loss no copy holds goes offline
    // at once unless the engine still holds the writes of that member's report within the bound (a
    // loss held by a copy before, whose copy went: its drive pulled, failed, deleted, exported, put
    // back, or its copy broken or still out); one held offline for a loss comes back once a copy
    // holds it. Keeps each group's `loss_copies`. True when a group went offline or came back.
    bool check_loss_records();
    // Why no copy of `holders` (the drives whose copies held a loss: GUID and name) counts now, for the
    // reason line.
    std::string copies_gone(const std::vector<std::pair<std::string, std::string>>& holders) const;
    // After the groups' revalidation: the steps that waited for a loss's record (a journal's replay,
    // a copyback's destination) get a write that records it; a group whose loss no copy holds even
    // then goes offline until one does. True when the pass must start again.
    bool settle_loss_record_waits();
    // When the earliest of the engine's reports still to be confirmed on the group's members and
    // lost drives (`lost`) was taken up: the engine holds the writes that left them out meanwhile,
    // up to its bound.
    std::optional<std::chrono::steady_clock::time_point> held_writes_since(const QorinDriveGroup& dg,
                                                                           const std::vector<std::string>& lost) const;
    // The controllers whose pause waits for a loss's record.
    std::set<uint32_t> ctlrs_holding_writes();
    // The controllers whose pause waits for their engine's report of a member's removal (up to
    // REMOVAL_REPORT_WAIT); forgets the removals that wait no more.
    std::set<uint32_t> ctlrs_awaiting_removal_reports();
    // Every controller whose pause this pass holds back: the two above.
    std::set<uint32_t> ctlrs_to_hold();
    // Before the engines start again: true when a group about to be resumed on one went offline.
    bool offline_unrecorded_before_resume();
    void offline_for_loss_record(QorinDriveGroup& dg, const std::vector<std::string>& lost, const std::string& why);
    // After a write that left the file holding every change: the engine's reports whose drive no
    // group's unrecorded loss names.
    void confirm_recorded_reports();
    bool resume_ctlrs();
    DGMap::iterator refused_dg(int id, const qrcore::CoreResumeInfo& info);
    int resume_dgs();
    void push_config_change();
    // Stores the events held for a removal (process_pd_change_event).
    void release_held_events();
};
