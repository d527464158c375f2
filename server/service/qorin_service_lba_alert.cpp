// LBA alerts: the ranges a drive reports as possibly unrecoverable are wiped on a drive in no group,
// rewritten from redundancy by the group's controller in small pieces, or, when too large for that,
// covered by an auto-fixing consistency check of the group.
#include "server/service/qorin_service.h"

#include "server/config/qorin_config.h"
#include "server/config/qorin_server_config.h"
#include "server/controller/qorin_controller.h"
#include "server/dg/cc_manager.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>

namespace {

using Ranges = interval_set<unsigned long>;

// Blocks of 4 KiB that one controller fix may cover.
constexpr uint64_t LBA_ALERT_FIX_MAX_BLOCKS = 32;

bool auto_fix_enabled() {
    return g_gsconf && g_gsconf->get<bool>("auto_fix_lba_alert") && g_gsconf->get<bool>("enable_ure_repair");
}

// Removes from `set` whatever it still holds of `gone` (parts may have left it already).
void drop_ranges(Ranges& set, const Ranges& gone) {
    Ranges held;
    held.intersection_of(set, gone);
    set.subtract(held);
}

Ranges one_range(uint64_t start, uint64_t n) {
    Ranges r;
    r.insert(start, n + 1);
    return r;
}

// A drive that belongs to another system is never written: its alerts are only read and reported.
bool is_foreign(const QorinPhysicalDrive& pd) {
    return pd.state == qrapi::PDS_FOREIGN || (pd.flags & qrapi::PDF_FOREIGN) != 0;
}

bool has_lba_alert(const QorinPhysicalDrive& pd) {
    if (!ExistedPDState(pd.state)) return false;
    return pd.lba_alert_pending || (!is_foreign(pd) && !pd.lba_alert_ranges.empty());
}

// A drive in no group: its alerted blocks hold nothing of ours except its metadata, so they are
// wiped, and metadata in them is written again.
void wipe_lba_alert_range(QorinPhysicalDrive& pd, QorinConfig& config, uint64_t start, uint64_t n) {
    const Ranges range = one_range(start, n);
    if (int e = pd.wipe_ranges(range); e != 0) {
        spdlog::error("PD{}: Failed to wipe lba alert ranges, {}, rc={}", pd.pdid_str, std::strerror(-e), e);
        pd.lba_alert_ranges.clear();
        return;
    }
    drop_ranges(pd.lba_alert_ranges, range);
    Ranges meta;
    meta.intersection_of(range, pd.get_meta_config_range());
    if (meta.empty()) return;
    pd.transient_flags |= qrapi::PDTF_REWRITE_HDR;
    pd.state_dirty = true;
    config.meta_rewrite_needed = true;
}

}  // namespace

void QorinService::check_lba_alert_stage(std::set<int>& free_ctlrs) {
    for (auto& [id, ctlr] : ctlrs) {
        const qrapi::LBAAlertStage stage = ctlr->lba_alert_stage;
        // A fix is being started or is running.
        if (stage != qrapi::LBA_ALERT_IDLE && stage != qrapi::LBA_ALERT_FAILED) continue;
        if (auto pd = ctlr->lba_alert_pd) {
            const uint64_t start = ctlr->lba_alert_slba;
            const uint64_t n = ctlr->lba_alert_nlb;
            // A failed fix is not retried: its blocks stay as they are until the drive reports again.
            pd->erase_lba_alert_range(start, static_cast<uint32_t>(n));
            ctlr->unset_lba_alert();
            spdlog::warn("Controller{}: {} PD{} LBA alert 4K ranges {:#x}~{:#x}({:#x})", id,
                         stage == qrapi::LBA_ALERT_IDLE ? "Fixed" : "Failed to fix", pd->pdid_str, start,
                         start + n + 1, n + 1);
        }
        if (ctlr->state == qrapi::CTS_ONLINE) free_ctlrs.insert(static_cast<int>(id));
    }
}

void QorinService::handle_pds_lba_alert() {
    if (std::none_of(pds.begin(), pds.end(), [](const auto& entry) { return has_lba_alert(*entry.second); })) return;

    std::set<int> free_ctlrs;
    check_lba_alert_stage(free_ctlrs);
    const bool auto_fix = auto_fix_enabled();

    for (auto& [guid, pd] : pds) {
        if (!ExistedPDState(pd->state)) continue;
        const bool foreign = is_foreign(*pd);
        if (pd->lba_alert_pending) {
            // A failed read is tried again on the next pass.
            if (pd->handle_lba_alert(auto_fix && !foreign) != 0) continue;
            pd->lba_alert_pending = false;
        }
        // Ranges recorded while the drive was ours stay for when it is imported.
        if (foreign) continue;
        uint64_t start = 0;
        uint32_t nlb = 0;
        if (pd->get_first_lba_alert_range(start, nlb) != 0) continue;
        const uint64_t n = nlb;

        if ((pd->flags & qrapi::PDF_USED) == 0) {
            wipe_lba_alert_range(*pd, *config, start, n);
            continue;
        }
        auto found = dgs.find(pd->dg_id);
        if (found == dgs.end() || !found->second) {
            spdlog::error("DG{}: Non-existent DG, cannot fix PD{} LBA alert", pd->dg_id, pd->pdid_str);
            continue;
        }
        auto& dg = *found->second;

        Ranges data;
        Ranges meta;
        dg.split_lba_alert_range(start, n, data, meta);
        if (!meta.empty() && dg.handle_meta_range_lba_alert(meta, pd->pd_id) < 0) continue;
        if (dg.mode == qrapi::DGM_RAID0 || dg.strip_shift != 0) {
            // Without redundancy, or with strips the controller cannot rewrite, nothing repairs them.
            drop_ranges(pd->lba_alert_ranges, data);
            data.clear();
        }

        if (n + 1 < pd->nr_sects / 10) {
            const int ctlr_id = pd->reset_ctlr_id;
            // The range waits for a pass in which its controller is free.
            if (free_ctlrs.count(ctlr_id) == 0 || data.empty()) continue;
            const auto first = data.first();
            const uint64_t fix_start = first->first;
            const uint64_t fix_n = std::min<uint64_t>(first->second, LBA_ALERT_FIX_MAX_BLOCKS) - 1;
            spdlog::warn("Controller{}: Going to fix PD{} LBA alert 4K ranges {:#x}~{:#x}({:#x})", ctlr_id,
                         pd->pdid_str, fix_start, fix_start + fix_n + 1, fix_n + 1);
            auto& ctlr = ctlrs.at(static_cast<uint32_t>(ctlr_id));
            if (ctlr->set_lba_alert(pd, static_cast<uint32_t>(pd->instance), fix_start,
                                    static_cast<uint32_t>(fix_n)) != 0) {
                spdlog::error("Controller{}: Failed to set PD{} LBA alert", ctlr_id, pd->pdid_str);
                continue;
            }
            free_ctlrs.erase(ctlr_id);
            continue;
        }

        // Too large for piecewise fixes.
        if (!cc_mgr || cc_mgr->start_manual_task({dg.dg_id}, qrapi::CCP_AUTO_FIX, dgs) != 0) continue;
        spdlog::warn("DG{}: Trigger CC since PD{} reports too many LBA alert", dg.dg_id, pd->pdid_str);
        // The auto-fixing check covers the range; kept, it would start another check after this one.
        drop_ranges(pd->lba_alert_ranges, one_range(start, n));
    }
}
