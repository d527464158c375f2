// Journal replay: the rebuild journal's transform range check, the transform block and the
// deallocation entries.
#include "server/dg/qorin_drive_group.h"

#include "server/dg/dg_journal_meta.h"

#include "server/pd/qorin_physical_drive.h"

#include "common/base/parallel_runner.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>

// ---- Rebuild journal and the transform block ----

template <typename Meta>
int QorinDriveGroup::check_journal_transform_meta_integrity(JournalPDs&, const Meta& meta, uint32_t slot) {
    // Main-journal entries and those the engine marks exempt are replayed whatever the transform did.
    if (slot < dgjournal::MAIN_SLOTS || meta.op == dgjournal::OP_TRANSFORM_EXEMPT) return 0;
    const GPUNVMeDev* vd = get_vd(transforming_vd_id);
    if (!vd) {
        spdlog::error("DG{} found journal for VD{} which not exists", dg_id, transforming_vd_id);
        return 0;
    }
    // `vd_base_lba` is the range's group stripe less its VD stripe, which wraps below zero for a
    // range that lies lower in the group than in the VD: the VD stripe is the difference modulo 2^64
    // either way, and only a stripe past the VD's end is out of range.
    const uint64_t vd_stripe = meta.slba - meta.vd_base_lba;
    const uint64_t stripes = vd->block_num / get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
    if (vd_stripe >= stripes) {
        spdlog::error("DG{}/VD{}: RCMD[{}] out of range journal entry", dg_id, transforming_vd_id, slot);
        return -ENOENT;
    }
    // Only what the relocation already passed is in the layout the replay writes.
    if (vd_stripe < vd->transformed_pos) return 0;
    spdlog::debug("DG{}/VD{}: RCMD[{}] transform meta incomplete", dg_id, transforming_vd_id, slot);
    return -ENOENT;
}

int QorinDriveGroup::handle_journal_transform_entry(JournalPDs& pds, JournalBuffers& meta_bufs) {
    if (transforming_vd_id < 0) return 0;
    if (int rc = read_journal_meta(pds, meta_bufs, dgjournal::TRANSFORM_SLOT, 1)) return rc;

    // The engine writes the transform block on members 0 .. P; the lowest position any of them
    // holds is the one every member reached. A position of 0 counts as none.
    uint64_t pos = 0;
    for (uint32_t m = 0; m <= static_cast<uint32_t>(parity_count); ++m) {
        auto pd = pds.find(m);
        if (pd == pds.end()) continue;
        const uint8_t* block = meta_bufs.at(m).get();
        if (!dgjournal::has_signature(block)) {
            spdlog::debug("PD{}: RCMD[{}] transform meta incomplete.", pd->second->pd_id, dgjournal::TRANSFORM_SLOT);
            continue;
        }
        uint64_t v = 0;
        std::memcpy(&v, block + offsetof(JournalMeta, transform_pos), sizeof(v));
        if (pos == 0 || v < pos) pos = v;
    }
    if (pos == 0) return 0;

    const GPUNVMeDev* vd = get_vd(transforming_vd_id);
    if (!vd) {
        spdlog::error("DG{} found journal for VD{} which not exists", dg_id, transforming_vd_id);
        return 0;
    }
    if (pos <= vd->transformed_pos) return 0;
    // The block comes from a drive: a position past the VD's end would end a transform that did not run.
    const uint64_t stripes = vd->block_num / get_data_pd_num(mode, static_cast<uint32_t>(members.size()));
    if (pos > stripes) {
        spdlog::debug("DG{}/VD{}: journal transform position {} beyond the VD's {} stripes, ignored", dg_id,
                      transforming_vd_id, pos, stripes);
        return 0;
    }
    spdlog::info("DG{}/VD{} Replay transforming position to {}", dg_id, transforming_vd_id, pos);
    if (update_transform_status(transforming_vd_id, pos) == 1) clear_need_transform();
    return 0;
}

// ---- Deallocation entries ----

