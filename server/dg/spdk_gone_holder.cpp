#include "server/dg/spdk_gone_holder.h"

#include "common/kmod/qorin_spdk_page.h"

static_assert(QORIN_MAX_PD <= 32, "PD instances are bits of a 32-bit mask");

void SpdkGoneHolder::begin(uint32_t insts, int ctlr_id, const spdk_ipc_page* page) {
    phase_ = Phase::engine;
    insts_ = insts;
    ctlr_id_ = ctlr_id;
    core_epoch_ = qorin_spdk_core_epoch(page, ctlr_id);
    for (uint32_t m = insts_; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        epochs_[static_cast<size_t>(i)] = qorin_spdk_pd_queue_epoch(page, i);
    }
}

void SpdkGoneHolder::engine_stopped(uint32_t answered, const spdk_ipc_page* page) {
    if (phase_ != Phase::engine) return;
    // A core counted live when the holder went (odd word) that has ended since drained nothing.
    const bool core_ended =
        ctlr_id_ >= 0 && (core_epoch_ & 1) != 0 && qorin_epoch_stopped(core_epoch_, qorin_spdk_core_epoch(page, ctlr_id_));
    if (!core_ended) insts_ &= ~answered;
    phase_ = Phase::members;
}

bool SpdkGoneHolder::over(const spdk_ipc_page* page) {
    if (phase_ == Phase::idle) return true;
    if (phase_ == Phase::engine) return false;
    for (uint32_t m = insts_; m != 0; m &= m - 1) {
        const int i = __builtin_ctz(m);
        if (qorin_epoch_stopped(epochs_[static_cast<size_t>(i)], qorin_spdk_pd_queue_epoch(page, i)))
            insts_ &= ~(1u << i);
    }
    if (insts_ != 0) return false;
    phase_ = Phase::idle;
    return true;
}
