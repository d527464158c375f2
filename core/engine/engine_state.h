// The engine's own state: what a launch derives from PrivateIPC (groups and members), the GPU page
// pool and its quarantine, RCMD and parity-job records, member-queue bookkeeping, per-warp command
// lists, stripe locks and the event channel. Device code of the one translation unit.
#pragma once

#include "core/engine/device_vars.h"
#include "core/engine/dg_prp.h"
#include "core/engine/event_ring.h"
#include "core/engine/fair_share.h"
#include "core/engine/gf_parity.h"
#include "core/engine/ns_translate.h"
#include "core/engine/nvme_defs.h"
#include "core/engine/p2g.h"
#include "core/engine/raid_layout.h"
#include "core/engine/range_lock.h"

inline constexpr unsigned RCMD_USER_SLOTS = 4096;   // journal slots of user commands
inline constexpr unsigned RCMD_SLOTS = 4128;        // then the background tasks' slots
inline constexpr unsigned RCMD_BYTES = 2048;
inline constexpr unsigned JOB_HEAD_BYTES = 24;
inline constexpr unsigned JOB_BYTES = 65536;
inline constexpr unsigned MAX_EXTENTS = 12;
inline constexpr unsigned MAX_MCMD = 640;
inline constexpr unsigned BATCH_STRIPES = 16;
inline constexpr unsigned MAX_JOB_GPU_PAGES = 640;
inline constexpr unsigned MCMD_MAX_BLOCKS = 32;     // blocks of one member command
inline constexpr unsigned PRP_SLOT_BYTES = 256;     // one member command's PRP list (<= 31 entries)
inline constexpr unsigned PRP_SLOTS_PER_PAGE = PAGE_BYTES / PRP_SLOT_BYTES;
inline constexpr unsigned DSM_RANGES_PER_CMD = 256;
inline constexpr unsigned MAX_POOL_PAGES = 1u << 20;
inline constexpr unsigned DG_QUEUE_ENTRIES = 512;
inline constexpr unsigned DG_QUEUES = 128;
inline constexpr unsigned PD_QUEUES = 64;
inline constexpr unsigned PD_QUEUE_MAX_ENTRIES = 512;  // the PD queue areas' size
inline constexpr unsigned MAX_RETRIES = 5;
inline constexpr unsigned MAX_POSITIONS = 32;          // members plus a copyback destination
inline constexpr uint8_t PDS_ONLINE = 1;
inline constexpr uint8_t PDS_REBUILD = 5;
inline constexpr int32_t PD_STATE_FAILED = 3;
inline constexpr int32_t PD_STATE_MISSING = 6;
inline constexpr uint64_t DRAIN_TIMEOUT_NS = 30ull * 1000000000ull;  // PD time-out 0 while stopping
inline constexpr uint64_t DEFAULT_TIMEOUT_NS = 30ull * 1000000000ull; // for a negative PD time-out
inline constexpr uint32_t QUARANTINE_MARK = 0x51414e54;  // in cq_index[1] of a member queue with abandoned commands
inline constexpr uint16_t NO_SLOT = 0xffff;

__device__ __forceinline__ uint64_t umin64(uint64_t a, uint64_t b) { return a < b ? a : b; }
__device__ __forceinline__ uint32_t umin32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// One member position of an active group, as this launch sees it.
struct EngMember {
    uint8_t inst;
    uint8_t state;
    uint8_t lba_shift;
    uint8_t flags;      // PDMAP_*
    uint32_t nsid;
    uint8_t usable;     // ONLINE or REBUILD, with a 512-byte to 4-KiB LBA size
    uint8_t pad;
    uint64_t tj_area;   // member block of its transform-journal area (rebuild journal), 0: none
};

struct EngDG {
    uint8_t active;
    uint8_t valid;       // a geometry the engine serves
    uint8_t readonly;
    uint8_t cb_src;      // copyback source position, or DGMAP_NO_COPYBACK
    uint8_t positions;   // members, plus the copyback destination
    uint8_t unsynced;    // INIT or RESYNC: parity at or past sync_pos is not to be trusted
    uint8_t ure_repair;  // rebuilt blocks of failed reads are written back
    uint8_t support_wu;  // every member takes Write Uncorrectable
    uint8_t rjrnl;       // the background tasks' writes go through the rebuild journal
    uint8_t transforming;  // this launch relocates rows of the group: reads of rows still to move take the stripe lock
    uint32_t listed;     // instances the host lists ONLINE or REBUILD: writes may count on them
    uint32_t dsm_max_nlb;
    uint32_t lo_nr;
    const LegacyOffsetEntry* lo;
    uint64_t jrnl_area;  // member block of the main journal, 0: not journaled
    RaidGeom geom;
    EngMember m[MAX_POSITIONS];
};