// The block passed the bounds check: every entry names a distinct member, the strip marks are
// members or none, and each range lies in the data area, within one slot of logged data unless
// `large_dsm`.
template <typename Meta>
int QorinDriveGroup::execute_journal_dsm_replay(JournalPDs& pds, const Meta& meta, JournalBuffers& data_bufs,
                                                uint32_t) {
    // No group the engine serves has a wider strip, and a shift from 32 on is no 32-bit strip at all.
    if (strip_shift > MAX_STRIP_SHIFT) {
        spdlog::error("RP: DG{} strip shift {} is not supported.", dg_id, strip_shift);
        return -ENOENT;
    }
    const uint32_t stripe_nlb = 1u << strip_shift;
    const auto n = static_cast<uint32_t>(members.size());
    // RAID 6: Q is the member after P.
    auto q_of = [&](uint8_t p) {
        if (parity_count < 2 || p == dgjournal::NO_PIDX) return dgjournal::NO_PIDX;
        return static_cast<uint8_t>(p + 1u == n ? 0 : p + 1u);
    };
    const uint8_t a = meta.s0_pidx, a2 = q_of(a);
    const uint8_t b = meta.sl_pidx, b2 = q_of(b);
    const bool large = meta.large_dsm != 0;

    ParallelRunner runner;
    for (uint32_t j = 0; j < meta.pdnr; ++j) {
        if (pds.empty()) break;
        const uint8_t p = meta.pd_idx[j];
        auto it = pds.find(p);
        if (it == pds.end()) continue;
        const auto& pd = it->second;
        const uint64_t lba = meta.slba + meta.pd_lba_off[p];
        const uint32_t nlb = large ? dgjournal::large_dsm_nlb(meta) : meta.pd_nlb[p];
        const bool first = p == a || p == a2;
        const bool last = p == b || p == b2;
        if ((first || last) && large) {
            spdlog::error("RP: PD{} Large DSM with unexpected parital stripe.", pd->pdid_str);
            runner.gather();
            return -ENOENT;
        }
        if (nlb % stripe_nlb != 0 || nlb < stripe_nlb) {
            spdlog::error("RP: PD{} Invalid nlb={} stripe_nlb={}.", pd->pdid_str, nlb, stripe_nlb);
            runner.gather();
            return -ENOENT;
        }
        const auto& buf = data_bufs.at(p);
        _execute_dsm_replay(runner, pd, buf, lba, nlb, first, last, stripe_nlb);
        if (auto dst = journal_copyback_mirror(p)) _execute_dsm_replay(runner, dst, buf, lba, nlb, first, last, stripe_nlb);
    }
    return runner.gather();
}

void QorinDriveGroup::_execute_dsm_replay(ParallelRunner& runner, const std::shared_ptr<QorinPhysicalDrive>& pd,
                                          const std::shared_ptr<uint8_t>& buf, uint64_t lba, uint32_t nlb, bool first,
                                          bool last, uint32_t stripe_nlb) {
    const bool was_inactive = !ActivePDState(pd->state);
    runner.run([pd, buf, lba, nlb, first, last, stripe_nlb, was_inactive]() -> int {
        constexpr uint64_t BLOCK = dgjournal::BLOCK_BYTES;
        const uint64_t strip_bytes = uint64_t{stripe_nlb} * BLOCK;
        auto write = [&](const uint8_t* data, uint64_t at) {
            return journal_io_result(pd->internal_write(data, at * BLOCK, strip_bytes), *pd, was_inactive);
        };
        uint64_t start = lba;
        uint32_t remaining = nlb;
        if (first) {
            // The new parity of the first strip row, at the start of the logged data.
            if (write(buf.get(), lba) != 0) {
                spdlog::error("RP: PD{} Failed to replay s0 user data", pd->pdid_str);
                return -EIO;
            }
            start += stripe_nlb;
            remaining -= stripe_nlb;
        }
        if (last) {
            // The new parity of the last strip row, at the run's last strip of the logged data.
            const uint64_t at = nlb - stripe_nlb;
            if (write(buf.get() + at * BLOCK, lba + at) != 0) {
                spdlog::error("RP: PD{} Failed to replay sl user data", pd->pdid_str);
                return -EIO;
            }
            remaining -= stripe_nlb;
        }
        // Wrapped below zero: the strips took more blocks than the range has.
        if (remaining > nlb) {
            spdlog::error("RP: PD{} Invalid nlb={} dsm_nlb={} stripe_nlb={}.", pd->pdid_str, nlb, remaining, stripe_nlb);
            return -ENOENT;
        }
        if (remaining == 0) return 0;
        if (pd->dealloc(start * BLOCK, uint64_t{remaining} * BLOCK) != 0) {
            spdlog::error("RP: PD{} Failed to deallocate DATA", pd->pdid_str);
            return -ENOENT;
        }
        return 0;
    });
}

template int QorinDriveGroup::check_journal_transform_meta_integrity<JournalMeta>(JournalPDs&, const JournalMeta&,
                                                                                  uint32_t);
template int QorinDriveGroup::check_journal_transform_meta_integrity<JournalMetaV1>(JournalPDs&, const JournalMetaV1&,
                                                                                    uint32_t);
template int QorinDriveGroup::execute_journal_dsm_replay<JournalMeta>(JournalPDs&, const JournalMeta&, JournalBuffers&,
                                                                      uint32_t);
template int QorinDriveGroup::execute_journal_dsm_replay<JournalMetaV1>(JournalPDs&, const JournalMetaV1&,
                                                                        JournalBuffers&, uint32_t);
