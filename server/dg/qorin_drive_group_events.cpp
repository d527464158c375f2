// What starts outside a drive group and lands on it: the GPU engine's findings about the group
// (consistency-check inconsistencies, unrecoverable reads, failed stripes) turned into event-log
// entries that name the affected blocks, and the LBA alerts of its members split into the part the
// data path repairs and the part in the metadata area, which is marked for rewriting or wiped.
#include "server/dg/qorin_drive_group.h"

#include "server/dg/dg_block_ranges.h"

#include "server/pd/qorin_physical_drive.h"

#include "server/config/qorin_config.h"

#include "common/domain/error_status.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr uint64_t NONE = std::numeric_limits<uint64_t>::max();

// [start, start + len) when it fits in 64 bits.
bool fits(uint64_t start, uint64_t len) { return len <= NONE - start; }

}  // namespace

void QorinDriveGroup::handle_events(const std::list<qrapi::GdevDGEvent>& dg_events,
                                    const std::list<qrapi::GdevPDEvent>& pd_events) {
    if (!pd_events.empty()) handle_pd_events(pd_events);
    if (dg_events.empty()) return;
    // One entry per kind for the whole call, so a burst of events reads as one list of ranges.
    std::map<uint8_t, BlockRanges> batch;
    for (const auto& event : dg_events) handle_dg_event(event, batch);
    for (const auto& [type, ranges] : batch) {
        handle_dg_events(type, ranges);
        for (const auto& [vd_id, vd] : vds) handle_vd_events(vd_id, type, ranges);
    }
}

void QorinDriveGroup::handle_dg_event(const qrapi::GdevDGEvent& event, std::map<uint8_t, BlockRanges>& batch) {
    // The caller takes events out per group.
    if (static_cast<int64_t>(event.dg_id()) != dg_id) BUGCHECK();
    const int type = event.event_type();
    const uint64_t pos = event.pos();
    if (type < 0 || type > std::numeric_limits<uint8_t>::max() || dg_event_codes.count(static_cast<uint8_t>(type)) == 0) {
        // Drive command errors come as drive events; nothing in the group names these.
        spdlog::debug("DG{}: GPU event {} at {} has no event code, ignored", dg_id, type, pos);
        return;
    }
    const uint64_t d = get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
    uint64_t start = pos;
    uint64_t len = 1;
    uint8_t key = static_cast<uint8_t>(type);
    bool wraps = false;
    if (type <= qrapi::GEVT_CC_REPAIRED) {
        // Consistency-check positions count stripes where parity makes a stripe the check's unit.
        if (mode == qrapi::DGM_RAID5 || mode == qrapi::DGM_RAID6) {
            wraps = __builtin_mul_overflow(pos, d, &start);
            len = d;
        }
        if (type == qrapi::GEVT_CC_FORCE_RESYNCED) key = qrapi::GEVT_CC_REPAIRED;
    } else {
        if (type == qrapi::GEVT_STRIPE_FAIL || type == qrapi::GEVT_STRIPE_REPAIRED) len = d;
        if (type == qrapi::GEVT_STRIPE_FAIL) key = qrapi::GEVT_URE_FAIL;
        if (type == qrapi::GEVT_STRIPE_REPAIRED) key = qrapi::GEVT_URE_REPAIRED;
    }
    // The position comes from the core: a range that wraps or passes the group's end would name
    // blocks the event is not about.
    if (wraps || len == 0 || !fits(start, len) || start + len > block_num) {
        spdlog::warn("DG{}: GPU event {} at {} outside the group, dropped", dg_id, type, pos);
        return;
    }
    spdlog::debug("DG{}: GPU reports CC pos: {}", dg_id, pos);
    batch[key].union_insert(start, len);
}

void QorinDriveGroup::handle_dg_events(uint8_t type, const BlockRanges& ranges) {
    const auto code = dg_event_codes.find(type);
    if (code == dg_event_codes.end()) return;
    const uint64_t d = get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
    BlockRanges outside = to_block_ranges(allocator->get_free_ranges(), d);
    VDRange first;
    if (allocator->get_vd_ranges(DG_FIRST_GROUP_VD_ID, first) == 0) outside.union_of(to_block_ranges(first.ranges, d));
    BlockRanges inters;
    inters.intersection_of(outside, ranges);
    if (inters.empty()) return;
    log_event(code->second,
              {{"dg_id", std::to_string(dg_id)}, {"dg_inters", QorinPhysicalDrive::lba_ranges_text(inters)}});
}

void QorinDriveGroup::handle_vd_events(int32_t vd_id, uint8_t type, const BlockRanges& ranges) {
    const auto code = vd_event_codes.find(type);
    if (code == vd_event_codes.end()) return;
    const uint64_t d = get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
    VDRange stripes;
    if (allocator->get_vd_ranges(vd_id, stripes) != 0) return;
    const BlockRanges vd_blocks = to_block_ranges(stripes.ranges, d);
    BlockRanges inters;
    inters.intersection_of(vd_blocks, ranges);
    if (inters.empty()) return;
    log_event(code->second,
              {{"dg_id", std::to_string(dg_id)},
               {"vd_id", std::to_string(vd_id)},
               {"vd_offsets", QorinPhysicalDrive::lba_ranges_text(convert_to_vd_offsets(inters, vd_blocks))},
               {"dg_offsets", QorinPhysicalDrive::lba_ranges_text(inters)}});
}

