// Records the core daemon shares with the GPU engine or keeps for it: mapped areas, DMA pool
// offsets, the P2G page table, namespace and legacy-offset tables, the event channel, BAR1 entry
// kinds and the diagnostic report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// One mapped area; all zero reports failure.
struct Ptr {
    void* host;
    uint64_t dev;
    uint64_t phys;  // also its mmap offset on the control device
};
static_assert(sizeof(Ptr) == 24);

inline constexpr int QORIN_KERN_RES_NR = 6185;

// Per-pool device/host minus physical offsets; -1 when the pool is not mapped.
struct QORIN_Addr_Offsets {
    int64_t kern_dev[128];
    int64_t kern_host[128];
    int64_t spdk_dev[128];
    int64_t spdk_host[128];
    int64_t gpu_dev;
    int64_t gpu_host;
};
static_assert(sizeof(QORIN_Addr_Offsets) == 4112);

// The physical-to-GPU page table: 2^20 buckets by address bits 12..31, then as many overflow slots.
struct P2GSlot {
    uint64_t page_link_lo;  // bits 63..12 physical page (0 empty), 11..0 low link bits
    uint64_t gpu_link_hi;   // bits 63..12 GPU page, 11..0 high link bits
};
inline constexpr uint32_t P2G_BUCKETS = 1u << 20;
inline constexpr uint32_t P2G_OVERFLOW = 1u << 20;
inline constexpr uint32_t P2G_LINK_END = 0xFFFFFF;
struct P2GStruct {
    P2GSlot slots[P2G_BUCKETS + P2G_OVERFLOW];
};
static_assert(sizeof(P2GStruct) == 33554432);

// One namespace table entry: up to 8 ranges, or range_nr 0 with a flat table.
struct NSRangeList {
    uint32_t range_nr;
    uint32_t flags;
    uint64_t block_num;
    uint64_t transformed_pos;
    uint8_t zero[40];
    uint64_t start[8];
    uint64_t end[8];
    uint64_t delta[8];
};
static_assert(sizeof(NSRangeList) == 256);
static_assert(offsetof(NSRangeList, start) == 64);
static_assert(offsetof(NSRangeList, delta) == 192);
using NSFlatTable = uint32_t;
inline constexpr int QORIN_NS_PER_DG = 1023;

struct LegacyOffsetEntry {
    uint32_t sg_idx;
    uint32_t sg_end;
    uint32_t pq_off;
    uint32_t reserved;
    uint64_t tf_off;
};
static_assert(sizeof(LegacyOffsetEntry) == 24);

struct LegacyOffset {
    uint32_t count;
    uint32_t zero;
    uint64_t entries;  // device address
};
static_assert(sizeof(LegacyOffset) == 16);

struct LBAEvent {
    uint8_t type;  // a qrapi::GdevEventType value
    uint8_t dg_id;
    uint8_t pd_idx;
    uint8_t op;
    uint16_t status_field;
    uint16_t nlb;
    uint64_t slba_or_pos;
};
static_assert(sizeof(LBAEvent) == 16);
inline constexpr uint32_t LBA_EVENT_RING = 16384;
inline constexpr int GEVT_TYPES = 11;

struct LBAEventDesc {
    uint32_t first;
    uint32_t count;
    uint32_t dropped[GEVT_TYPES];
    uint8_t unused[12];
    uint64_t rebuild_pos;  // all ones: none
};
static_assert(sizeof(LBAEventDesc) == 72);
static_assert(offsetof(LBAEventDesc, rebuild_pos) == 64);

// Kinds of BAR1 entries, in the order their pages are laid out.
enum BAR1EntID {
    BAR1_PD_SQ = 0,
    BAR1_PD_CQ = 1,
    BAR1_DG_SQ = 2,
    BAR1_DG_CQ = 3,
    BAR1_DG_DB = 4,
    BAR1_PD_PRP = 5,
    BAR1_PD_P2P = 6,
    BAR1_KPOOL = 7,
    BAR1_IOSTAT = 8,
    BAR1_ESSENTIAL = 9,
    BAR1_PARITY = 10,
    BAR1_REBUILD = 11,
    BAR1_OPTIONAL = 12,
};
struct BAR1Ent {
    std::string name;
    uint32_t flag;
    uint64_t pages;  // of 64 KiB
};
inline constexpr uint64_t BAR1_PAGE_SIZE = 65536;
extern const BAR1Ent BAR1EntTbl[13];

// The raw diagnostic report, built in host memory.
struct DiagReport {
    uint32_t rcmd_pool_used;
    uint32_t zero;
    uint8_t raid_cmd_pool[8454144];
    uint8_t pjob_pool[270532632];
};
static_assert(sizeof(DiagReport) == 278986784);
static_assert(offsetof(DiagReport, pjob_pool) == 8454152);
