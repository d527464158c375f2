// The management daemon's and the SPDK peer's typed access to the SPDK page (layout in
// qorin_shared_records.h): mapping it from a control device (start-up keeps the result in
// g_spdk_ipc), the two pid words and both mailboxes of every drive group.
//
// Every mailbox word is read and written as one atomic 32-bit access, since the other process
// works on the same page concurrently. The poster writes the operation word, a full fence, then
// the version + 1; the answerer writes the status, then the acknowledged version, and the poster
// reads the status only once it has seen its version acknowledged. Every accessor checks the group
// id: only groups 0 .. QORIN_MAX_DG - 1 have words, and a larger id would reach other groups' words
// or leave the page. A null page or a bad id reads 0 and writes nothing.
#pragma once

#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_shared_records.h"

#include <cstdint>
#include <memory>
#include <vector>

// The management daemon's mapping of the page, set at start-up; null when the module provides none.
extern spdk_ipc_page* g_spdk_ipc;
// Queues per drive group, as the module reported them at start-up.
extern uint32_t g_adgq_nr;

// Maps the page named by the module's preallocated-memory table; null when the table cannot be
// read, names no page, or the mapping fails.
spdk_ipc_page* qorin_spdk_map_page(const std::shared_ptr<QorinHandle>& handle);
void qorin_spdk_unmap_page(const std::shared_ptr<QorinHandle>& handle, spdk_ipc_page* page);

// Takes the daemon's liveness lock (QORIN_SERVER_LOCK_PATH under the platform root) for the rest of
// the process's life, before the daemon's pid goes into the page: 0, or a negative errno (another
// daemon holds it, or the file cannot be made). Taking it again under the same root keeps it.
int qorin_spdk_hold_server_lock();

// The page at the daemon's start: every byte cleared but the kernel side's words (the openers and
// the epochs) and the groups' member instances, which a module still waiting for those drives
// reads after this daemon's end; the daemon's pid in word 0, -1 in word 1, and this process's PID namespace as the
// daemon's.
void qorin_spdk_page_reset(spdk_ipc_page* page, int32_t server_pid);

// The inode of process `pid`'s PID namespace (this process's for 0), as an application names it in
// the page; 0 when it cannot be read.
uint32_t qorin_spdk_pidns_of(int32_t pid);

constexpr bool qorin_spdk_dg_valid(int64_t dg_id) { return dg_id >= 0 && dg_id < QORIN_MAX_DG; }

int32_t qorin_spdk_server_pid(const spdk_ipc_page* page);
// The daemon's orderly stop: word 0 cleared, so the application stops waiting for its answers.
// Only while the word still holds `server_pid` (a newer daemon's pid stays); true when cleared.
bool qorin_spdk_mark_server_gone(spdk_ipc_page* page, int32_t server_pid);
// The attached SPDK application's pid; -1 when none (also without a page).
int32_t qorin_spdk_app_pid(const spdk_ipc_page* page);
void qorin_spdk_set_app_pid(spdk_ipc_page* page, int32_t pid);
// The openers of the SPDK control device as the kernel side lists them (pids as the daemon sees
// them); empty without a page or where the kernel side keeps no list.
std::vector<int32_t> qorin_spdk_openers(const spdk_ipc_page* page);
// The kernel side's bookkeeping: an opener is added to the first free entry (false when none is
// free) or one entry of it removed.
bool qorin_spdk_add_opener(spdk_ipc_page* page, int32_t pid);
void qorin_spdk_remove_opener(spdk_ipc_page* page, int32_t pid);

// One side of a mailbox as read: operation code (low byte), data (upper 24 bits) and version.
struct QorinSpdkPost {
    uint32_t code = 0;
    uint32_t data = 0;
    uint32_t ver = 0;
};
struct QorinSpdkAck {
    int32_t status = 0;
    uint32_t acked_ver = 0;
};