void QorinDriveGroup::split_lba_alert_range(uint64_t start, uint64_t last, BlockRanges& in_data, BlockRanges& beyond) {
    in_data.clear();
    beyond.clear();
    if (!ActiveDGState(state)) return;
    const uint32_t n = static_cast<uint32_t>(members.size());
    const uint64_t data_sects = get_pd_data_sects(mode, block_num, n);
    const uint64_t m = data_sects / 8;
    // Past the top of the drive's numbers nothing lies; the range ends there.
    const uint64_t end = fits(start, last) && last + start != NONE ? start + last + 1 : NONE;
    if (start >= m) {
        beyond.insert(start, end - start);
        return;
    }
    uint64_t r = start;
    uint64_t s = end - 1;
    if (end > m) {
        beyond.insert(m, end - m);
        s = m - 1;
    }
    // Member blocks compare directly with stripes from here on: data block b lies in stripe b.
    if (mode == qrapi::DGM_RAID10) {
        // Only the lower half of a RAID 10 member holds this copy's stripes.
        const uint64_t h = data_sects / 16;
        if (r < h && h <= s) s = h - 1;
    }
    bool pending = false;
    if (flags & qrapi::DGF_NEED_TRANSFORM) {
        // The layouts before and after the transform meet at stripe-group and transformed-position
        // boundaries; a repair must not cross one.
        if (r / STRIPES_PER_GROUP != s / STRIPES_PER_GROUP) {
            const uint64_t v = r / STRIPES_PER_GROUP * STRIPES_PER_GROUP + STRIPES_PER_GROUP;
            spdlog::debug("DG{}: Split lba alert on stripe group pos {}", dg_id, v);
            s = v - 1;
        }
        uint64_t transformed = NONE;
        for (const auto& [vd_id, vd] : vds) {
            if (!(vd.flags & qrapi::VDF_NEED_TRANSFORM)) continue;
            VDRange stripes;
            if (allocator->get_vd_ranges(vd_id, stripes) != 0) continue;
            uint64_t before = 0;  // the VD's stripes in its ranges below the current one
            for (const auto& [w, l] : stripes.ranges) {
                if (r >= w && r - w < l) {
                    transformed = fits(w - before, vd.transformed_pos) ? w - before + vd.transformed_pos : NONE;
                    break;
                }
                before += l;
            }
            if (transformed != NONE) break;
        }
        if (transformed != NONE) {
            if (flags & qrapi::DGF_TRANSFORMING) {
                if (r >= transformed) {
                    // The transform has not reached it yet: the alert waits in the drive's set.
                    spdlog::debug("DG{}: Pending lba alert on transforming range after transformed DG pos {}", dg_id,
                                  transformed);
                    pending = true;
                } else if (s >= transformed) {
                    spdlog::debug("DG{}: Split lba alert on transformed DG pos {}", dg_id, transformed);
                    s = transformed - 1;
                }
            } else if (r < transformed && transformed <= s) {
                spdlog::debug("DG{}: Split lba alert on transformed DG pos {}", dg_id, transformed);
                s = transformed - 1;
            }
        }
    }
    if (!pending) in_data.insert(r, s - r + 1);
}

int QorinDriveGroup::handle_meta_range_lba_alert(BlockRanges& ranges, int32_t pd_id) {
    std::shared_ptr<QorinPhysicalDrive> pd;
    for (const auto& member : members) {
        if (member->pd_id == pd_id) {
            pd = member;
            break;
        }
    }
    if (!pd) {
        spdlog::error("DG{}: Invalid PD id {}", dg_id, pd_id);
        return -ENODEV;
    }
    auto meets = [&ranges](const BlockRanges& area) {
        BlockRanges common;
        common.intersection_of(ranges, area);
        return !common.empty();
    };
    if (meets(pd->get_meta_config_range())) {
        // The header and the configuration copy are written again at the next configuration write.
        pd->transient_flags |= qrapi::PDTF_REWRITE_HDR;
        pd->state_dirty = true;
        if (config) config->meta_rewrite_needed = true;
    }
    if (meets(get_alloc_tbl_ranges(pd))) mark_pd_alloc_meta_need_rewrite(pd);

    BlockRanges handled;
    handled.intersection_of(pd->lba_alert_ranges, ranges);
    pd->lba_alert_ranges.subtract(handled);

    // The journals are the engine's while the group runs: their alerts are dropped, not wiped.
    BlockRanges journals = get_journal_range().second;
    journals.union_of(get_transform_journal_range(pd));
    BlockRanges in_journals;
    in_journals.intersection_of(ranges, journals);
    ranges.subtract(in_journals);

    if (const int rc = pd->wipe_ranges(ranges); rc != 0) {
        spdlog::error("PD{}: Failed to wipe lba alert ranges, {}, rc={}", pd->pdid_str, std::strerror(-rc), rc);
        pd->lba_alert_ranges.clear();
        return rc;
    }
    return 0;
}

void QorinDriveGroup::check_journal_lba_alert() {
    const BlockRanges journal = get_journal_range().second;
    for (const auto& pd : members) {
        BlockRanges journals = journal;
        journals.union_of(get_transform_journal_range(pd));
        pd->check_journal_lba_alert(journals);
    }
}