// What every warp may look at during a launch, beside `eng`.
struct EngLaunch {
    uint64_t gpu_base;      // physical address of the GPU pool's first page
    uint64_t gpu_dev_off;   // device minus physical of the GPU pool
    const uint64_t* gpu_paddr;  // physical address of each GPU pool page
    uint32_t gpu_pages;
    uint32_t first_page;    // the pages before it hold PrivateIPC
    uint32_t failed;        // PD instances failed in this launch (bit per instance)
    uint64_t answered_ns[32];  // per instance: its last answer
    uint64_t probed_ns[32];    // per instance: when it was last asked for a flush only to see it answer
    uint32_t members;       // PD instances of active groups' usable members
    uint32_t k2_started;
    uint32_t k2_stopped;
    uint64_t stop_seen_ns;  // when a primary warp first saw the stop (0: not yet)
    uint8_t inst_dg[32];    // instance -> group, 0xff none
    uint8_t inst_pos[32];   // instance -> position
    // Per failed instance: the number its failure was reported under (SharedIPC `pd_fail_seq`) and
    // when it failed; `fail_known` bit set once both are written.
    uint32_t fail_known;
    int32_t fail_seq[32];
    uint64_t fail_ns[32];
    // The last time-out scan of any warp (at first the launch's start), and when the engine last
    // came back from a stretch in which it did not look at all (0: not in this launch).
    unsigned long long looked_ns;
    unsigned long long sighted_ns;
};

// The GPU page pool and the parity batches allowed to hold pages, shared fairly among the groups.
struct PagePool {
    uint32_t lock;
    uint32_t top;
    uint32_t pjobs;        // parity batches holding pages now
    uint32_t pjob_limit;
    FairShare pages;
    FairShare batches;
};

// Bookkeeping of one member I/O queue; CIDs index `owner` (RCMD << 10 | MCMD, ~0 free).
struct PdQueue {
    uint32_t lock;
    uint16_t entries;
    uint16_t outstanding;
    uint16_t free_top;
    uint16_t ready;        // set up in this launch
    uint16_t full_said;    // the queue-full line was printed since the last submission
    uint64_t progress_ns;  // last answer, or the submission that found the queue idle
    uint16_t probe_slot;   // the CID slot a flush probe holds, NO_SLOT: none
    uint16_t free_cid[PD_QUEUE_MAX_ENTRIES];
    uint32_t owner[PD_QUEUE_MAX_ENTRIES];
};

// A serving warp of the secondary grid: its RCMD slots and the commands it runs.
struct K2Warp {
    uint32_t free_top;
    uint32_t active_nr;
    uint32_t known_failed;
    uint32_t pad;
    uint64_t next_scan_ns;  // time-out scan
    FairShare share;        // its RCMD slots among the groups
    uint16_t free[RCMD_USER_SLOTS];
    uint16_t active[RCMD_USER_SLOTS];
};

enum RcmdState : uint8_t { RS_FREE = 0, RS_LOCK, RS_PLAN, RS_SUBMIT, RS_WAIT, RS_DONE };
enum Flow : uint8_t { FLOW_NONE = 0, FLOW_FLUSH, FLOW_READ, FLOW_WRITE_COPIES, FLOW_PARITY, FLOW_DSM, FLOW_REPAIR, FLOW_FIX };
enum McmdState : uint8_t { MS_NEW = 0, MS_SUB, MS_DONE, MS_ABANDONED };

