// The controller object against the real qorin_core on the shared machine: binding publishes the
// core's pid in the shared page mapped from the control device, the commit flow's pause and resume,
// a core killed from outside seen by the heartbeat, and an orderly shutdown.
#include "server/controller/controller_record.h"
#include "server/controller/gpu_ids.h"
#include "server/controller/qorin_controller.h"

#include "common/kmod/qorin_ipc_page.h"
#include "server/config/qorin_config.h"
#include "tests/support/core_process.h"
#include "tests/support/shutdown_cleaner.h"
#include "tests/support/sim_machine.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class ControllerE2E : public testing::Test {
protected:
    void SetUp() override {
        core = machine.start_core(0, port);
        ASSERT_TRUE(core);
        ASSERT_TRUE(wait_listening(*core, port, 30)) << core->output();
        DevCommonLib::reset_gpuid_map();
        DevCommonLib::GPUIDMap gpus;
        ASSERT_TRUE(DevCommonLib::get_gpuid_map(gpus));
        std::filesystem::create_directories(machine.root + "/etc");
        auto config = QorinConfig::get_instance();
        ASSERT_NE(config, nullptr);
        (*config->mutable_stored()->mutable_controller_map())[0] =
            controller_record_from_gpu(0, gpus.at(machine.gpus[0].uuid), 900);
        page = qorin_ipc_map_page(machine.server);
        ASSERT_NE(page, nullptr);
        g_shared_ipc = page;
        ctl = std::make_unique<QorinController>(0, 900, std::make_shared<QorinCoreClient>(0, port), machine.server);
    }
    void TearDown() override {
        ctl.reset();
        g_shared_ipc = nullptr;
        qorin_ipc_unmap_page(machine.server, page);
        DevCommonLib::reset_gpuid_map();
    }

    SimMachine machine;
    FreshShutdownCleaner cleaner;
    // After device creation the core serves only this pid and watches that it is named as the
    // management daemon.
    ServerProcessName named;
    const int port = free_core_port();
    std::unique_ptr<CoreProcess> core;
    SharedIPC* page = nullptr;
    std::unique_ptr<QorinController> ctl;
};

TEST_F(ControllerE2E, BindsPausesResumesAndShutsTheCoreDown) {
    ASSERT_EQ(ctl->state, qrapi::CTS_ONLINE) << core->output();
    EXPECT_EQ(ctl->core_pid, core->pid);
    // A second mapping of the same page sees the published pid.
    SharedIPC* other = qorin_ipc_map_page(machine.server);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(qorin_ipc_core_pid(other, 0), core->pid);
    qorin_ipc_unmap_page(machine.server, other);

    EXPECT_EQ(ctl->pause(), 0) << core->output();
    EXPECT_EQ(ctl->resume(qrcore::CoreResumeInfo{}), 0) << core->output();
    EXPECT_EQ(ctl->sync_core_state(), 0);
    EXPECT_EQ(ctl->shutdown(), 0) << core->output();
    const int status = core->wait_exit(30);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << core->output();
    EXPECT_EQ(qorin_ipc_core_pid(page, 0), 0);
}

TEST_F(ControllerE2E, ACoreKilledFromOutsideMakesTheControllerMissing) {
    ASSERT_EQ(ctl->state, qrapi::CTS_ONLINE) << core->output();
    ASSERT_EQ(::kill(core->pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return ctl->heartbeat_failed.load(); }));
    EXPECT_EQ(ctl->sync_core_state(), 1);
    ctl->revalidate_state();
    EXPECT_EQ(ctl->state, qrapi::CTS_MISSING);
    EXPECT_EQ(qorin_ipc_core_pid(page, 0), 0);
}

}  // namespace