// SPDK application -> management daemon: the request of group `dg_id` and its answer.
QorinSpdkPost qorin_spdk_request(const spdk_ipc_page* page, uint32_t dg_id);
QorinSpdkAck qorin_spdk_request_ack(const spdk_ipc_page* page, uint32_t dg_id);
// The daemon's answer: the status first, then `ver` as acknowledged.
void qorin_spdk_answer_request(spdk_ipc_page* page, uint32_t dg_id, int32_t status, uint32_t ver);
// The application's posting of `code` with `data` (24 bits; a takeover's is the asker's pid), then,
// with `pidns`, its namespace in the asker record: 0, or -22 for a bad id or while its previous
// request is unanswered.
int qorin_spdk_post_request(spdk_ipc_page* page, uint32_t dg_id, uint32_t code, uint32_t data = 0,
                            uint32_t pidns = 0);
// The namespace that the poster of group dg_id's request version `ver` named; 0 while the asker
// record holds none for that version (not written yet, or a module that writes none).
uint32_t qorin_spdk_request_pidns(const spdk_ipc_page* page, uint32_t dg_id, uint32_t ver);
// Who holds group dg_id ({0, 0}: none, also for a bad id or without a page), and its setting.
spdk_dg_holder qorin_spdk_holder(const spdk_ipc_page* page, uint32_t dg_id);
void qorin_spdk_set_holder(spdk_ipc_page* page, uint32_t dg_id, spdk_dg_holder holder);
// Tests: sees every holder record written, right after the write (null: none), as a reader of the
// page could at that moment.
extern void (*g_spdk_holder_written)(uint32_t dg_id, spdk_dg_holder holder);
// Process `pid` (as this process sees it) as a holder record names it: its pid in its innermost PID
// namespace and that namespace ({0, 0} when it cannot be read, e.g. once it has ended).
spdk_dg_holder qorin_spdk_holder_of(int32_t pid);
// The pid of `pid` in its innermost PID namespace (/proc/<pid>/status "NSpid:"); `pid` itself where
// the system lists no NSpid, -1 when the process cannot be read.
int32_t qorin_spdk_innermost_pid(int32_t pid);

// The kernel side's epochs (0 without a page or outside the words): odd while what they count is
// live, stepped at every change (qorin_epoch_stopped tells whether it stopped since a reading).
uint32_t qorin_spdk_pd_queue_epoch(const spdk_ipc_page* page, int instance);
uint32_t qorin_spdk_core_epoch(const spdk_ipc_page* page, int ctlr_id);
// The PD instances (bit each) that a core was last told to use for group dg_id, written before the
// core is told (ignored for a bad id or without a page), and their reading (0 then).
void qorin_spdk_set_dg_member_insts(spdk_ipc_page* page, uint32_t dg_id, uint32_t insts);
uint32_t qorin_spdk_dg_member_insts(const spdk_ipc_page* page, uint32_t dg_id);

// The parts of every node's SPDK DMA area that group dg_id's application may hand out (bit per part,
// 0: its own part alone), and their setting (ignored for a bad id or without a page).
uint8_t qorin_spdk_dma_share(const spdk_ipc_page* page, uint32_t dg_id);
void qorin_spdk_set_dma_share(spdk_ipc_page* page, uint32_t dg_id, uint8_t parts);
// The share a new holder of group dg_id gets: its own part, and every part that no other group
// holds and whose group cannot be taken over (not in `reserved`, a bit per group in SPDK mode).
// 0 when another group holds dg_id's own part (lent before dg_id was put in SPDK mode): nothing
// may be handed out until that holder gives it back.
uint8_t qorin_spdk_dma_grant(const spdk_ipc_page* page, uint32_t dg_id, uint32_t reserved);

// Management daemon -> SPDK application: the operation of group `dg_id` and its acknowledgement.
QorinSpdkPost qorin_spdk_op(const spdk_ipc_page* page, uint32_t dg_id);
QorinSpdkAck qorin_spdk_op_ack(const spdk_ipc_page* page, uint32_t dg_id);
// The daemon's posting of `code` with `data` (24 bits): word, full fence, version + 1. 0, or -22 for
// a bad id. Whether the previous operation was acknowledged is the caller's to check.
int qorin_spdk_post_op(spdk_ipc_page* page, uint32_t dg_id, uint32_t code, uint32_t data);
// The application's acknowledgement: the status first, then `ver`.
void qorin_spdk_ack_op(spdk_ipc_page* page, uint32_t dg_id, int32_t status, uint32_t ver);

// The information record of group `dg_id`; null for a bad id or without a page.
spdk_dg_info* qorin_spdk_dg_info(spdk_ipc_page* page, uint32_t dg_id);
