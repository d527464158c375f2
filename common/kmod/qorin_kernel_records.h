// Records shared with the kernel module: the GPU controller, drive-group and stripe-cache requests
// (the preallocated-memory table and the DMA pool description, which C code reads too, are in
// qorin_shared_records.h). The module is built against the same layouts, so every offset, width and
// padding byte here is part of the interface: little-endian, natural alignment, and bytes without a
// name are zero when a daemon builds the record.
#pragma once

#include "common/kmod/qorin_shared_records.h"
#include "qorinapi_public.pb.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr size_t QORIN_BAR1_PAGE_LEN = 0x10000;  // KPOOL, IOSTAT and pinned BAR1 pages
inline constexpr int QORIN_MAX_DG_MEMBERS = 32;

// Index of queue `qid` (1-based) of drive group `dg` in dg_sqs and in each node row of dg_cqs.
constexpr int qorin_dg_queue_index(int dg, int qid) { return dg * QORIN_MAX_DG_QUEUES + qid - 1; }
// Index of queue `qid` (1-based) of PD instance `pd` in pd_sqs and pd_cqs.
constexpr int qorin_pd_queue_index(int pd, int qid) { return pd * QORIN_MAX_PD_QUEUES + qid - 1; }

// Queue-count word (request 0x02): low 32 bits queues per drive group, high 32 bits the AMD NPS setting.
constexpr uint64_t qorin_adgq_word(uint32_t adgq_nr, uint32_t amd_nps) {
    return static_cast<uint64_t>(amd_nps) << 32 | adgq_nr;
}

struct qorin_numa_req {  // request 0x37
    int32_t node;          // in: NUMA node of the GPU
    int32_t socket_idx;    // out: CPU socket index of that node
    int32_t polling_core;  // out: CPU core for the core daemon's polling thread
};
static_assert(sizeof(qorin_numa_req) == 12);
static_assert(offsetof(qorin_numa_req, socket_idx) == 4 && offsetof(qorin_numa_req, polling_core) == 8);

// BAR1 records (core daemon).
struct qorin_bar1_pin_req {  // request 0x33; followed by `count` uint64 bus addresses (out)
    int32_t ctlr_id;
    uint32_t count;       // pages
    uint32_t page_size;   // always 0x10000
    uint32_t zero_12;
    uint64_t gpu_va;      // GPU virtual address of the area to pin
    uint64_t page_addrs[];  // NOLINT: flexible tail, `count` entries
};
static_assert(sizeof(qorin_bar1_pin_req) == 24);
static_assert(offsetof(qorin_bar1_pin_req, count) == 4 && offsetof(qorin_bar1_pin_req, page_size) == 8);
static_assert(offsetof(qorin_bar1_pin_req, gpu_va) == 16 && offsetof(qorin_bar1_pin_req, page_addrs) == 24);

struct qorin_bar1_unpin_req {  // request 0x34
    int32_t ctlr_id;
    uint8_t zero_4[12];
    uint64_t gpu_va;
};
static_assert(sizeof(qorin_bar1_unpin_req) == 24 && offsetof(qorin_bar1_unpin_req, gpu_va) == 16);

struct qorin_bar1_range_req {  // requests 0x35 and 0x36 (0x36 uses the controller id only)
    int32_t ctlr_id;
    uint8_t zero_4[4];
    uint64_t start;
    uint64_t size;  // bytes
};
static_assert(sizeof(qorin_bar1_range_req) == 24);
static_assert(offsetof(qorin_bar1_range_req, start) == 8 && offsetof(qorin_bar1_range_req, size) == 16);

struct qorin_bar1_table_req {  // request 0x04
    int32_t ctlr_id;
    uint8_t zero_4[4];
    uint64_t table;  // address of a BAR1-variant qorin_mem_addrs
};
static_assert(sizeof(qorin_bar1_table_req) == 16 && offsetof(qorin_bar1_table_req, table) == 8);

// Drive-group records (management daemon).
inline constexpr size_t QORIN_NQN_LEN = 223;     // the NVMe limit, NUL included
inline constexpr size_t QORIN_MODEL_LEN = 40;
inline constexpr size_t QORIN_SERIAL_LEN = 20;
inline constexpr size_t QORIN_FW_REV_LEN = 8;

