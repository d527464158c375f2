// The address space of one drive group, handed to its virtual drives in stripe ranges.
//
// A stripe is one 4 KiB block on each data member; ranges are handed out in whole stripe groups
// (the grain, 256 for every drive group) that start on a group boundary. The allocator keeps the
// free stripes and, per VD id, the stripes that VD owns; it knows nothing of drives or metadata.
//
// Every public operation holds the allocator's mutex for its whole run, and nothing but interval-set
// work and logging happens under it: it is the innermost lock of the daemon. Results are 0 or a
// negative errno.
#pragma once

#include "common/base/interval_set.h"

#include <cstdint>
#include <map>
#include <mutex>

// The key under which a drive group parks its reserved first stripe group; not a VD.
constexpr int32_t DG_FIRST_GROUP_VD_ID = 0x7FFFFFFF;

struct VDRange {
    // The VD's stripes; its logical stripes are these ranges concatenated in ascending order.
    interval_set<unsigned long> ranges;
    // The VD's data still lies in a layout that the transform must convert.
    bool need_transform = false;

    bool operator==(const VDRange&) const = default;
};

using VDRangeMap = std::map<int32_t, VDRange>;

class DGStripeAllocator {
public:
    using FreeSpan = interval_set<unsigned long>::const_iterator;

    DGStripeAllocator(uint64_t total_stripes, uint64_t group_stripes);
    DGStripeAllocator(const DGStripeAllocator&) = delete;
    DGStripeAllocator& operator=(const DGStripeAllocator&) = delete;

    // Loads the VD entries read from the allocation record. On success the map is moved in (the
    // caller's is left empty); on failure it is untouched and the allocator stays uninitialised.
    // -114 when already initialised; -22 with a log line for an entry without ranges, overlapping
    // ranges or ranges beyond the group's end.
    int initialize(VDRangeMap&& ranges);
    bool is_initialized() const;
    // True when the free ranges and the VDs' ranges cover [0, total_stripes) exactly once.
    bool verify() const;

    // A new entry of `size` stripes (whole groups) for the VD: one piece when a free span has room
    // to spare, else the lowest free groups. -61 not initialised, -17 the VD has an entry, -22 not
    // a positive multiple of the grain, -28 no room.
    int alloc_vd_ranges(int32_t vd_id, uint64_t size);
    // Records caller-given ranges (and their need_transform) for the VD. -61, -17, -22 when a range
    // is not wholly inside one free span. An entry without stripes is recorded without checks.
    int add_vd_ranges(int32_t vd_id, const VDRange& range);
    // The VD's ranges go back to the free set. -61, -2 no entry.
    int free_vd_ranges(int32_t vd_id);
    int get_vd_ranges(int32_t vd_id, VDRange& out) const;
    // True before initialisation: nothing is known yet that would let a caller reuse the id.
    bool has_vd_ranges(int32_t vd_id) const;
    int clear_transform(int32_t vd_id);
    // Takes stripes [0, group_stripes) for the key when they are free and the key has no entry.
    bool try_reserve_first_group(int32_t key);

    // Copies, so a caller never reads a set that another operation is changing.
    interval_set<unsigned long> get_free_ranges() const;
    VDRangeMap get_all_ranges() const;

    uint64_t get_free_size() const;
    uint64_t get_used_size() const;
    // The largest request that can succeed when split freely: the whole free groups of all spans.
    uint64_t get_allocatable_size() const;
    void debug_dump() const;

    // For callers that hold the mutex.
    uint64_t _allocatable_size() const;
    // The whole groups of a free span counted from its first group boundary, and that boundary.
    uint64_t _aligned_len(FreeSpan span) const;
    uint64_t _aligned_start(FreeSpan span) const;

private:
    bool _inside_free_spans(const interval_set<unsigned long>& ranges) const;

    bool initialized = false;
    const uint64_t total_stripes;
    const uint64_t group_stripes;
    mutable std::mutex mutex;
    interval_set<unsigned long> free_ranges;
    VDRangeMap vd_ranges;
};