// One RCMD (2 KiB): a drive-group command from consumption to completion.
struct Rcmd {
    uint32_t pending;        // member commands in flight; reapers decrement
    uint8_t state;
    uint8_t flow;
    uint8_t dg;
    uint8_t opcode;
    uint16_t qid;
    uint16_t cid;
    uint16_t status;
    uint16_t owner;          // serving warp
    uint32_t n_ext;
    uint32_t mcmd_nr;        // member commands of the current round
    uint32_t ticket;         // stripe lock, 0: none
    uint32_t lock_nr;
    uint32_t gpu_nr;         // GPU pages held
    uint32_t prp_first;      // first held page that holds PRP lists
    uint32_t dsm_first;      // first held page that holds DSM range lists
    uint8_t phase;           // step of the flow
    uint8_t replans;
    uint8_t has_pjob;
    uint8_t internal;        // the engine's own command (an LBA-alert fix): nothing to post
    uint8_t bop;             // BatchOp of the RAID 5/6 batches
    uint8_t ret_phase;       // DSM: step to return to after the batches of a piece
    uint16_t pad;
    uint32_t ext_cursor;     // batches: extent in progress, and the end of the extents they cover
    uint32_t pb_ext_end;
    uint64_t stripe_cursor;  // batches: next stripe to look at
    uint32_t batch_nr;
    uint32_t dsm_nr;         // DSM: ranges
    uint32_t dsm_range;      // DSM: range in progress
    uint32_t dsm_ext;        // DSM: extents of the current translation, and the one in progress
    uint64_t dsm_done;       // DSM: VD blocks of the range translated
    uint64_t dsm_member_done;  // DSM: member blocks of the bulk piece done
    uint64_t fix_next;       // LBA-alert fix: next member block, end, and the member's position
    uint64_t fix_end;
    uint8_t fix_pos;
    uint32_t jrnl_members;   // batch: members holding its signed metadata block
    uint32_t jrnl_page;      // batch: held page of the metadata block
    uint8_t sqe[NVME_SQE_BYTES];
    NsExtent ext[MAX_EXTENTS];
    LockRange locks[MAX_EXTENTS];
    uint32_t recon[(DG_MAX_PAGES + 31) / 32];  // pages a read must reconstruct
    uint32_t ure[(DG_MAX_PAGES + 31) / 32];    // of those, pages whose member lost the data
    uint32_t ure_lost[(DG_MAX_PAGES + 31) / 32];  // and of those, pages that could not be rebuilt
    uint64_t lost_stripe;    // a stripe that failed with parity the medium lost, and those members
    uint32_t lost_parity;
    uint32_t strays;         // PD instances whose abandoned reads may still write into the host's pages
    uint64_t t_fetch;        // when it was consumed
};
static_assert(sizeof(Rcmd) <= RCMD_BYTES);

struct Mcmd {
    uint64_t blk;        // member block (4 KiB), or the first of a DSM piece
    uint64_t prp1;
    uint64_t prp2;
    uint64_t t_submit;
    uint32_t nblk;       // blocks; DSM: ranges
    uint32_t tag;        // the planner's (extent, batch stripe)
    uint32_t tried;      // positions tried (reads of copies)
    uint16_t status;
    uint16_t cid;
    uint16_t slot;       // PRP slot, or held page of a DSM range list
    uint8_t pos;
    uint8_t opc;
    uint8_t state;
    uint8_t retries;
    uint8_t fua;
    uint8_t jrnl;        // written into a journal area (JRNL_IN_*)
};

// One stripe of a RAID 5/6 batch.
struct BatchStripe {
    uint64_t s;
    uint32_t T;        // data positions the command touches
    uint32_t Z;        // data positions deallocated (DSM)
    uint32_t bad;      // member positions whose read failed in this command
    uint32_t rd;       // member positions read in round A
    uint32_t wr;       // member positions written in round B
    uint32_t dz;       // member positions deallocated in round B
    uint32_t unknown;  // data positions to reconstruct
    uint8_t x;         // rotation
    uint8_t mode;
    uint8_t ext;
    uint8_t ure_parity;  // parity reads that failed on the medium (1: P, 2: Q): the write repairs the stripe
    uint16_t buf[MAX_POSITIONS];  // held page per member position, NO_SLOT none
};

struct DsmRange {
    uint32_t attr;
    uint32_t nlb;
    uint64_t slba;
};

// Per key (position, and half of a RAID 10 member): the open run of member blocks.
struct RunState {
    uint16_t open;
    uint8_t len;
    uint8_t tag;
    uint32_t pad;
    uint64_t next;
};

// The parity job of RCMD i (64 KiB): everything of the command that does not fit its RCMD.
struct Job {
    uint64_t pages[DG_MAX_PAGES];
    uint32_t gpu[MAX_JOB_GPU_PAGES];
    BatchStripe bs[BATCH_STRIPES];
    Mcmd mcmd[MAX_MCMD];
    DsmRange dsm[DSM_RANGES_PER_CMD];
    RunState runs[2 * MAX_POSITIONS];
};
static_assert(sizeof(Job) <= JOB_BYTES);

