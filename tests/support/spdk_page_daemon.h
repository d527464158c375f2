// The management daemon's side of the SPDK page, as a test plays it against the drive-group SPDK
// module: it maps the page through /dev/qorin, clears it and writes its pid at start; it answers the
// module's takeovers and hand-overs (filling or invalidating the group record, the group's share of
// the SPDK DMA area, and the holder record with the asker as its request named it, first), or
// refuses them, after a chosen number of its own polls or never; and it posts the daemon's
// operations on a group, each after the record change that the daemon makes before it. Nothing here
// blocks: the test posts, then polls the module and this side in the order it wants.
#pragma once

#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_shared_records.h"

#include "common/base/qorin_clock.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <memory>
#include <mutex>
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
    // The groups in SPDK mode (bit each), whose parts of the SPDK DMA area an accepted takeover of
    // another group is not lent, as the daemon grants them (qorin_spdk_dma_grant; a takeover whose
    // own part is held is refused with -16). All by default: each group gets its own part alone.
    void set_dma_reserved(uint32_t groups) { dma_reserved_ = groups; }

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
        uint32_t data = 0;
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
    uint32_t dma_reserved_ = ~0u;
    std::vector<std::pair<uint32_t, uint32_t>> requests_;
    int protocol_errors_ = 0;
};

// The SPDK application's side, as a test plays it against the management daemon's drive groups:
// a forked child that holds the SPDK control device open (so the kernel-module stand-in names it
// in word 1 of the page) and works on the page that this process mapped (the mapping is shared
// with the child). It answers each of the daemon's operations as told, records each one with what
// the group's record held when it saw it, and reports it to the test after answering. Take-overs
// and hand-overs are posted from the test process into the same page.
class SpdkPageApp {
public:
    // How the daemon's operations are answered: with `status` after `delay` of real time, or never.
    struct Answer {
        int32_t status = 0;
        std::chrono::milliseconds delay{0};
        bool never = false;
    };
    // One operation as the application saw it; `vd_size` and `vd_serial` are the record's entries
    // of VD `data` (CREATE_VD and DELETE_VD), `flags` and `dg_id` the record's at that moment.
    struct Seen {
        uint32_t dg = 0;
        uint32_t code = 0;
        uint32_t data = 0;
        uint32_t ver = 0;
        bool answered = false;
        uint16_t dg_id = 0;
        uint16_t flags = 0;
        uint64_t vd_size = 0;
        uint64_t vd_serial = 0;
    };

    // `spdk_dev` is the SPDK control device under the machine root; `traced`: the child asks to
    // be traced by this process (TracerPid non-zero), so it must never be killed.
    SpdkPageApp(spdk_ipc_page* page, const std::string& spdk_dev, Answer answer, bool traced = false);
    // Kills and reaps a child that is still there.
    ~SpdkPageApp();
    SpdkPageApp(const SpdkPageApp&) = delete;
    SpdkPageApp& operator=(const SpdkPageApp&) = delete;

    bool started() const { return pid > 0 && ready_; }
    // Posts the application's take-over / hand-over of group d: 0 or -22 (previous unanswered).
    int post_takeover(uint32_t d);
    int post_handover(uint32_t d);
    // Waits (at most 5 s of real time) until the child has reported every operation posted so far
    // on every group; false on time-out or when the child is gone.
    bool catch_up();
    // Every operation reported so far, in order.
    const std::vector<Seen>& seen();
    // Reaps the child: true when SIGKILL ended it (waiting at most `seconds`).
    bool killed_by_sigkill(int seconds = 10);
    // Not ended yet (an ended child that is not reaped counts as ended).
    bool running() const;
    // Ends the child by its own exit and reaps it.
    void exit_now();

    pid_t pid = -1;

private:
    bool read_reports(int timeout_ms);

    spdk_ipc_page* page_;
    int from_child_ = -1;
    bool ready_ = false;
    bool reaped_ = false;
    int status_ = 0;
    std::vector<Seen> seen_;
};

// The clock of a test that plays the SPDK application, installed over the clock in use (restored
// when it goes): the sleeps of `paced` length on the thread that made it (the daemon's poll for an
// answer) first let the application catch up with the page and then return at once, counted, so
// the daemon sees an answer at its next look, deterministically and without waiting. Every other
// sleep and time goes to the clock it replaced. With `any_thread` the paced sleeps of every thread
// are paced, one at a time (a commit polls for the groups' answers on its parallel jobs' threads).
class SpdkPacedClock final : public QorinClock {
public:
    SpdkPacedClock(SpdkPageApp& app, std::chrono::nanoseconds paced, bool any_thread = false)
        : app_(app), paced_(paced), owner_(std::this_thread::get_id()), any_thread_(any_thread),
          previous_(qorin_clock()) {
        qorin_set_clock(this);
    }
    ~SpdkPacedClock() override { qorin_set_clock(&previous_); }
    SpdkPacedClock(const SpdkPacedClock&) = delete;
    SpdkPacedClock& operator=(const SpdkPacedClock&) = delete;

    std::chrono::system_clock::time_point wall_now() override { return previous_.wall_now(); }
    std::chrono::steady_clock::time_point mono_now() override { return previous_.mono_now(); }
    void sleep_for(std::chrono::nanoseconds duration) override {
        if (duration != paced_ || (!any_thread_ && std::this_thread::get_id() != owner_))
            return previous_.sleep_for(duration);
        std::lock_guard<std::mutex> one_at_a_time(pacing_);
        app_.catch_up();
        ++sleeps_;
    }
    bool wait_for(std::condition_variable& cond, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds duration,
                  const std::function<bool()>& wake) override {
        return previous_.wait_for(cond, lock, duration, wake);
    }
    // Paced sleeps so far.
    size_t sleeps() const { return sleeps_; }

private:
    SpdkPageApp& app_;
    const std::chrono::nanoseconds paced_;
    const std::thread::id owner_;
    const bool any_thread_;
    QorinClock& previous_;
    std::mutex pacing_;
    size_t sleeps_ = 0;
};
