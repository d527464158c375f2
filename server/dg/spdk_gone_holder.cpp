#include "server/dg/spdk_gone_holder.h"

#include "common/kmod/qorin_spdk_page.h"

#include <spdlog/spdlog.h>

static_assert(QORIN_MAX_PD <= 32, "PD instances are bits of a 32-bit mask");

SpdkCoreMark SpdkCoreMark::of(int ctlr_id, const spdk_ipc_page* page) {
    return {ctlr_id, ctlr_id >= 0 ? qorin_spdk_core_epoch(page, ctlr_id) : 0};
}

void SpdkGoneHolder::begin(uint32_t insts, int ctlr_id, SpdkCoreMark took_over, const spdk_ipc_page* page) {
    phase_ = Phase::engine;
    insts_ = insts;
    ctlr_id_ = ctlr_id;
    took_over_ = took_over;
    for (uint32_t m = insts_; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        epochs_[static_cast<size_t>(i)] = qorin_spdk_pd_queue_epoch(page, i);
    }
}

void SpdkGoneHolder::engine_stopped(uint32_t answered, const spdk_ipc_page* page) {
    if (phase_ != Phase::engine) return;
    // Only the core that ran since the takeover, and still runs, drained the holder's commands: one
    // that was down then (even word), or ended since, even if another runs now, answered nothing.
    const bool same_core =
        ctlr_id_ >= 0 && ctlr_id_ == took_over_.ctlr_id &&
        !qorin_epoch_stopped(took_over_.epoch, qorin_spdk_core_epoch(page, ctlr_id_));
    if (same_core) insts_ &= ~answered;
    phase_ = Phase::members;
}

bool SpdkGoneHolder::wait_over(uint32_t dg_id, spdk_ipc_page* page) {
    if (phase_ == Phase::idle) return true;
    if (phase_ == Phase::engine) return false;
    for (uint32_t m = insts_; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        if (qorin_epoch_stopped(epochs_[static_cast<size_t>(i)], qorin_spdk_pd_queue_epoch(page, i)))
            insts_ &= ~(1u << i);
    }
    if (insts_ != 0) return false;
    phase_ = Phase::idle;
    spdlog::info("DG{}: nothing of the SPDK app that ended holding the DG runs any more", dg_id);
    // No takeover is granted while the wait runs, so the record is still the gone holder's.
    qorin_spdk_set_holder(page, dg_id, {});
    return true;
}
