// The controller test fixture: a temporary machine root with the configuration, a fake core on a
// free port, the injected clock, captured log lines and the shared page; `bound` gives an online
// controller whose "core process" is a forked child of the test.
#pragma once

#include "server/controller/qorin_controller.h"

#include "common/domain/enum_conversions.h"
#include "common/kmod/qorin_shared_ipc.h"
#include "server/config/qorin_config.h"
#include "tests/support/core_child.h"
#include "tests/support/core_process.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_core.h"
#include "tests/support/log_capture.h"
#include "tests/support/shutdown_cleaner.h"
#include "tests/support/sim_machine.h"
#include "tests/support/temp_root.h"

#include <sys/ptrace.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <memory>
#include <string>

namespace controller_test {

using namespace std::chrono_literals;
using grpc::StatusCode;

// Not among the emulated GPUs: the enumeration never has it.
const std::array<uint8_t, 16> GPU_UUID{0xab, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x0f};
constexpr int32_t UNTOUCHED = 77;

class ControllerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fake.serving());
        root.mkdir("/etc");
        config = QorinConfig::get_instance();
        ASSERT_NE(config, nullptr);
        QorinController::core_connect_wait_secs = 5;
        g_shared_ipc = &ipc;
    }
    void TearDown() override {
        QorinController::core_connect_wait_secs = 5;
        g_shared_ipc = nullptr;
    }

    void add_record(uint32_t flags, const std::string& raw_uuid = std::string(GPU_UUID.begin(), GPU_UUID.end())) {
        qrapi::ControllerConfig record;
        record.set_id(static_cast<int32_t>(ctlr_id));
        record.set_flags(flags);
        record.set_fullname("Emulated GPU");
        record.set_sn("SN0");
        record.set_gpu_uuid(raw_uuid);
        record.set_uuid(900);
        (*config->mutable_stored()->mutable_controller_map())[static_cast<int32_t>(ctlr_id)] = record;
    }
    std::unique_ptr<QorinController> make() {
        return std::make_unique<QorinController>(ctlr_id, 900, std::make_shared<QorinCoreClient>(ctlr_id, port),
                                                 nullptr);
    }
    void answer_pid(int32_t pid) {
        qrcore::HandShakeRes res;
        res.set_core_pid(static_cast<uint32_t>(pid));
        fake.reply("HandShake", res);
    }
    // An online controller bound to `child`.
    std::unique_ptr<QorinController> bound(const CoreChild& child) {
        EXPECT_TRUE(child.started());
        add_record(0);
        answer_pid(child.pid);
        auto ctl = make();
        EXPECT_EQ(ctl->state, qrapi::CTS_ONLINE);
        fake.clear_calls();
        log.clear();
        return ctl;
    }
    uint32_t stored_flags() const { return config->stored().controller_map().at(0).flags(); }
    size_t count_sleeps(std::chrono::nanoseconds d) const {
        auto s = clock.sleeps();
        return static_cast<size_t>(std::count(s.begin(), s.end(), d));
    }

    uint32_t ctlr_id = 0;  // of the record and the controller made
    TempPlatformRoot root;
    FreshShutdownCleaner cleaner;
    FakeClock clock;
    LogCapture log;
    const int port = free_core_port();
    FakeCore fake{port};
    SharedIPC ipc{};
    std::shared_ptr<QorinConfig> config;
};

}  // namespace controller_test
