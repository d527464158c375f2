// What an SPDK application that held a drive group and ended without handing it back may have left
// running: commands the group's engine sent to member drives, whose data goes to the group's share
// of the SPDK DMA area (the same pages for whichever application serves that group id next) and to
// the application's own memory. The wait belongs to the group's slot in the SPDK page (its id, its
// DMA share, its holder record), not to the group object: it goes on when the group is deleted or
// made again under the same id. Until every member those commands may have reached has stopped,
// the holder's record stays in the page (so its memory goes to no newcomer) and no application is
// given the slot's group.
#pragma once

#include "common/kmod/qorin_shared_records.h"

#include <array>
#include <cstdint>

// The core a holder's commands went to, as it was when the holder took the group over: the
// commands are that core's only while its epoch has not stepped since.
struct SpdkCoreMark {
    int ctlr_id = -1;
    uint32_t epoch = 0;

    static SpdkCoreMark of(int ctlr_id, const spdk_ipc_page* page);
};

// The members' queues as they were when a group held by an application moved off the core that
// served it: the commands that core sent are done once each of those queues has stopped.
struct SpdkCoreLeft {
    uint32_t insts = 0;
    std::array<uint32_t, QORIN_MAX_PD> epochs{};

    static SpdkCoreLeft of(uint32_t insts, const spdk_ipc_page* page);
};

class SpdkGoneHolder {
public:
    // The holder is seen gone while the group's engine (on controller `ctlr_id`, -1: none) may run
    // its commands on PD instances `insts`: their epochs as they are now. `served` is that core as
    // it was when it began serving the holder (the takeover, or the group's move onto it); `left`,
    // what the core before it may have left running.
    void begin(uint32_t insts, int ctlr_id, SpdkCoreMark served, const SpdkCoreLeft& left, const spdk_ipc_page* page);
    // The commit that took the group out of service has returned. An engine that drained answered
    // every command except those on the members it gave up on, which are `insts` less `answered`;
    // a core that was down or has ended since it began serving the holder answered nothing, so each
    // of `insts` counts.
    void engine_stopped(uint32_t answered, const spdk_ipc_page* page);
    bool waiting() const { return phase_ != Phase::idle; }
    // The PD instances still waited for (all of them while the engine may run).
    uint32_t members() const { return insts_ | left_.insts; }
    // True when there is no wait, or once the engine has stopped and each member waited for has
    // stopped (its queues' epoch even or stepped): the wait of slot `dg_id` then ends here, logged,
    // with the gone holder's record cleared.
    bool wait_over(uint32_t dg_id, spdk_ipc_page* page);

private:
    enum class Phase { idle, engine, members };
    Phase phase_ = Phase::idle;
    uint32_t insts_ = 0;
    int ctlr_id_ = -1;
    SpdkCoreMark served_;
    std::array<uint32_t, QORIN_MAX_PD> epochs_{};
    SpdkCoreLeft left_;
};
