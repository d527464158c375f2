// What an SPDK application that held a drive group and ended without handing it back may have left
// running: commands the group's engine sent to member drives, whose data goes to the group's share
// of the SPDK DMA area (the same pages for whichever application serves the group next) and to the
// application's own memory. Until every member those commands may have reached has stopped, the
// holder's record stays in the SPDK page (so its memory goes to no newcomer) and no application is
// given the group.
#pragma once

#include "common/kmod/qorin_shared_records.h"

#include <array>
#include <cstdint>

class SpdkGoneHolder {
public:
    // The holder is seen gone while the group's engine may run its commands on PD instances
    // `insts` of controller `ctlr_id` (-1: none): their epochs and the core's, as they are now.
    void begin(uint32_t insts, int ctlr_id, const spdk_ipc_page* page);
    // The commit that took the group out of service has returned. An engine that drained answered
    // every command except those on the members it gave up on, which are `insts` less `answered`;
    // a core that ended meanwhile answered nothing, so each of `insts` counts.
    void engine_stopped(uint32_t answered, const spdk_ipc_page* page);
    bool waiting() const { return phase_ != Phase::idle; }
    // The PD instances still waited for (all of them while the engine may run).
    uint32_t members() const { return insts_; }
    // True once the engine has stopped and each member waited for has stopped (its queues' epoch
    // even or stepped); the wait is then over.
    bool over(const spdk_ipc_page* page);

private:
    enum class Phase { idle, engine, members };
    Phase phase_ = Phase::idle;
    uint32_t insts_ = 0;
    int ctlr_id_ = -1;
    uint32_t core_epoch_ = 0;
    std::array<uint32_t, QORIN_MAX_PD> epochs_{};
};
