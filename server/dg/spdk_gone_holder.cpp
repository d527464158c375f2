#include "server/dg/spdk_gone_holder.h"

#include "common/kmod/qorin_spdk_page.h"

#include <spdlog/spdlog.h>

static_assert(QORIN_MAX_PD <= 32, "PD instances are bits of a 32-bit mask");

SpdkCoreMark SpdkCoreMark::of(int ctlr_id, const spdk_ipc_page* page) {
    return {ctlr_id, ctlr_id >= 0 ? qorin_spdk_core_epoch(page, ctlr_id) : 0};
}

SpdkCoreLeft SpdkCoreLeft::of(uint32_t insts, const spdk_ipc_page* page) {
    SpdkCoreLeft left;
    left.insts = insts;
    for (uint32_t m = insts; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        left.epochs[static_cast<size_t>(i)] = qorin_spdk_pd_queue_epoch(page, i);
    }
    return left;
}

void SpdkGoneHolder::begin(uint32_t insts, int ctlr_id, SpdkCoreMark served, const SpdkCoreLeft& left,
                           const spdk_ipc_page* page) {
    phase_ = Phase::engine;
    const SpdkCoreLeft now = SpdkCoreLeft::of(insts, page);
    insts_ = insts;
    epochs_ = now.epochs;
    ctlr_id_ = ctlr_id;
    served_ = served;
    left_ = left;
}

void SpdkGoneHolder::engine_stopped(uint32_t answered, const spdk_ipc_page* page) {
    if (phase_ != Phase::engine) return;
    // Only a core that ran since it began serving the holder, and still runs, drained the holder's
    // commands: one that was down then (even word), or ended since, even if another runs now,
    // answered nothing.
    const bool same_core = ctlr_id_ >= 0 && ctlr_id_ == served_.ctlr_id &&
                           !qorin_epoch_stopped(served_.epoch, qorin_spdk_core_epoch(page, ctlr_id_));
    if (same_core) insts_ &= ~answered;
    phase_ = Phase::members;
}

bool SpdkGoneHolder::wait_over(uint32_t dg_id, spdk_ipc_page* page) {
    if (phase_ == Phase::idle) return true;
    if (phase_ == Phase::engine) return false;
    auto drop_stopped = [page](uint32_t& insts, const std::array<uint32_t, QORIN_MAX_PD>& seen) {
        for (uint32_t m = insts; m != 0; m &= m - 1) {
            const int i = __builtin_ctz(m);
            if (qorin_epoch_stopped(seen[static_cast<size_t>(i)], qorin_spdk_pd_queue_epoch(page, i)))
                insts &= ~(1u << i);
        }
    };
    drop_stopped(insts_, epochs_);
    drop_stopped(left_.insts, left_.epochs);
    if (members() != 0) return false;
    phase_ = Phase::idle;
    spdlog::info("DG{}: nothing of the SPDK app that ended holding the DG runs any more", dg_id);
    // No takeover is granted while the wait runs, so the record and the DMA share are still the gone
    // holder's.
    qorin_spdk_set_holder(page, dg_id, {});
    qorin_spdk_set_dma_share(page, dg_id, 0);
    return true;
}
