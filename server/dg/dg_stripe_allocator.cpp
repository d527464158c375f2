#include "server/dg/dg_stripe_allocator.h"

#include "common/domain/error_status.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

DGStripeAllocator::DGStripeAllocator(uint64_t total_stripes, uint64_t group_stripes)
    : total_stripes(total_stripes), group_stripes(group_stripes) {
    // The grain is a constant of the drive group; zero would divide by zero in every alignment.
    if (group_stripes == 0) BUGCHECK();
    free_ranges.insert(0, total_stripes);
}

int DGStripeAllocator::initialize(VDRangeMap&& ranges) {
    std::lock_guard lock(mutex);
    if (initialized) return -EALREADY;
    if (ranges.empty()) {
        initialized = true;
        return 0;
    }

    // The entries come from records read off the member drives: nothing in them is trusted.
    interval_set<unsigned long> used;
    interval_set<unsigned long> common;
    for (const auto& [vd_id, entry] : ranges) {
        if (entry.ranges.empty()) {
            spdlog::error("Range empty");
            return -EINVAL;
        }
        common.intersection_of(entry.ranges, used);
        if (!common.empty()) {
            spdlog::error("Range overlap");
            return -EINVAL;
        }
        for (const auto& [start, len] : entry.ranges) {
            if (len > std::numeric_limits<uint64_t>::max() - start) {
                spdlog::error("Range overflow (range_end={}, total_stripes={})",
                              static_cast<unsigned __int128>(start) + len, total_stripes);
                return -EINVAL;
            }
            // Fails only for a range that overlaps the VD's own earlier ranges.
            if (used.insert(start, len) != 0) {
                spdlog::error("Range overlap");
                return -EINVAL;
            }
        }
    }
    uint64_t range_end = used.last()->first + used.last()->second;
    if (range_end > total_stripes) {
        spdlog::error("Range overflow (range_end={}, total_stripes={})", range_end, total_stripes);
        return -EINVAL;
    }

    // Nothing was handed out before initialisation, so every used range lies in the one free span.
    if (free_ranges.subtract(used) != 0) BUGCHECK();
    vd_ranges = std::move(ranges);
    ranges.clear();
    initialized = true;
    return 0;
}

bool DGStripeAllocator::is_initialized() const {
    std::lock_guard lock(mutex);
    return initialized;
}

bool DGStripeAllocator::verify() const {
    std::lock_guard lock(mutex);
    interval_set<unsigned long> covered = free_ranges;
    interval_set<unsigned long> common;
    for (const auto& [vd_id, entry] : vd_ranges) {
        common.intersection_of(entry.ranges, covered);
        if (!common.empty()) return false;
        for (const auto& [start, len] : entry.ranges) {
            if (covered.insert(start, len) != 0) return false;
        }
    }
    return covered.size() == 1 && covered.first()->first == 0 && covered.first()->second == total_stripes;
}

int DGStripeAllocator::alloc_vd_ranges(int32_t vd_id, uint64_t size) {
    std::lock_guard lock(mutex);
    if (!initialized) return -ENODATA;
    if (vd_ranges.contains(vd_id)) return -EEXIST;
    // A remainder test, not a mask: right for any grain.
    if (size == 0 || size % group_stripes != 0) return -EINVAL;
    if (size > free_ranges.total() || free_ranges.empty()) return -ENOSPC;

    VDRange entry;
    // One piece from the first span with room to spare; a span that fits exactly is kept for pass 2,
    // so exact fits do not use up the spans that could serve a larger request whole.
    for (auto span = free_ranges.begin(); span != free_ranges.end(); ++span) {
        if (_aligned_len(span) > size) {
            entry.ranges.insert(_aligned_start(span), size);
            break;
        }
    }
    if (entry.ranges.empty()) {
        // Several pieces, filling the lowest free groups first.
        uint64_t remaining = size;
        for (auto span = free_ranges.begin(); span != free_ranges.end() && remaining != 0; ++span) {
            uint64_t len = _aligned_len(span);
            if (len < group_stripes) continue;
            uint64_t take = std::min(len, remaining);
            entry.ranges.insert(_aligned_start(span), take);
            remaining -= take;
        }
        if (remaining != 0) return -ENOSPC;
    }
    if (entry.ranges.total() != size) BUGCHECK();
    if (free_ranges.subtract(entry.ranges) != 0) BUGCHECK();
    vd_ranges.emplace(vd_id, std::move(entry));
    return 0;
}