struct qorin_dg_nvme_dev {  // request 0x15
    int32_t ctlr_id;
    int32_t socket_idx;     // -1 when the controller has no NUMA node
    int32_t dg_id;
    uint8_t unused_12[4];
    uint64_t block_num;     // drive-group size in 4-KiB blocks
    int32_t state;          // state code, qorin_dg_state_code()
    int32_t const_2048;     // always 2048
    int32_t data_drives;    // RAID5/6: members - 1 - parity drives; else 0
    uint8_t unused_36[32];
    char nqn[QORIN_NQN_LEN];        // NUL-terminated, zero-padded
    char model[QORIN_MODEL_LEN];    // blank-padded
    char serial[QORIN_SERIAL_LEN];  // blank-padded
    char fw_rev[QORIN_FW_REV_LEN];  // blank-padded
    uint8_t const_9;                // always 9
    uint8_t parity_nr;
    uint8_t direct_io;              // see the drive-group code: 1 unless a RAID1/one-member RAID0 group needs kernel memory
    uint8_t vwc_on;
    uint8_t pd_vwc_on;
    int32_t raid_mode;              // qrapi::DriveGroupMode
    uint16_t members_shift;         // bits 0..7 members, bits 8..15 strip shift
    uint8_t unused_370[2];
    uint32_t members[QORIN_MAX_DG_MEMBERS];  // qorin_dg_member_entry()
    uint8_t unused_500[4];
};
static_assert(sizeof(qorin_dg_nvme_dev) == 504);
static_assert(offsetof(qorin_dg_nvme_dev, dg_id) == 8 && offsetof(qorin_dg_nvme_dev, block_num) == 16);
static_assert(offsetof(qorin_dg_nvme_dev, state) == 24 && offsetof(qorin_dg_nvme_dev, const_2048) == 28);
static_assert(offsetof(qorin_dg_nvme_dev, data_drives) == 32 && offsetof(qorin_dg_nvme_dev, nqn) == 68);
static_assert(offsetof(qorin_dg_nvme_dev, model) == 291 && offsetof(qorin_dg_nvme_dev, serial) == 331);
static_assert(offsetof(qorin_dg_nvme_dev, fw_rev) == 351 && offsetof(qorin_dg_nvme_dev, const_9) == 359);
static_assert(offsetof(qorin_dg_nvme_dev, parity_nr) == 360 && offsetof(qorin_dg_nvme_dev, direct_io) == 361);
static_assert(offsetof(qorin_dg_nvme_dev, vwc_on) == 362 && offsetof(qorin_dg_nvme_dev, pd_vwc_on) == 363);
static_assert(offsetof(qorin_dg_nvme_dev, raid_mode) == 364 && offsetof(qorin_dg_nvme_dev, members_shift) == 368);
static_assert(offsetof(qorin_dg_nvme_dev, members) == 372);

// Flags word of qorin_dg_resume_req and of qorin_dg_id_req for request 0x1b.
inline constexpr uint32_t QORIN_DG_FLAG_READONLY = 1u << 0;  // DGF_READONLY
inline constexpr uint32_t QORIN_DG_FLAG_DEALLOC = 1u << 1;   // the group's largest deallocate length is not 0

struct qorin_dg_id_req {  // requests 0x16 (arg: 1 forced stop) and 0x1b (arg: flags word)
    int32_t dg_id;
    uint32_t arg;
};
static_assert(sizeof(qorin_dg_id_req) == 8);

struct qorin_dg_reset_req {  // request 0x17
    int32_t ctlr_id;
    int32_t socket_idx;  // -1 when the controller has no node
    int32_t dg_id;
};
static_assert(sizeof(qorin_dg_reset_req) == 12 && offsetof(qorin_dg_reset_req, dg_id) == 8);

// Request 0x18: the request code gives 8 bytes, the module reads the whole record.
struct qorin_dg_resume_req {
    int32_t dg_id;
    int32_t state;   // state code
    uint32_t flags;  // flags word
    uint32_t members[QORIN_MAX_DG_MEMBERS];
};
static_assert(sizeof(qorin_dg_resume_req) == 140 && offsetof(qorin_dg_resume_req, members) == 12);

