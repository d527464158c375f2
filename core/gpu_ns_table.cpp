// Namespace tables: one 256-byte entry per drive group and namespace in L2PTable, in direct form
// (up to 8 ranges) or as a flat table of one element per 256 stripes whose address sits in L2PFlat.
#include "common/domain/error_status.h"
#include "core/gpu_device.h"
#include "gpu/gpu_runtime.h"
#include "gpu/nvml_api.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

namespace {

// One flat table element holds a single offset difference for this many stripes, so range offsets
// and lengths have to be multiples of it. A namespace of 1024 stripes takes 4 elements.
constexpr uint32_t NS_FLAT_GROUP = 256;
// Upper bound of ints per copy in fill_ns_flat_range. copy_window must have room for this many.
constexpr uint64_t COPY_WINDOW_INTS = 1048576;

// Position shared by L2PTable and L2PFlat; callers scale it by the element size. Drive group 1,
// namespace 1 gives QORIN_NS_PER_DG, right behind the last namespace of group 0. Namespace 0 would
// wrap in the subtraction, so check_ns_address has to come first.
uint64_t entry_index(uint32_t dg, uint32_t ns) { return uint64_t{dg} * QORIN_NS_PER_DG + (ns - 1); }

}  // namespace

// The tables hold drive groups 0..7 and namespaces 1..1023 only; anything else would address memory
// outside them.
static int check_ns_address(int ctlr_id, uint32_t dg, uint32_t ns) {
    if (dg >= QORIN_IPC_DGS) {
        spdlog::error("Controller{}: Invalid drive group ID: {}", ctlr_id, dg);
        return -22;
    }
    // The upper bound is inclusive because entry_index subtracts 1: the highest namespace lands on
    // the last entry of its group.
    if (ns < 1 || ns > QORIN_NS_PER_DG) {
        spdlog::error("Controller{}: Invalid namespace ID: {}", ctlr_id, ns);
        return -22;
    }
    return 0;
}

// Reads what the device holds for this pair before writing, then picks the form by the number of
// ranges. Returns -1 if the device can't be selected, -22 for bad input or a failed read, -17 if
// the pair is in use, otherwise the result of the chosen form.
int GPUDevice::setup_ns_table(uint32_t dg, uint32_t ns, uint32_t stripe_width, uint32_t flags, uint64_t block_num,
                              const qrapi::AllocRanges& ranges, uint64_t transformed_pos) {
    if (select_device() != 0) return -1;
    if (int rc = check_ns_address(ctlr_id, dg, ns); rc != 0) return rc;
    // With block_num 0 an empty list would pass the size check and store an entry with range_nr 0,
    // which reads as free.
    if (ranges.ranges_size() == 0) {
        spdlog::error("Controller{}: Invalid alloc range number: {}", ctlr_id, ranges.ranges_size());
        return -22;
    }
    // Every size check divides by the stripe width.
    if (stripe_width == 0) {
        spdlog::error("Controller{}: Namespace {} invalid stripe width: 0", ctlr_id, ns);
        return -22;
    }
    // block_num counts blocks while ranges count stripes, so a remainder could not be mapped:
    // width 128 with 1000 blocks leaves 104 and is refused.
    if (block_num % stripe_width != 0) {
        spdlog::error("Controller{}: Namespace {} size is not stripe aligned", ctlr_id, ns);
        return -22;
    }
    const uint64_t idx = entry_index(dg, ns);
    uint64_t flat = 0;
    if (load_dev(&flat, l2p_flat + idx * sizeof(uint64_t), sizeof(flat)) != 0) {
        spdlog::error("Controller{}: Namespace {} failed to get current flat table address", ctlr_id, ns);
        return -22;
    }
    uint32_t range_nr = 0;
    // Reads just the first four bytes of the entry, so range_nr must stay the first member of
    // NSRangeList; clear_ns_table relies on the same layout.
    if (load_dev(&range_nr, l2p_table + idx * sizeof(NSRangeList), sizeof(range_nr)) != 0) {
        spdlog::error("Controller{}: Namespace {} failed to get current table range_nr", ctlr_id, ns);
        return -22;
    }
    // A flat namespace has range_nr 0 and a direct one has an empty slot, hence both are tested.
    // Overwriting a used slot would lose the address clear_ns_table needs for freeing.
    if (flat != 0 || range_nr != 0) return -17;
    if (ranges.ranges_size() > 8)
        return setup_ns_flat_table(dg, ns, stripe_width, flags, block_num, ranges, transformed_pos);

    // Built in host memory and stored after its size check, so a mismatch leaves the device entry
    // untouched.
    NSRangeList entry;
    if (build_ns_range_list(&entry, 0, stripe_width, flags, block_num, ranges, transformed_pos) != 0) return -22;
    return store_dev(l2p_table + idx * sizeof(NSRangeList), &entry, sizeof(entry));
}

