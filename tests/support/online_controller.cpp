/*
 * Stores a controller record in the configuration, scripts the fake core's handshake with the
 * child's pid, and only then constructs the controller on the fake core's port. If the
 * configuration, fake core or child is not ready, it stops early and online() stays false.
 */
#include "tests/support/online_controller.h"

#include "server/config/qorin_config.h"

#include "tests/support/core_process.h"

#include <string>

OnlineController::OnlineController(uint32_t id) : fake(free_core_port()) {
    auto config = QorinConfig::get_instance();
    if (!config || !fake.serving() || !child.started()) return;
    qrapi::ControllerConfig record;
    record.set_id(id);
    record.set_fullname("Emulated GPU");
    record.set_sn("SN" + std::to_string(id));
    // Not among the emulated GPUs, so no enumeration ever finds it.
    record.set_gpu_uuid(std::string("\xab\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 15) +
                        static_cast<char>(id));
    record.set_uuid(900 + id);
    (*config->mutable_stored()->mutable_controller_map())[static_cast<int32_t>(id)] = record;
    qrcore::HandShakeRes res;
    res.set_core_pid(static_cast<uint32_t>(child.pid));
    fake.reply("HandShake", res);
    ctlr = std::make_shared<QorinController>(id, 900 + id, std::make_shared<QorinCoreClient>(id, fake.port()),
                                             nullptr);
    clock.hold_sleeps();
}

OnlineController::~OnlineController() {
    // Cleared before the held sleeps are released, so a heartbeat woken by the release finds it
    // false; the controller then goes while clock and core still exist.
    if (ctlr) ctlr->heartbeat_running = false;
    clock.release_all();
    ctlr.reset();
}
