// The one place where a background task's writes become member commands. Every write of a
// rebuild, copyback, zeroing, initialisation, resync or repair is planned here, so what must
// accompany a task's write (a journal entry) is added at this point and nowhere else.
// Device code, run by lane 0 of the task warp.
#pragma once

#include "core/engine/engine_state.h"

// Member command `idx` of background RCMD `rc`: `nblk` blocks at member block `blk` of position
// `pos`, its pages given by `page(i)` (a GPU pool page index per block); PRP lists go in the
// command's slot of the unit's list pages.
template <typename PageOf>
__device__ inline void task_member_cmd(Mcmd* mc, uint8_t opc, unsigned pos, uint64_t blk, uint32_t nblk, uint32_t tag,
                                       PageOf page, uint64_t list_phys, uint64_t* list_dev) {
    *mc = Mcmd{};
    mc->opc = opc;
    mc->pos = static_cast<uint8_t>(pos);
    mc->blk = blk;
    mc->nblk = nblk;
    mc->tag = tag;
    mc->state = MS_NEW;
    mc->prp1 = gpu_page_phys(page(0));
    if (nblk == 2) {
        mc->prp2 = gpu_page_phys(page(1));
    } else if (nblk > 2) {
        for (uint32_t i = 1; i < nblk; ++i) list_dev[i - 1] = gpu_page_phys(page(i));
        mc->prp2 = list_phys;
    }
}

// A task's write of `nblk` blocks to member position `pos` from the given pages.
template <typename PageOf>
__device__ inline void task_write(Mcmd* mc, unsigned pos, uint64_t blk, uint32_t nblk, uint32_t tag, PageOf page,
                                  uint64_t list_phys, uint64_t* list_dev) {
    task_member_cmd(mc, NVME_OP_WRITE, pos, blk, nblk, tag, page, list_phys, list_dev);
}