int GPUDevice::build_ns_range_list(NSRangeList* entry, uint32_t, uint32_t stripe_width, uint32_t flags,
                                   uint64_t block_num, const qrapi::AllocRanges& ranges, uint64_t transformed_pos) {
    std::memset(entry, 0, sizeof(*entry));
    const int n = std::min(ranges.ranges_size(), 8);
    entry->range_nr = static_cast<uint32_t>(n);
    entry->flags = flags;
    entry->block_num = block_num;
    // Arrives in stripes and is kept in blocks: 3 at width 128 becomes 384.
    entry->transformed_pos = transformed_pos * stripe_width;
    uint64_t s = 0;
    for (int i = 0; i < n; ++i) {
        const qrapi::AllocRange& r = ranges.ranges(i);
        entry->start[i] = s;
        entry->end[i] = s + r.len() * stripe_width;
        // The subtraction may wrap when a range lies below its namespace position: offset 4 at
        // stripe 10 gives 2^64 - 6, and adding 10 wraps back to 4.
        entry->delta[i] = r.offset() - (stripe_width != 0 ? s / stripe_width : 0);
        s = entry->end[i];
    }
    if (s == block_num) return 0;
    spdlog::error("Controller{}: setup_namespace_table: Namespace size mismatch", ctlr_id);
    return -22;
}

// Expects the caller to have selected the device and found the pair free. Allocates, fills the
// table range by range, then writes the entry head and finally the slot.
int GPUDevice::setup_ns_flat_table(uint32_t dg, uint32_t ns, uint32_t stripe_width, uint32_t flags,
                                   uint64_t block_num, const qrapi::AllocRanges& ranges, uint64_t) {
    if (int rc = check_ns_address(ctlr_id, dg, ns); rc != 0) return rc;
    if (stripe_width == 0) {
        spdlog::error("Controller{}: Namespace {} invalid stripe width: 0", ctlr_id, ns);
        return -22;
    }
    // 131072 blocks at width 128 are 1024 stripes, thus 4 groups.
    const uint64_t stripes = block_num / stripe_width;
    const uint64_t groups = stripes / NS_FLAT_GROUP;
    if (stripes % NS_FLAT_GROUP != 0) {
        spdlog::error("Controller{}: Namespace {} size is not stripe group aligned", ctlr_id, ns);
        return -22;
    }
    if (groups >= (1ull << 30)) {
        spdlog::error("Controller{}: Namespace {} is too large", ctlr_id, ns);
        return -22;
    }
    // fill_ns_flat_range advances by sizeof(int), so NSFlatTable must have that same size.
    const uint64_t bytes = groups * sizeof(NSFlatTable);
    nvmlMemory_t mem{};
    nvmlReturn_t nrc = nvmlDeviceGetMemoryInfo(nvml_device, &mem);
    if (nrc != NVML_SUCCESS)
        spdlog::error("Controller{}: Failed to get GPU memory information, {}", ctlr_id, nvmlErrorString(nrc));
    // Asks for a fifth more than the table needs: 100 MiB requires 120 MiB free. A failed query
    // counts as too little memory.
    if (nrc != NVML_SUCCESS || static_cast<double>(bytes) * 1.2 > static_cast<double>(mem.free)) {
        spdlog::error("Controller{}: Namespace {} Not enought GPU memory", ctlr_id, ns);
        return -22;
    }
    // The engine runs while tables come and go: allocation and release are ordered on the copy
    // stream alone (cudaMalloc and cudaFree may wait for the running grids).
    uint64_t table_addr = 0;
    if (bytes != 0 && (alloc_dev(&table_addr, bytes) != 0 || table_addr == 0)) {
        spdlog::error("Controller{}: Namespace {} Failed to allocate flat table", ctlr_id, ns);
        return -12;
    }
    // Error exits after the allocation go through here, or the table would leak.
    auto fail = [&](int rc) {
        if (table_addr != 0) free_dev(table_addr);
        return rc;
    };

    // Groups filled so far, which is both the write position and the namespace group where the
    // next range starts.
    uint64_t g = 0;
    for (const qrapi::AllocRange& r : ranges.ranges()) {
        // A length of 300 would end 44 stripes into its second group, and that element would need
        // two values.
        if (r.offset() % NS_FLAT_GROUP != 0 || r.len() % NS_FLAT_GROUP != 0) {
            spdlog::error("Controller{}: Namespace {} alloc range not aligned", ctlr_id, ns);
            return fail(-22);
        }
        const uint64_t off_groups = r.offset() / NS_FLAT_GROUP;
        const uint64_t len_groups = r.len() / NS_FLAT_GROUP;
        // With g below 2^30, these limits keep the difference within a signed 32-bit int and the
        // sum below from overflowing.
        if (off_groups >= (1ull << 31) || len_groups >= (1ull << 31)) {
            spdlog::error("Controller{}: Namespace {} alloc range too large", ctlr_id, ns);
            return fail(-22);
        }
        // Ranges beyond the table's size would be written past its end.
        if (g + len_groups > groups) {
            spdlog::error("Controller{}: Namespace {} size mismatch", ctlr_id, ns);
            return fail(-22);
        }
        // Signed distance in groups, the same for the whole range: offset 2560 is group 10, so at
        // g = 4 the value is 6; offset 512 there gives -2.
        const int value = static_cast<int>(static_cast<uint32_t>(off_groups - g));
        if (int rc = fill_ns_flat_range(table_addr + g * sizeof(NSFlatTable), value, len_groups); rc != 0)
            return fail(rc);
        g += len_groups;
    }
    // Ranges that end early would leave the tail of the table unfilled.
    if (g != groups) {
        spdlog::error("Controller{}: Namespace {} size mismatch", ctlr_id, ns);
        return fail(-22);
    }

    const uint64_t idx = entry_index(dg, ns);
    // Mirrors the first 16 bytes of NSRangeList. range_nr 0 keeps the entry from being taken for a
    // direct one.
    struct {
        uint32_t range_nr;
        uint32_t flags;
        uint64_t block_num;
    } head{0, flags, block_num};
    static_assert(sizeof(head) == 16);
    if (int rc = store_dev(l2p_table + idx * sizeof(NSRangeList), &head, sizeof(head)); rc != 0) return fail(rc);
    // Stored last, so whoever follows a nonzero address finds the table filled and the size in
    // place.
    if (int rc = store_dev(l2p_flat + idx * sizeof(uint64_t), &table_addr, sizeof(table_addr)); rc != 0)
        return fail(rc);
    return 0;
}