// Work one warp hands its lanes.
struct WarpWork {
    uint32_t rcmd;
    uint32_t count;
};

__device__ EngDG eng_dg[QORIN_IPC_DGS];
__device__ EngLaunch eng_l;
__device__ PagePool eng_pool;
__device__ uint32_t eng_free_pages[MAX_POOL_PAGES];
__device__ uint8_t eng_quarantine[MAX_POOL_PAGES];  // instance + 1 whose abandoned command used the page
__device__ PdQueue eng_pdq[QORIN_IPC_PD_INSTANCES][PD_QUEUES];
__device__ K2Warp eng_k2[QORIN_K2_GRID_BLOCKS * QORIN_K2_GRID_WARPS];
__device__ RangeLockTable eng_locks[QORIN_IPC_DGS];
__device__ EventRing eng_events;
__device__ WarpWork eng_work[QORIN_K2_GRID_BLOCKS * QORIN_K2_GRID_WARPS];

__device__ __forceinline__ Rcmd* rcmd_at(unsigned i) { return reinterpret_cast<Rcmd*>(raid_cmd_pool + uint64_t{i} * RCMD_BYTES); }
__device__ __forceinline__ Job* job_at(unsigned i) {
    return reinterpret_cast<Job*>(pjob_pool + JOB_HEAD_BYTES + uint64_t{i} * JOB_BYTES);
}
__device__ __forceinline__ unsigned rcmd_index(const Rcmd* rc) {
    return static_cast<unsigned>((reinterpret_cast<uint64_t>(rc) - raid_cmd_pool) / RCMD_BYTES);
}

// Short critical sections between warps; a waiter sleeps, never spins on memory alone. The
// holder is out within microseconds, so the back-off stays there too.
inline constexpr unsigned SPIN_LOCK_MAX_NS = 8000;
__device__ __forceinline__ void spin_lock(uint32_t* l) {
    unsigned ns = 64;
    while (atomicCAS(l, 0u, 1u) != 0u) {
        __nanosleep(ns);
        ns = ns < SPIN_LOCK_MAX_NS ? ns * 2 : ns;
    }
    __threadfence();
}
__device__ __forceinline__ void spin_unlock(uint32_t* l) {
    __threadfence();
    atomicExch(l, 0u);
}

// GPU pool pages: physical and device addresses.
__device__ __forceinline__ uint64_t gpu_page_phys(uint32_t page) { return eng_l.gpu_paddr[page]; }
__device__ __forceinline__ uint64_t* gpu_page_dev(uint32_t page) {
    return reinterpret_cast<uint64_t*>(gpu_page_phys(page) + eng_l.gpu_dev_off);
}
// The pool page a physical address lies in, or ~0 when it is not a GPU pool page.
__device__ __forceinline__ uint32_t gpu_page_of(uint64_t phys) {
    if (phys < eng_l.gpu_base) return ~0u;
    const uint64_t k = (phys - eng_l.gpu_base) / PAGE_BYTES;
    if (k >= eng_l.gpu_pages || k < eng_l.first_page) return ~0u;
    return gpu_page_phys(static_cast<uint32_t>(k)) == (phys & ~uint64_t{PAGE_BYTES - 1}) ? static_cast<uint32_t>(k)
                                                                                         : ~0u;
}

// Host pages: reachable only through the P2G table.
__device__ __forceinline__ uint64_t* host_page_dev(uint64_t phys) {
    return reinterpret_cast<uint64_t*>(p2g_lookup(P2GTable.slots, phys));
}

// Takes `n` pages at once into out[] for group d, with a parity batch's place when `batch`, or
// nothing (false): callers wait and try again. With `never`, a need that a command already holding
// `held` pages can never get in this launch sets it instead: waiting would be for ever; and
// `next_launch` when the next launch's fresh shares of the pool would hold it.
__device__ inline bool pages_take(unsigned d, uint32_t n, uint32_t* out, bool batch, uint32_t held = 0,
                                  bool* never = nullptr, bool* next_launch = nullptr) {
    if (n == 0 && !batch) return true;
    spin_lock(&eng_pool.lock);
    if (never != nullptr && n > 0 && !fair_may_ever_take(&eng_pool.pages, held, n)) {
        *never = true;
        if (next_launch != nullptr) *next_launch = fair_may_take_afresh(&eng_pool.pages, held, n);
        spin_unlock(&eng_pool.lock);
        return false;
    }
    const bool ok = fair_may_take(&eng_pool.pages, d, n, eng_pool.top) &&
                    (!batch || fair_may_take(&eng_pool.batches, d, 1, eng_pool.pjob_limit - eng_pool.pjobs));
    if (ok) {
        for (uint32_t i = 0; i < n; ++i) out[i] = eng_free_pages[--eng_pool.top];
        fair_take(&eng_pool.pages, d, n);
        if (batch) {
            ++eng_pool.pjobs;
            fair_take(&eng_pool.batches, d, 1);
        }
    }
    spin_unlock(&eng_pool.lock);
    return ok;
}

