// PRP entries of an NVMe command, walked as NVMe defines them for 4-KiB
// memory pages, over the stand-in's arena. Emulated drives and test engines that play the GPU
// engine share this one walker.
#pragma once

#include "sim/kmod/kmod_arena.h"

#include <sys/uio.h>

#include <cstdint>

// The arena ranges that the PRP entries of a command moving `len` bytes name, in order, into `iov`
// (at most `max_iov`, adjacent ranges merged); *iovcnt receives their number. 0, or an NVMe status
// in the passthrough encoding (nvme_status): PRP_OFFSET_INVALID for an entry with an offset where
// none is allowed, DATA_TRANSFER_ERROR for an address outside the arena, INVALID_FIELD when more than
// `max_iov` ranges are needed.
uint16_t nvme_prp_walk(const KmodArena& arena, uint64_t prp1, uint64_t prp2, uint64_t len, iovec* iov, int max_iov,
                       int* iovcnt);
