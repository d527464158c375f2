// The shared simulated machine with the GPU RAID engine running in the test process: emulated
// drives and the block layer of the kernel-module stand-in, a small simulated GPU, and the core
// service with its GPU device. Drive groups come up in the management daemon's order: PD reset
// (and doorbell forwarding), group create, queue reset, namespace tables, launcher resume with
// records built from the drives' query records, group resume, VD start.
#pragma once

#include "core/qorin_core.h"
#include "tests/support/sim_machine.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

struct SimGpu;

// The device-creation request the management daemon (this process) sends for `gpu` on controller 0.
qrcore::GdevCreateReq gdev_create_request(const SimGpu& gpu, uint64_t pd_timeout_sec = 30);

// `len` bytes of a reproducible random pattern.
std::vector<uint8_t> random_pattern(size_t len, uint64_t seed);

struct SimVdSpec {
    int vd_id = 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // allocation ranges {offset, len} in stripes
    // A VD laid out by the legacy rotation (ranges of whole stripe groups), and how many of its
    // stripes are already in the current one.
    bool need_transform = false;
    uint64_t transformed_pos = 0;
};

struct SimGroupLayout {
    int dg = 0;
    qrapi::DriveGroupMode mode = qrapi::DGM_RAID5;
    std::vector<size_t> drives;        // emulated drives, in member order
    unsigned strip_shift = 0;
    uint64_t stripes = 0;              // 0: as many as the smallest member holds, in whole stripe groups
    std::vector<SimVdSpec> vds;        // empty: VD 0 over every stripe
    uint32_t dsm_max_nlb = 0;
    bool readonly = false;
    bool forwarding = false;           // members rung through the module's fake doorbells
    uint32_t io_queues = 0;            // I/O queues the members announce; 0: what their records say
    std::map<size_t, qrapi::PhysicalDriveState> pd_state;  // by member index; default ONLINE
    std::map<size_t, uint64_t> rebuild_pos;                // by member index, sectors
    std::map<size_t, bool> notsupp_dealloc;
    std::map<size_t, bool> vwc_on;
    // Background work the management daemon asks for: the group state (UNKNOWN: OPTIMAL, or
    // DEGRADED with members not ONLINE), its sync position, zero initialisation, consistency check
    // policy, rebuild speed, and a copyback from member `copyback_src` onto the last drive listed.
    qrapi::DriveGroupState state = qrapi::DGS_UNKNOWN;
    uint64_t sync_pos = 0;
    bool zero_init = false;
    qrapi::CCPolicy cc_type = qrapi::CCP_NONE;
    qrapi::RebuildSpeed rebuild_speed = qrapi::RBS_NORMAL;
    int copyback_src = -1;
    uint64_t journal_lba_off = 0;      // member 4-KiB block of the main journal; 0: none
    bool rebuild_journal = false;      // the background tasks' writes go through the rebuild journal
    std::map<size_t, uint64_t> tj_lba_off;  // by member index: 4-KiB block of its transform-journal area
    bool ure_repair = false;
    bool pd_support_wu = false;
    bool kernel_vds = true;            // false: the VDs stay out of the block layer (SPDK serves them)
    int transforming_vd = -1;          // the VD the group transforms now
};

// The legacy-offset list the management daemon sends for `g`: per range of a VD still needing the
// transform and not wholly transformed, its stripe groups, parity offset and transformed boundary.
qrapi::DGLegacyOffsetList sim_legacy_offsets(const SimGroupLayout& g);

class SimEngineMachine : public SimMachine {
public:
    SimEngineMachine();
    ~SimEngineMachine();

    // The stand-in with `drives` emulated drives (and the block layer unless a test plays the host
    // itself, with its FUSE export when `with_fuse`), a GPU of `sms` multiprocessors, `queues` active
    // group queues per group, and the core with its device.
    bool start_engine(int drives, int sms = 5, uint32_t queues = 3, uint64_t pd_timeout_sec = 30,
                      bool with_block = true, bool with_fuse = false);
    // The GPU and the core with its device on a stand-in a test started itself.
    bool start_core(int sms = 5, uint64_t pd_timeout_sec = 30);
    // The core's end, as its process ends: its launcher stopped (the engine drains first), its
    // device removed and its control device closed.
    void end_core();
    // Hands emulated drive `i` to the module as PD i once (group bring-up does it for its members);
    // its PD instance, or a negative errno.
    int adopt(size_t i);
    // Brings group `g` up; 0, or a negative errno of the module, or -EIO for a refused core call.
    int bring_up(const SimGroupLayout& g);