// Whether every range lies wholly inside one free span. A small request is looked up range by
// range, so adopting a small VD into a large, fragmented group does not walk the whole free set; a
// large one walks both sets side by side.
bool DGStripeAllocator::_inside_free_spans(const interval_set<unsigned long>& ranges) const {
    if (ranges.total() > free_ranges.total()) return false;
    uint64_t free_end = free_ranges.last()->first + free_ranges.last()->second;
    if (ranges.last()->first + ranges.last()->second > free_end) return false;

    const auto& spans = free_ranges.ranges();
    if (free_ranges.total() / ranges.total() > 9) {
        for (const auto& [start, len] : ranges) {
            auto span = spans.upper_bound(start);
            if (span == spans.begin()) return false;
            --span;
            uint64_t span_end = span->first + span->second;
            if (span_end <= start || span_end - start < len) return false;
        }
        return true;
    }
    auto span = spans.begin();
    for (const auto& [start, len] : ranges) {
        while (span != spans.end() && span->first + span->second <= start) ++span;
        if (span == spans.end() || span->first > start) return false;
        if (span->first + span->second - start < len) return false;
    }
    return true;
}

int DGStripeAllocator::add_vd_ranges(int32_t vd_id, const VDRange& range) {
    std::lock_guard lock(mutex);
    if (!initialized) return -ENODATA;
    if (vd_ranges.contains(vd_id)) return -EEXIST;
    if (range.ranges.total() != 0) {
        if (!_inside_free_spans(range.ranges)) return -EINVAL;
        if (free_ranges.subtract(range.ranges) != 0) BUGCHECK();
    }
    vd_ranges.emplace(vd_id, range);
    return 0;
}

int DGStripeAllocator::free_vd_ranges(int32_t vd_id) {
    std::lock_guard lock(mutex);
    if (!initialized) return -ENODATA;
    auto entry = vd_ranges.find(vd_id);
    if (entry == vd_ranges.end()) return -ENOENT;
    for (const auto& [start, len] : entry->second.ranges) {
        // An owned range is never free as well.
        if (free_ranges.insert(start, len) != 0) BUGCHECK();
    }
    vd_ranges.erase(entry);
    return 0;
}

int DGStripeAllocator::get_vd_ranges(int32_t vd_id, VDRange& out) const {
    std::lock_guard lock(mutex);
    if (!initialized) return -ENODATA;
    auto entry = vd_ranges.find(vd_id);
    if (entry == vd_ranges.end()) return -ENOENT;
    out = entry->second;
    return 0;
}

bool DGStripeAllocator::has_vd_ranges(int32_t vd_id) const {
    std::lock_guard lock(mutex);
    return !initialized || vd_ranges.contains(vd_id);
}

int DGStripeAllocator::clear_transform(int32_t vd_id) {
    std::lock_guard lock(mutex);
    if (!initialized) return -ENODATA;
    auto entry = vd_ranges.find(vd_id);
    if (entry == vd_ranges.end()) return -ENOENT;
    entry->second.need_transform = false;
    return 0;
}

bool DGStripeAllocator::try_reserve_first_group(int32_t key) {
    std::lock_guard lock(mutex);
    if (!initialized || free_ranges.empty()) return false;
    auto first = free_ranges.first();
    if (first->first != 0 || first->second < group_stripes) return false;
    if (vd_ranges.contains(key)) return false;
    if (free_ranges.erase(0, group_stripes) != 0) BUGCHECK();
    VDRange entry;
    entry.ranges.insert(0, group_stripes);
    vd_ranges.emplace(key, std::move(entry));
    return true;
}

interval_set<unsigned long> DGStripeAllocator::get_free_ranges() const {
    std::lock_guard lock(mutex);
    return free_ranges;
}

VDRangeMap DGStripeAllocator::get_all_ranges() const {
    std::lock_guard lock(mutex);
    return vd_ranges;
}

uint64_t DGStripeAllocator::get_free_size() const {
    std::lock_guard lock(mutex);
    return free_ranges.total();
}

uint64_t DGStripeAllocator::get_used_size() const {
    std::lock_guard lock(mutex);
    return total_stripes - free_ranges.total();
}

uint64_t DGStripeAllocator::get_allocatable_size() const {
    std::lock_guard lock(mutex);
    return _allocatable_size();
}

void DGStripeAllocator::debug_dump() const {
    std::lock_guard lock(mutex);
}

uint64_t DGStripeAllocator::_allocatable_size() const {
    uint64_t size = 0;
    for (auto span = free_ranges.begin(); span != free_ranges.end(); ++span) {
        uint64_t len = _aligned_len(span);
        if (len >= group_stripes) size += len;
    }
    return size;
}

uint64_t DGStripeAllocator::_aligned_len(FreeSpan span) const {
    uint64_t offset = span->first % group_stripes;
    uint64_t len = span->second;
    if (offset == 0) return len - len % group_stripes;
    if (len <= group_stripes - offset) return 0;
    uint64_t from_boundary = len - (group_stripes - offset);
    return from_boundary - from_boundary % group_stripes;
}

uint64_t DGStripeAllocator::_aligned_start(FreeSpan span) const {
    uint64_t offset = span->first % group_stripes;
    if (offset == 0) return span->first;
    // Only spans that hold a whole group are asked for their boundary: one that ends before it
    // means the caller's own check went wrong.
    if (group_stripes - offset >= span->second) BUGCHECK();
    return span->first + (group_stripes - offset);
}
