// Allocation records of older releases: 1.2.x (fixed places inside the metadata area, or no record
// at all), 1.3.x (places counted back from the metadata area) and payloads without a version.
#include "server/config/metadata_layout.h"
#include "server/dg/dg_alloc_meta.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>

// Marker 0 denotes the layout with fixed places, so the offset comes from the table by slot.
// `slot` is not range-checked; set_legacy_alloc_offset uses 0 and 1. With another marker the
// header is left unchanged.
int DGAllocMeta::convert_alloc_hdr_offset_v1(qorin_meta_alloc_hdr& hdr, int slot) {
    if (hdr.legacy_marker != 0) return -EINVAL;
    hdr.payload_offset = static_cast<int64_t>(QORIN_META_ALLOC_V1_PAYLOAD_OFFSET[slot]);
    return 0;
}

// Turns a distance counted back into a negative offset, for example 4096 into -4096. The marker
// stays 1, so a second call would flip the sign back; convert each header once.
int DGAllocMeta::convert_alloc_hdr_offset_v2(qorin_meta_alloc_hdr& hdr) {
    if (hdr.legacy_marker != 1) return -EINVAL;
    // Negated without overflow: the value comes from a drive.
    hdr.payload_offset = static_cast<int64_t>(0 - static_cast<uint64_t>(hdr.payload_offset));
    return 0;
}

bool DGAllocMeta::alloc_tbl_may_need_transform(const qorin_meta_alloc_hdr& hdr) {
    return hdr.version <= 2 && hdr.legacy_marker != 0;
}

uint64_t DGAllocMeta::get_legacy_avail_alloc_tbl_space(bool from_pds, bool reduced) const {
    if (!from_pds) return reduced ? DG_ALLOC_V1_REDUCED_SPACE : QORIN_META_ALLOC_V1_PAYLOAD_SPACE;
    const uint64_t raw = group.min_pd_raw_sects();
    const uint64_t data = group.pd_data_sects();
    // Guards the unsigned subtraction below, which would wrap to a huge size if the data area were
    // larger than the raw one.
    if (raw <= data) return 0;
    // Dividing and multiplying again rounds down to whole header-size units. Were that size 4096,
    // 20 spare sectors would give 5120, cut to 4096.
    return (raw - data) * 256 / QORIN_META_HDR_SIZE * QORIN_META_HDR_SIZE;
}

// Rewrites the ranges in place and leaves the version as it is, so a second pass over the same
// info could halve them again.
void DGAllocMeta::upgrade_alloc_info(qrapi::DGAllocInfo& info) const {
    if (info.version() != 0 || group.mode() != qrapi::DGM_RAID10) return;
    const uint64_t members = group.num_members();
    if (members == 0) return;
    // Stripes per member, rounded down to whole allocation groups; no range may reach past this
    // end.
    const uint64_t n = group.block_count() / members / DG_ALLOC_GROUP_STRIPES * DG_ALLOC_GROUP_STRIPES;
    spdlog::debug("DG{}: num_stripes:{}", group.dg_id(), n);
    const auto vds = group.vd_blocks();
    auto& entries = *info.mutable_vd_ranges();
    for (auto it = entries.begin(); it != entries.end();) {
        const auto vd_id = static_cast<int32_t>(it->first);
        const auto vd = vds.find(vd_id);
        // The bound tests the unsigned key, since the cast to vd_id could turn a large key into
        // another number. erase returns the next entry, which is why the loop advances by hand.
        if (it->first > static_cast<uint64_t>(DG_FIRST_GROUP_VD_ID) || vd == vds.end()) {
            spdlog::warn("DG{}: VD{} does not exist, remove allocation info", group.dg_id(), vd_id);
            it = entries.erase(it);
            continue;
        }
        const uint64_t v = vd->second / members;  // every RAID10 member carries data
        spdlog::debug("DG{}: VD{} num_stripes:{}", group.dg_id(), vd_id, v);
        auto& ranges = *it->second.mutable_ranges();
        const bool halve = ranges.size() <= 8;
        uint64_t s = 0;
        for (int i = 0; i < ranges.size(); ++i) {
            auto& r = ranges[i];
            spdlog::debug("VD{}: Range{} Orig:{}+{}", vd_id, i, r.offset(), r.len());
            // When halving, each offset moves back by the lengths kept so far: 0+200 and 200+200
            // become 0+100 and 100+100.
            const uint64_t len = halve ? r.len() / 2 : r.len();
            // A shifted offset below zero wraps high and falls past the group's end.
            const uint64_t off = halve ? r.offset() - s : r.offset();
            if (off < n)
                r.set_offset(off), r.set_len(std::min(len, n - off));
            else
                r.set_offset(0), r.set_len(0);
            // `v` caps the drive's total. With v = 150 the second range of that example is cut to
            // 50, and ranges after it become 0+0 but stay in the list.
            if (v > s) {
                if (s + r.len() > v) r.set_len(v - s);
            } else {
                r.set_offset(0), r.set_len(0);
            }
            spdlog::debug("VD{}: Range{} New:{}+{}", vd_id, i, r.offset(), r.len());
            // Adds the length before clipping, so a shortened range does not alter the shift of
            // those after it.
            s += len;
        }
        ++it;
    }
}

void DGAllocMeta::set_legacy_alloc_offset() {
    spdlog::info("DG{}: Set allocation offset for 1.2.x upgrade", group.dg_id());
    alloc_epoch = 1;
    for (int slot = 0; slot < 2; ++slot) {
        alloc_tbl_off[slot] = static_cast<int64_t>(QORIN_META_ALLOC_V1_PAYLOAD_OFFSET[slot]);
        alloc_tbl_aval[slot] = QORIN_META_ALLOC_V1_PAYLOAD_SPACE;
    }
    if (!group.has_flag(qrapi::DGF_ALLOC_TABLE)) group.set_flag(qrapi::DGF_ALLOC_TABLE);
    group.persist();
}

// The offsets and the flag are set first, before the table is built and written.
int DGAllocMeta::gen_legacy_alloc_info(const qrapi::DriveGroupConfig& conf) {
    set_legacy_alloc_offset();
    spdlog::info("DG{}: Generating allocation info for 1.2.x upgrade", group.dg_id());
    const uint64_t d = group.data_members();
    VDRangeMap ranges;
    for (const auto& [vd_id, vd] : conf.virtual_drives_map()) {
        VDRange range;
        // Converts group-wide blocks to blocks per member: with 4 data members, 800+400 becomes
        // 200+100. A drive too small to give one block each is still listed, with an empty range.
        if (d != 0 && vd.block_num() / d != 0) range.ranges.insert(vd.block_offset() / d, vd.block_num() / d);
        ranges.emplace(vd_id, std::move(range));
    }
    qrapi::DGAllocInfo info;
    to_alloc_info(info, ranges);
    return write_meta_alloc_info(1, info, group.members());
}

void DGAllocMeta::clear_legacy_offset() {
    if (legacy_offsets_sent && group.controller_clear_legacy_offset() < 0)
        spdlog::error("DG{}: Failed to clear legacy offset list", group.dg_id());
    // Cleared even when the call failed, so a failure is logged once and this flag does not
    // trigger another attempt.
    legacy_offsets_sent = false;
}