// Writes count equal ints in windows: 2500000 take stores of 1048576, 1048576 and 402848.
// copy_window is a shared member, so two fills must not overlap.
int GPUDevice::fill_ns_flat_range(uint64_t dst, int value, uint64_t count) {
    if (count >= (1ull << 32)) qorin_bugcheck("fill_ns_flat_range", 1284);
    if (count == 0) return 0;
    const uint64_t window = std::min(count, COPY_WINDOW_INTS);
    // Filled once, and no further than needed, since each store sends the same value.
    std::fill(copy_window.get(), copy_window.get() + window, value);
    for (uint64_t done = 0; done < count;) {
        const uint64_t n = std::min(count - done, COPY_WINDOW_INTS);
        int rc = store_dev(dst + done * sizeof(int), copy_window.get(), static_cast<uint32_t>(n * sizeof(int)));
        if (rc != 0) {
            spdlog::error("Controller{}: Failed to copy flat range", ctlr_id);
            return rc;
        }
        done += n;
    }
    return 0;
}

// Unpublished before it is freed: the slot first (the entry then reads as free), then the entry; the
// flat table itself goes only once the grids that may have followed the slot ended.
int GPUDevice::clear_ns_table(uint32_t dg, uint32_t ns) {
    if (select_device() != 0) return -1;
    if (int rc = check_ns_address(ctlr_id, dg, ns); rc != 0) return rc;
    const uint64_t idx = entry_index(dg, ns);
    const uint64_t slot = l2p_flat + idx * sizeof(uint64_t);
    const uint64_t entry = l2p_table + idx * sizeof(NSRangeList);
    uint64_t flat = 0;
    // The address has to be read before the slot is zeroed, because it is needed for the release
    // at the end.
    if (load_dev(&flat, slot, sizeof(flat)) != 0) {
        spdlog::error("Controller{}: Namespace {} failed to get current flat table address", ctlr_id, ns);
        return -22;
    }
    if (flat != 0) {
        const uint64_t zero = 0;
        if (int rc = store_dev(slot, &zero, sizeof(zero)); rc != 0) {
            spdlog::error("Controller{}: Namespace {} failed to clear flat table address", ctlr_id, ns);
            return rc;
        }
    }
    // A direct entry stops translating at once, before its ranges are zeroed under a reader.
    const uint32_t no_ranges = 0;
    if (int rc = store_dev(entry, &no_ranges, sizeof(no_ranges)); rc != 0) return rc;
    static const NSRangeList ns_l2p_table_zero{};
    if (int rc = store_dev(entry, &ns_l2p_table_zero, sizeof(ns_l2p_table_zero)); rc != 0) return rc;
    // Reached after all stores succeeded. An already free pair passes through as well and gives 0.
    return flat != 0 ? free_dev_after_grids(flat) : 0;
}

// Queues the release behind the work on the second stream instead of blocking the host.
int GPUDevice::free_dev_after_grids(uint64_t ptr) {
    // Without running grids nothing can still hold the address: the grids launched later start
    // from the tables as they are now.
    if (!grids_running()) return free_dev(ptr);
    CUstream_st* main_stream = get_stream_1();
    CUstream_st* k2_stream = get_stream_2();
    cudaError_t e = cudaSuccess;
    // Created on first use and kept for later calls; each call records it anew.
    if (grids_event == nullptr) e = cudaEventCreateWithFlags(&grids_event, cudaEventDisableTiming);
    if (e == cudaSuccess) e = cudaEventRecord(grids_event, k2_stream);
    // The record must come first: a wait on an event that was not recorded holds nothing back. If
    // either step fails, the free is not queued.
    if (e == cudaSuccess) e = cudaStreamWaitEvent(main_stream, grids_event, 0);
    if (e == cudaSuccess) e = cudaFreeAsync(reinterpret_cast<void*>(ptr), main_stream);
    if (e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to free memory, {}", ctlr_id, cudaGetErrorString(e));
        return -5;
    }
    return 0;
}
