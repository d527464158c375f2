// The engine's diagnostic lines about member commands (error completions, unexpected completions,
// injected errors), rendered on the device and sent through the printf buffer. Device code; only
// reached when something went wrong.
#pragma once

#include "core/engine/cu_printf.h"
#include "core/engine/diag_text.h"
#include "core/engine/engine_state.h"

// Each line ends with a line feed, kept when a long line is cut.
__device__ inline void diag_print(const char* fmt, const DiagArg* args, unsigned nargs) {
    constexpr unsigned room = CUPRINTF_RECORD - 10;  // the record holds 247 characters: text and line feed
    char text[CUPRINTF_RECORD];
    diag_format(text, room + 1, fmt, args, nargs);
    // The rendered line is the record's format: a percent sign in it must stay one.
    char escaped[CUPRINTF_RECORD];
    unsigned n = 0;
    for (unsigned i = 0; text[i] != 0 && n + (text[i] == '%' ? 2 : 1) <= room; ++i) {
        if (text[i] == '%') escaped[n++] = '%';
        escaped[n++] = text[i];
    }
    escaped[n++] = '\n';
    escaped[n] = 0;
    cu_printf_record(escaped, nullptr, 0);
}

__device__ __forceinline__ unsigned diag_warp() { return gpu_warp_id(); }

// The member command entry fields the lines show.
struct DiagSqe {
    uint32_t dw0, nsid, nlb, io_flags;
    uint64_t mptr, prp1, prp2, slba;
    __device__ explicit DiagSqe(const uint8_t* e)
        : dw0(le_get<uint32_t>(e)), nsid(le_get<uint32_t>(e + SQE_NSID)), nlb(le_get<uint32_t>(e + SQE_CDW12) & 0xffff),
          io_flags(le_get<uint32_t>(e + SQE_CDW12) >> 16), mptr(le_get<uint64_t>(e + SQE_MPTR)),
          prp1(le_get<uint64_t>(e + SQE_PRP1)), prp2(le_get<uint64_t>(e + SQE_PRP2)),
          slba(le_get<uint64_t>(e + SQE_CDW10)) {}
};

__device__ inline void diag_injected(unsigned inst, unsigned dg, unsigned pos, unsigned rcmd, unsigned rstate,
                                     unsigned cid, const uint8_t* sqe, uint16_t status, uint32_t left) {
    const DiagSqe q(sqe);
    const DiagArg matched[] = {blockIdx.x, diag_warp(), inst, dg, pos, rcmd, rstate, cid, sqe[0], q.dw0,
                               q.nsid, q.mptr, q.prp1, q.prp2, q.slba, q.nlb, q.io_flags};
    diag_print("[%u,%u]: PD%u(DG%u:DSK%u) Inject error matched: rcmdidx=%u, rstat=%u, scid=%u. SQE: OP=0x%02x, "
               "SQE0=0x%08x, nsid=%u, mptr=0x%016llx, prp1=0x%016llx, prp2=0x%016llx, slba=0x%016llx, nlb=0x%x, "
               "io_flags=0x%x",
               matched, sizeof(matched) / sizeof(matched[0]));
    const DiagArg remain[] = {blockIdx.x, diag_warp(), inst, dg, pos, left, nvme_status_name(status),
                              nvme_status_crd(status), nvme_status_dnr_text(status), rcmd, rstate, cid};
    diag_print("[%u,%u]: PD%u(DG%u:DSK%u) Inject error remain(%u): Status Code=%s(CRD=%d)%s, rcmdidx=%u, rstat=%u, "
               "scid=%u",
               remain, sizeof(remain) / sizeof(remain[0]));
    if (left != 0) return;
    const DiagArg done[] = {blockIdx.x, diag_warp(), inst, dg, pos};
    diag_print("[%u,%u]: PD%u(DG%u:DSK%u) Inject error done", done, 5);
}

// A member command that stays failed (no retry left, or one that cannot help): its entry.
__device__ inline void diag_failed_sqe(unsigned inst, unsigned dg, unsigned pos, const uint8_t* sqe) {
    const DiagSqe q(sqe);
    const DiagArg a[] = {blockIdx.x, diag_warp(), inst, dg, pos, sqe[0], q.dw0, q.nsid, q.mptr, q.prp1, q.prp2,
                         q.slba, q.nlb, q.io_flags};
    diag_print("[%u,%u]: PD%u(DG%u:DSK%u) Failed SQE: OP=0x%02x, SQE0=0x%08x, nsid=%u, mptr=0x%016llx, "
               "prp1=0x%016llx, prp2=0x%016llx, slba=0x%016llx, nlb=0x%x, io_flags=0x%x",
               a, sizeof(a) / sizeof(a[0]));
}

