// PD error injection: the host arms `inject_error` in PrivateIPC (word 0: PD instance, count,
// armed bit, status, filter enables, opcode and NLB filters; word 1: SLBA filter) and the next
// `count` member commands to that instance that pass the enabled filters are not sent: the engine
// completes them itself with the injected status. When the count is used up the engine clears
// the armed bit, and only that bit. Device code; one volatile load per submission while unarmed.
#pragma once

#include "core/engine/engine_state.h"

inline constexpr uint64_t INJ_ARMED = INJECT_ERROR_PENDING;
inline constexpr uint64_t INJ_FILTER_OP = 1ull << INJECT_ERROR_FILTER_SHIFT;
inline constexpr uint64_t INJ_FILTER_SLBA = 1ull << (INJECT_ERROR_FILTER_SHIFT + 1);
inline constexpr uint64_t INJ_FILTER_NLB = 1ull << (INJECT_ERROR_FILTER_SHIFT + 2);

// The injection in progress: how many commands are left of the armed request.
struct InjectState {
    uint32_t lock;
    uint32_t loaded;  // `left` belongs to the request armed now
    uint32_t left;
};
__device__ InjectState eng_inject;

__device__ __forceinline__ unsigned inject_inst(uint64_t w0) { return static_cast<unsigned>(w0 & 0xff); }
__device__ __forceinline__ unsigned inject_count(uint64_t w0) { return static_cast<unsigned>((w0 >> 8) & 0xff); }

// The injected status as a completion's status word: the request holds SC | SCT << 8 | CRD << 11
// | DNR << 14.
__host__ __device__ inline uint16_t inject_status(uint64_t w0) {
    const unsigned v = static_cast<unsigned>((w0 >> INJECT_ERROR_STATUS_SHIFT) & 0x7fff);
    return nvme_status((v >> 8) & 7, v & 0xff, ((v >> 14) & 1) != 0, (v >> 11) & 3);
}

// Whether a raw member command passes the enabled filters.
__host__ __device__ inline bool inject_filters_pass(uint64_t w0, uint64_t w1, uint8_t opc, uint64_t slba, uint32_t nlb0) {
    if ((w0 & INJ_FILTER_OP) && opc != ((w0 >> INJECT_ERROR_OP_SHIFT) & 0xff)) return false;
    if ((w0 & INJ_FILTER_SLBA) && slba != w1) return false;
    if ((w0 & INJ_FILTER_NLB) && (nlb0 & 0xffff) != ((w0 >> INJECT_ERROR_NLB_SHIFT) & 0xffff)) return false;
    return true;
}

__device__ __forceinline__ void inject_disarm() {
    atomicAnd(reinterpret_cast<unsigned long long*>(&eng.priv->inject_error[0]), ~static_cast<unsigned long long>(INJ_ARMED));
    __threadfence_system();
    gpu_store_volatile(&eng_inject.loaded, 0u);
}

// Called with the member command's raw fields before it is sent: true when it is to fail with
// *status instead; *left is what remains of the request afterwards.
__device__ inline bool inject_take(unsigned inst, uint8_t opc, uint64_t slba, uint32_t nlb0, uint16_t* status,
                                   uint32_t* left) {
    PrivateIPC* priv = eng.priv;
    const uint64_t peek = gpu_load_volatile(&priv->inject_error[0]);
    if (!(peek & INJ_ARMED) || inject_inst(peek) != inst) return false;
    spin_lock(&eng_inject.lock);
    const uint64_t w0 = gpu_load_volatile(&priv->inject_error[0]);
    const uint64_t w1 = gpu_load_volatile(&priv->inject_error[1]);
    bool hit = false;
    if ((w0 & INJ_ARMED) && inject_inst(w0) == inst) {
        if (!eng_inject.loaded) {
            eng_inject.left = inject_count(w0);
            gpu_store_volatile(&eng_inject.loaded, 1u);  // inject_poll peeks at it unlocked
        }
        if (eng_inject.left != 0 && inject_filters_pass(w0, w1, opc, slba, nlb0)) {
            hit = true;
            *status = inject_status(w0);
            *left = --eng_inject.left;
        }
        if (eng_inject.left == 0) inject_disarm();
    }
    spin_unlock(&eng_inject.lock);
    return hit;
}

// An armed request of count 0 is done at once, and a request the host withdrew is forgotten; run
// by the publishing warp.
__device__ inline void inject_poll() {
    PrivateIPC* priv = eng.priv;
    const uint64_t peek = gpu_load_volatile(&priv->inject_error[0]);
    const bool armed = (peek & INJ_ARMED) != 0;
    if (armed ? inject_count(peek) != 0 : gpu_load_volatile(&eng_inject.loaded) == 0) return;
    spin_lock(&eng_inject.lock);
    const uint64_t w0 = gpu_load_volatile(&priv->inject_error[0]);
    if (!(w0 & INJ_ARMED))
        gpu_store_volatile(&eng_inject.loaded, 0u);
    else if (inject_count(w0) == 0)
        inject_disarm();
    spin_unlock(&eng_inject.lock);
}