    // The group description the commit flow hands the core for `g`, from the drives' query records.
    qrcore::CoreDGInfo dg_info(const SimGroupLayout& g, bool qp_reset);
    // Resume info with every group brought up active; `update` groups get a new description.
    qrcore::CoreResumeInfo resume_info(const std::vector<int>& update, bool qp_reset);
    grpc::Status launcher_pause();
    grpc::Status launcher_resume(const qrcore::CoreResumeInfo& info);
    // The management daemon's pause of one group with its requeue and queue reset, and its resume.
    int pause_group(int dg);
    int resume_group(int dg);
    // The namespace table of `vd` sent again (cleared first) with its transformed position, then the
    // group's legacy offsets, as the daemon does for a transforming VD before each resume.
    int send_vd_tables(int dg, int vd);

    int instance(size_t drive) const { return instances.at(drive); }
    // Queue `qid` of group `dg` as a host sees it (tests without the block layer).
    NvmeHostQueue host_queue(int dg, int qid);
    // The Kern pool of node 0: the pages hosts put their data in.
    ArenaPages kern_pages() { return ArenaPages(arena(), arena().dma_pool().kern_page_base[0], arena().dma_pool().kern_pgnr); }
    uint64_t vd_bytes(int dg, int vd) { return block->vd_bytes(qorin_vd_dev_id(dg, vd)); }
    int io(int dg, int vd, BlockOp op, uint64_t off, uint64_t len, void* buf) {
        return block->io(qorin_vd_dev_id(dg, vd), op, off, len, buf);
    }
    SharedIPC& shared_ipc() { return *core->shared_ipc; }
    PrivateIPC& priv_ipc() { return *core->priv_ipc; }
    // The PD state word of drive i's instance.
    int32_t pd_state(size_t drive);
    // 4-KiB blocks [first, first + n) of emulated drive `drive` as its medium holds them, and
    // the same blocks spoilt behind the engine's back (a medium that rotted).
    std::vector<uint8_t> drive_blocks_now(size_t drive, uint64_t first, uint64_t n);
    bool rot_drive_blocks(size_t drive, uint64_t first, uint64_t n);
    // Fetches the core's events (as the controller's status collector does).
    qrcore::GdevFetchStatusRes fetch_status();
    // The task status of group `dg` in `res` into *out; false when `res` has none.
    static bool rebuild_status_of(const qrcore::GdevFetchStatusRes& res, int dg, qrcore::GdevRebuildStatus* out);
    // Fetches them until `done` is satisfied with what came (true) or `seconds` passed (false).
    bool fetch_until(const std::function<bool(const qrcore::GdevFetchStatusRes&)>& done, int seconds = 60);

    // The management daemon's confirmation that a reported member failure is durable, which the
    // engine waits for before it acknowledges a write that left the member out. While set (the
    // default) a stand-in confirms every report within a millisecond or two, as a daemon would.
    std::atomic<bool> confirm_failures{true};
    // Confirms the current report of drive i's instance, as the daemon does once it is durable.
    void confirm_failure(size_t drive);

    // The engine's timer and the drives' fault clock as one clock (a drive takes it with
    // faults().set_clock(shared_clock_now)), process-wide as the timer is: the real clock plus what
    // tick_second moved.
    static uint64_t shared_clock_now();
    // Moves that clock a second ahead and lets the engine's warps look at it; then waits until every
    // drive did what was due by then (the engine's commands fetched, the completions due posted and
    // taken by the engine), so no second passes before the engine had the answers of the one before,
    // however slow its threads are. The wait also ends once `engine_gone` holds (after the core's
    // end nobody takes completions); false when only the hang guard ended it.
    bool tick_second(const std::function<bool()>& engine_gone = {});

    uint64_t drive_blocks = 0;  // 4-KiB blocks of each emulated drive
    std::unique_ptr<QorinCore> core;
    std::map<int, SimGroupLayout> groups;

private:
    int reset_pd(const SimGroupLayout& g, size_t drive);

    std::map<size_t, int> instances;
    std::map<size_t, qorin_pci_nvme_dev> records;  // by drive, as last queried
    std::atomic<bool> confirmer_running_{false};
    std::thread confirmer_;
    cpu_set_t cpus_{};
    std::chrono::milliseconds saved_period_{};
};

// A gtest fixture with one SimEngineMachine.
class SimEngineTest : public testing::Test {
protected:
    SimEngineMachine machine;
};
