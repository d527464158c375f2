// An ONLINE controller for tests of the objects that run on one: the controller is bound to a fake
// core (an in-process core service) whose core process is an idle child named qorin_core. Time is
// a fake clock installed for the helper's life: the heartbeat's sleep is held, so the heartbeat
// neither spins nor makes the test wait for a real period.
#pragma once

#include "server/controller/qorin_controller.h"

#include "tests/support/core_child.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core.h"

#include <memory>

class OnlineController {
public:
    // Needs the configuration singleton (a machine root); adds the controller's record under `id`.
    explicit OnlineController(uint32_t id = 0);
    ~OnlineController();
    OnlineController(const OnlineController&) = delete;
    OnlineController& operator=(const OnlineController&) = delete;

    bool online() const { return ctlr && ctlr->state == qrapi::CTS_ONLINE; }

    FakeClock clock;
    FakeCore fake;
    CoreChild child;
    std::shared_ptr<QorinController> ctlr;
};
