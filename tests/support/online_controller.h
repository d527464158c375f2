// An ONLINE controller for tests of the objects that run on one: the controller is bound to a fake
// core (an in-process core service) whose core process is an idle child named qorin_core.
#pragma once

#include "server/controller/qorin_controller.h"

#include "tests/support/core_child.h"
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

    FakeCore fake;
    CoreChild child;
    std::shared_ptr<QorinController> ctlr;
};
