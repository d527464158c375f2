// The management daemon's side of the SPDK page, as a test plays it against the drive-group SPDK
// module: it maps the page through /dev/qorin, clears it and writes its pid at start; it answers the
// module's takeovers and hand-overs (filling or invalidating the group record first), or refuses
// them, after a chosen number of its own polls or never; and it posts the daemon's operations on a
// group, each after the record change that the daemon makes before it. Nothing here blocks: the
// test posts, then polls the module and this side in the order it wants.
#pragma once

#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_shared_records.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class SpdkPageDaemon {
public:
    // How requests of one group are answered: with `status` (0 accepts; the daemon refuses with -2,
    // -114, -1 or -22), at the `delay`-th poll after the one that saw the request (0: that poll), or
    // never.
    struct Answer {
        int32_t status = 0;
        int delay = 0;
        bool never = false;
    };

    // Maps the page through `server` (the machine's /dev/qorin), clears it and writes `pid` into
    // word 0 and -1 into word 1.
    SpdkPageDaemon(std::shared_ptr<QorinHandle> server, int32_t pid);
    ~SpdkPageDaemon();
    SpdkPageDaemon(const SpdkPageDaemon&) = delete;
    SpdkPageDaemon& operator=(const SpdkPageDaemon&) = delete;

    bool mapped() const { return page_ != nullptr; }
    spdk_ipc_page* page() { return page_; }

    // The record that an accepted takeover of group d writes into the page before its answer.
    spdk_dg_info& record(uint32_t d) { return records_[d]; }
    void set_answer(uint32_t d, Answer answer) { answers_[d] = answer; }

    // One pass of the daemon's status handler over the eight groups: new requests are taken up
    // and the answers that are due written. The number of answers written.
    int poll();
    // Requests seen, in order: (group, request code).
    const std::vector<std::pair<uint32_t, uint32_t>>& requests() const { return requests_; }
    // Requests whose version did not follow the last one handled.
    int protocol_errors() const { return protocol_errors_; }
    bool took_over(uint32_t d) const { return took_over_[d]; }

    // The daemon's operations on group d. Each returns false, posting nothing, while the previous
    // one is unacknowledged.
    bool pause(uint32_t d) { return post(d, SPDK_DG_OP_PAUSE, 0); }
    bool reset(uint32_t d) { return post(d, SPDK_DG_OP_RESET, 0); }
    bool requeue(uint32_t d) { return post(d, SPDK_DG_OP_REQUEUE, 0); }
    // The flags word first (none: unchanged), then RESUME with `data` (1 resume, 0 offline).
    bool resume(uint32_t d, uint32_t data, std::optional<uint16_t> flags = std::nullopt);
    // VD `vd`'s size and serial first, then CREATE_VD.
    bool create_vd(uint32_t d, uint32_t vd, uint64_t blocks, uint64_t serial);
    // VD `vd`'s size and serial cleared first, then DELETE_VD.
    bool delete_vd(uint32_t d, uint32_t vd);
    // Any operation word: code in the low byte, data above.
    bool post(uint32_t d, uint32_t code, uint32_t data);

    // Whether the module has acknowledged the last operation on group d, and with which status.
    bool answered(uint32_t d) const;
    int32_t answer_status(uint32_t d) const;

    // A restarted daemon: a new pid in word 0.
    void set_pid(int32_t pid);
    // Both directions' versions of every group start at `ver` (before the module starts).
    void start_versions_at(uint32_t ver);

private:
    struct Pending {
        uint32_t ver = 0;
        uint32_t code = 0;
        int polls = 0;
        bool waiting = false;
    };
    void answer(uint32_t d, int32_t status, uint32_t ver);

    std::shared_ptr<QorinHandle> server_;
    spdk_ipc_page* page_ = nullptr;
    spdk_dg_info records_[QORIN_MAX_DG]{};
    Answer answers_[QORIN_MAX_DG]{};
    Pending pending_[QORIN_MAX_DG]{};
    uint32_t handled_[QORIN_MAX_DG]{};
    bool took_over_[QORIN_MAX_DG]{};
    std::vector<std::pair<uint32_t, uint32_t>> requests_;
    int protocol_errors_ = 0;
};