enum QorinStripecacheOp : int32_t {
    QORIN_SC_STATUS = 1,
    QORIN_SC_CREATE = 2,
    QORIN_SC_START = 3,
    QORIN_SC_PURGE = 4,
    QORIN_SC_REMOVE = 5,
    QORIN_SC_SET_RESCUE = 6,
    QORIN_SC_LIST_INFLIGHT = 7,
};

inline constexpr uint32_t QORIN_SC_STATE_NO_FLUSH_MASK = 0x00ffff00;  // state bits 8..23: cannot be flushed

struct qorin_stripecache_ioctl {  // request 0x27, in/out
    int32_t op;
    int32_t backend_dg_id;
    int32_t backend_vd_id;
    int32_t cache_dg_id;
    int32_t cache_vd_id;
    int32_t create_minus1[4];   // create: all -1; else 0
    uint32_t data_shift;        // create: data drives << strip shift; else 0
    uint8_t zero_40;
    uint8_t by_user;            // create: 1 from a user's edit request, 0 when set up again at start-up
    uint8_t iu_shift;           // create: the edit request's iu_shift (255 at start-up)
    uint8_t zero_43[9];
    uint32_t flushed;           // status out: blocks already flushed
    uint32_t total;             // status out: dirty blocks at the start of the flush
    uint32_t state;             // status out: state bits
};
static_assert(sizeof(qorin_stripecache_ioctl) == 64);
static_assert(offsetof(qorin_stripecache_ioctl, cache_vd_id) == 16);
static_assert(offsetof(qorin_stripecache_ioctl, create_minus1) == 20);
static_assert(offsetof(qorin_stripecache_ioctl, data_shift) == 36);
static_assert(offsetof(qorin_stripecache_ioctl, by_user) == 41 && offsetof(qorin_stripecache_ioctl, iu_shift) == 42);
static_assert(offsetof(qorin_stripecache_ioctl, flushed) == 52 && offsetof(qorin_stripecache_ioctl, total) == 56);
static_assert(offsetof(qorin_stripecache_ioctl, state) == 60);

// The state code that drive-group requests carry, from the group's state and from the state that
// its member drives alone give (used for INIT and RESYNC only).
int32_t qorin_dg_state_code(qrapi::DriveGroupState state, qrapi::DriveGroupState members_state);

// Parity drives of a RAID mode: RAID5 1, RAID6 2, other modes 0.
uint8_t qorin_dg_parity_nr(qrapi::DriveGroupMode mode);

// Value at offset 32 of qorin_dg_nvme_dev: RAID5 and RAID6 members - 1 - parity drives, else 0.
int32_t qorin_dg_data_drives(qrapi::DriveGroupMode mode, int members);

// One member entry of qorin_dg_nvme_dev and qorin_dg_resume_req: PD instance in bits 16..31, the
// member's qrapi::PhysicalDriveState in bits 0..15 (a negative instance still occupies its entry).
constexpr uint32_t qorin_dg_member_entry(int32_t pd_instance, int32_t pd_state) {
    return static_cast<uint32_t>(pd_instance) << 16 | (static_cast<uint32_t>(pd_state) & 0xffffu);
}

// The PD instances (bit each) among the first `nr` member entries that a core serving the group may
// send commands to: those online or rebuilding. The daemon publishes them in the SPDK page and the
// block layer reads them from its record, so both wait for the same drives.
uint32_t qorin_dg_member_insts(const uint32_t* members, uint32_t nr);
// The entry right after a group's last member (where there is one) names a running copyback's
// destination, which receives every write of its source; 0 (instance 0, no state) without one. The
// member entries a core's commands may reach are therefore the first qorin_dg_reach_entries(members).
constexpr uint32_t qorin_dg_reach_entries(uint32_t members) {
    return members < static_cast<uint32_t>(QORIN_MAX_DG_MEMBERS) ? members + 1 : members;
}

// Copies `text` into a fixed text field of a record: zero-padded (and NUL-terminated, so at most
// width - 1 characters) or blank-padded (at most width characters). -22 when it does not fit; the
// field is then left unchanged.
int qorin_record_set_text(char* field, size_t width, std::string_view text, bool blank_pad);

// The text of a NUL-terminated field, or -22 (and `out` untouched) when the field holds no NUL.
int qorin_record_get_text(const char* field, size_t width, std::string_view* out);
