// The management daemon's core client against the real qorin_core on the shared machine: the
// whole life of one GPU device, from connecting to the core ending itself after removal.
#include "server/controller/gpu_ids.h"
#include "server/controller/qorin_core_client.h"

#include "tests/support/core_process.h"
#include "tests/support/sim_machine.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

TEST(CoreClientE2E, CreatesRunsAndRemovesADeviceOnTheRealCore) {
    SimMachine machine;
    // After device creation the core serves only this pid and watches that it is named as the
    // management daemon.
    ServerProcessName named;
    const int port = free_core_port();
    auto core = machine.start_core(0, port);
    ASSERT_TRUE(core);
    ASSERT_TRUE(wait_listening(*core, port, 30)) << core->output();

    // The identity the controller sends comes from the enumeration of the same emulated GPUs.
    DevCommonLib::GPUIDMap gpus;
    ASSERT_TRUE(DevCommonLib::get_gpuid_map(gpus));
    const DevCommonLib::GPUIDs& gpu = gpus.at(machine.gpus[0].uuid);

    QorinCoreClient client(0, port);
    ASSERT_TRUE(client.try_connect(10));
    int pid = 0;
    ASSERT_EQ(client.handshake(pid), 0);
    EXPECT_EQ(pid, core->pid);

    std::string mig_uuid;
    ASSERT_EQ(client.gdev_create(0, gpu.numa_node, gpu.uuid_str, gpu.pci_addr, gpu.mig_profile, mig_uuid), 0)
        << core->output();
    EXPECT_EQ(mig_uuid, "") << "the emulated GPU is not in MIG mode";
    ASSERT_EQ(client.launcher_resume(qrcore::CoreResumeInfo{}), 0) << core->output();

    qrcore::GdevFetchStatusRes fetched;
    ASSERT_EQ(client.fetch_core_status(&fetched), 0);
    EXPECT_EQ(fetched.dg_events_size(), 0);
    EXPECT_EQ(fetched.pd_events_size(), 0);
    qrapi::GdevStatus status;
    ASSERT_EQ(client.status_fetch(status), 0);
    EXPECT_EQ(status.temperature(), machine.gpus[0].temperature_c);
    EXPECT_TRUE(status.temp_support());

    ASSERT_EQ(client.launcher_shutdown(), 0) << core->output();
    ASSERT_EQ(client.gdev_remove(), 0) << core->output();
    // A removed device marks the core as dying; it ends its own process in an orderly way.
    const int wait_status = core->wait_exit(30);
    ASSERT_NE(wait_status, -1) << "the core did not end by itself\n" << core->output();
    EXPECT_TRUE(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) << wait_status << "\n" << core->output();
    DevCommonLib::reset_gpuid_map();
}

}  // namespace