// Gives group d's pages back (and its batch's place), except those a dead member may still write
// into: those leave the pool until the next launch.
__device__ inline void pages_give(unsigned d, uint32_t n, const uint32_t* pages, bool batch) {
    if (n == 0 && !batch) return;
    spin_lock(&eng_pool.lock);
    uint32_t back = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (gpu_load_volatile(&eng_quarantine[pages[i]]) != 0) continue;
        eng_free_pages[eng_pool.top++] = pages[i];
        ++back;
    }
    fair_give(&eng_pool.pages, d, back);
    fair_keep(&eng_pool.pages, d, n - back);
    if (batch) {
        --eng_pool.pjobs;
        fair_give(&eng_pool.batches, d, 1);
    }
    spin_unlock(&eng_pool.lock);
}

// Active groups of this launch: the ones sharing the pools.
__device__ inline uint32_t active_groups() {
    uint32_t n = 0;
    for (unsigned d = 0; d < QORIN_IPC_DGS; ++d) n += eng_dg[d].active ? 1 : 0;
    return n;
}

// Member availability. A REBUILD member's block is readable once wholly below its rebuild
// position (sectors; all ones: none rebuilt).
__device__ __forceinline__ bool member_present(const EngDG& g, unsigned pos) {
    if (pos >= g.positions) return false;
    const EngMember& m = g.m[pos];
    return m.usable && (gpu_load_volatile(&eng_l.failed) & (1u << m.inst)) == 0;
}
__device__ __forceinline__ bool rebuild_pos_covers(unsigned inst, uint64_t blk, uint64_t nblk) {
    const uint64_t done = gpu_load_volatile(&eng.priv->pd_rebuild_pos[inst]);
    return done != ~uint64_t{0} && (blk + nblk) * 8 <= done;
}
__device__ __forceinline__ bool member_readable(const EngDG& g, unsigned pos, uint64_t blk, uint64_t nblk = 1) {
    if (!member_present(g, pos)) return false;
    const EngMember& m = g.m[pos];
    return m.state == PDS_ONLINE || rebuild_pos_covers(m.inst, blk, nblk);
}
// Whether position `pos` of the group's map holds blocks [blk, blk + nblk), present or not: an
// ONLINE member all of them, a REBUILD member those wholly below its rebuild position.
__device__ __forceinline__ bool member_rebuilt(const EngDG& g, unsigned pos, uint64_t blk, uint64_t nblk = 1) {
    if (pos >= g.positions) return false;
    const EngMember& m = g.m[pos];
    if (m.state == PDS_ONLINE) return true;
    return m.inst < QORIN_IPC_PD_INSTANCES && rebuild_pos_covers(m.inst, blk, nblk);
}
// Whether group d may still take writes: once members failed in this launch, the members the host
// listed ONLINE that are left must keep every block. A rebuilding member is no copy to come back
// to: the daemon keeps the records of members lost beyond that (by the same rule), so a write
// acknowledged without them would be missing from them when they return as in sync.
__device__ inline bool dg_takes_writes(const EngDG& g) {
    const uint32_t failed = gpu_load_volatile(&eng_l.failed) & g.listed;
    if (failed == 0) return true;
    uint32_t out = 0;
    for (unsigned p = 0; p < g.geom.n; ++p) {
        const EngMember& m = g.m[p];
        if (!m.usable || m.state != PDS_ONLINE || (failed >> m.inst & 1)) out |= 1u << p;
    }
    return raid_survives(g.geom, out);
}
// The copyback destination of a source position, or MAX_POSITIONS.
__device__ __forceinline__ unsigned copyback_dest(const EngDG& g, unsigned pos) {
    return g.cb_src != DGMAP_NO_COPYBACK && pos == g.cb_src ? g.geom.n : MAX_POSITIONS;
}
