// The assert checker: one thread per GPU device that waits for an engine assertion or a freeze,
// logs the engine's assertion line and leaves a diagnostic report; it handles one event and ends.
#include "core/diag_report.h"
#include "core/gpu_device.h"
#include "core/ipc_access.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <memory>
#include <thread>

namespace {

// The report, the engine's lines and the handshake word; whatever fails, assert_done is set so a
// waiting freeze handshake goes on.
void handle_event(GPUDevice& dev, PrivateIPC& ipc) {
    const time_t now = time(nullptr);
    try {
        // calloc: the report's zero pages cost nothing until the pools are copied in.
        std::unique_ptr<DiagReport, void (*)(void*)> report(static_cast<DiagReport*>(std::calloc(1, sizeof(DiagReport))),
                                                            std::free);
        if (ipc_load(ipc.assert_flag) != 0) {
            spdlog::error("Assertion occured");
            dev.print_assert_info();
        }
        spdlog::info("Generating diagnostic report...");
        if (!report) {
            spdlog::error("Failed to allocate diag report");
        } else if (dev.get_diag_report(report.get()) != 0) {
            spdlog::error("Failed to get diag report");
        } else {
            diag_report_write(dev.ctlr_id, now, *report);
        }
    } catch (const std::exception& e) {
        spdlog::error("Diagnostic report not written: {}", e.what());
    }
    // assert_done first: a status fetch between the two stores still reads "asserted".
    ipc_store(ipc.assert_done, 1u);
    ipc_store(ipc.assert_flag, 0u);
}

}  // namespace

void GPUDevice::check_assert() {
    spdlog::info("Assert checker started");
    if (select_device() != 0) {
        spdlog::error("Assert checker failed to select device");
        return;
    }
    while (assert_running) {
        // Published by the device set-up, which runs while this thread already waits.
        if (PrivateIPC* ipc = ipc_load(priv_ipc); ipc != nullptr) {
            if (ipc_load(ipc->assert_done) != 0) return;
            if (ipc_load(ipc->assert_flag) != 0 || freezed) {
                handle_event(*this, *ipc);
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void GPUDevice::print_assert_info() {
    std::vector<std::string> lines;
    int rc = cudaPrintfGetString(ctlr_id, lines, 0);
    if (rc != 0) {
        spdlog::error("Failed to get assert info, {}", rc);
        return;
    }
    for (const std::string& line : lines) spdlog::error("{}", line);
}