// A member queue without room for the commands waiting for it (said once until it takes one again).
__device__ inline void diag_queue_full(unsigned submit_nr, unsigned free_nr, unsigned tail, unsigned head) {
    const DiagArg a[] = {submit_nr, free_nr, tail, head};
    diag_print("Queue full submit_nr=%u, free_number=%u, sq_tail=%u, sq_head=%u", a, 4);
}

// A member command older than the PD time-out: its member, the command's members with commands in
// flight, the instances failed so far.
__device__ inline void diag_timeout(uint32_t dev_bit, uint32_t pending, uint32_t failed) {
    const DiagArg a[] = {blockIdx.x, diag_warp(), dev_bit, pending, failed};
    diag_print("[%u,%u]: dev_bit=%08x, pending_bits=%08x, failed_pd_mask=%08x", a, 5);
}

// What a stripe that could not be rebuilt had: members whose medium lost data, members zeroed,
// rebuilding and missing members.
__device__ inline void diag_ure_state(uint32_t ure, uint32_t zero, uint32_t rebuild, uint32_t degrade, unsigned npar) {
    const DiagArg a[] = {blockIdx.x, diag_warp(), ure, zero, rebuild, degrade,
                         static_cast<uint64_t>(__popc(degrade)), npar};
    diag_print("[%u,%u]: ure_mask=%08x, zero_mask=%08x, rebuild_pds=%08x, degrade_pds=%08x, degrade_pdnr=%d, "
               "parity_nr=%d",
               a, 8);
}

// A drive-group command completed with an error.
__device__ inline void diag_have_error(unsigned rcmd, uint16_t status) {
    const DiagArg a[] = {blockIdx.x, diag_warp(), rcmd, nvme_status_name(status)};
    diag_print("[%u,%u]: Have error: rcmdidx=%u, err=%s", a, 4);
}

__device__ inline void diag_error_completion(unsigned inst, unsigned dg, unsigned pos, unsigned rcmd, uint32_t dw0,
                                             uint32_t dw2, uint32_t dw3) {
    const uint16_t st = static_cast<uint16_t>((dw3 >> 16) & 0xfffe);
    const DiagArg a[] = {blockIdx.x, diag_warp(), inst, dg, pos, nvme_status_name(st), nvme_status_crd(st),
                         nvme_status_more(st), nvme_status_dnr_text(st), rcmd, dw0, dw2, dw3};
    diag_print("[%u,%u]: PD%u(DG%u:DSK%u) returned error: Status Code=%s(CRD=%d)%s%s rcmdidx=%u cqe0=0x%08x "
               "cqe2=0x%08x cqe3=0x%08x",
               a, sizeof(a) / sizeof(a[0]));
}

__device__ inline void diag_unexpected(unsigned dg, unsigned inst, unsigned pos, unsigned qid, unsigned head,
                                       uint32_t failed, uint32_t dw0, uint32_t dw2, uint32_t dw3) {
    const uint16_t st = static_cast<uint16_t>((dw3 >> 16) & 0xfffe);
    const DiagArg a[] = {blockIdx.x, diag_warp(), dg, qid, inst, pos, static_cast<uint64_t>(diag_warp()), head,
                         failed, dw0, dw2 >> 16, qid, dw2 & 0xffff, dw3 & 0xffff, (dw3 >> 16) & 1,
                         nvme_status_name(st), nvme_status_crd(st), nvme_status_more(st), nvme_status_dnr_text(st)};
    diag_print("[%u,%u]: Unexpected PD command, DG%u, PollDevIdx%u, PD%u(DSK%u)W[%d] CQE[%d] failed_pd_mask=%08x "
               "cqe0=0x%08x, SQID=0x%04x(Expect:0x%04x), SQHD=0x%04x, CID=0x%04x, P=%u, Status Code=%s(CRD=%d)%s%s",
               a, sizeof(a) / sizeof(a[0]));
}
