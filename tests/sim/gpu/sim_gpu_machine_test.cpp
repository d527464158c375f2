/*
 * Checks that the description of simulated GPUs kept in a file under a temporary root loads, fills
 * gaps with defaults, and survives a store and a second load. The fixture owns the root, and its
 * helper puts raw JSON where the loader looks. Refused input must give an error and leave the
 * caller's list as it was. The UUID parser is tested without the fixture, as it needs no file.
 */
#include "sim/gpu/sim_gpu_machine.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

class SimGpuMachineTest : public ::testing::Test {
protected:
    // With an empty root, write() would build its paths from "/" and touch the host's own /etc.
    void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
    // Opening with "w" truncates, so each call replaces the previous description. A failed ASSERT
    // here leaves only this helper, not the calling test.
    void write(const char* text) {
        std::filesystem::create_directories(root_.path() + "/etc/qorin_sim");
        FILE* f = std::fopen((root_.path() + SIM_GPU_MACHINE_PATH).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    TempPlatformRoot root_;
};

TEST_F(SimGpuMachineTest, StoredDescriptionReadsBackAndDefaultsFillGaps) {
    std::vector<SimGpu> gpus;
    ASSERT_EQ(sim_gpu_load_machine(gpus), 0);
    ASSERT_EQ(gpus.size(), 1u);  // no file: one default GPU
    EXPECT_EQ(sim_gpu_pci_address(gpus[0]), "0000:3b:00.0");

    // The edges of the ranges: fractions are cut, the 32-bit fields take true as 1.
    write(R"({"gpus": [{"name": "A", "pci_bus_id": " 0x00000001:81:2.0", "sm_count": 5.9,
                        "memory_mib": 17592186044415, "fan_speed_pct": true}, {}]})");
    ASSERT_EQ(sim_gpu_load_machine(gpus), 0);
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].name, "A");
    EXPECT_EQ(sim_gpu_pci_address(gpus[0]), "0001:81:02.0");
    EXPECT_EQ(gpus[0].sm_count, 5);
    // 17592186044415 is 2^44 - 1; shifted by 20 it gives 2^64 - 2^20, the largest whole MiB count
    // whose bytes fit 64 bits.
    EXPECT_EQ(gpus[0].memory_bytes, ((1ull << 44) - 1) << 20);
    EXPECT_EQ(gpus[0].fan_speed_pct, 1u);
    EXPECT_EQ(gpus[1].uuid, sim_gpu_default(1).uuid);

    gpus[1].cc_major = 9;
    gpus[1].cc_minor = 0;
    ASSERT_EQ(sim_gpu_store_machine(gpus), 0);
    std::vector<SimGpu> back;
    ASSERT_EQ(sim_gpu_load_machine(back), 0);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1].cc_major, 9);
    EXPECT_EQ(back[0].uuid, gpus[0].uuid);
}

TEST_F(SimGpuMachineTest, BadDescriptionsAreRefusedAndChangeNothing) {
    // 2^44 MiB would shift to 2^64 bytes and wrap to 0. The last row collides without naming an
    // address twice: the empty first entry defaults to 0000:3b:00.0.
    const char* bad[] = {
        "not json",
        R"({"gpus": 3})",
        R"({"gpus": [{"uuid": "GPU-12"}]})",
        R"({"gpus": [{"pci_bus_id": "0000:3b:00.1"}]})",
        R"({"gpus": [{"compute_capability": "eight"}]})",
        R"({"gpus": [{"sm_count": "many"}]})",
        // What the stand-ins would take and cannot run.
        R"({"gpus": [{"uuid": "GPU-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}]})",
        R"({"gpus": [{"sm_count": 4}]})",
        R"({"gpus": [{"sm_count": 2147483648}]})",
        R"({"gpus": [{"sm_count": 4294967296}]})",
        R"({"gpus": [{"memory_mib": 17592186044416}]})",
        R"({"gpus": [{"bar1_mib": -1}]})",
        R"({"gpus": [{"memory_mib": true}]})",
        R"({"gpus": [{"temperature_c": -1}]})",
        R"({"gpus": [{"throttle_reasons": 1e20}]})",
        R"({"gpus": [{"pci_bus_id": "100000000:3b:00.0"}]})",
        R"({"gpus": [{"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}, {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}]})",
        R"({"gpus": [{}, {"pci_bus_id": "0000:3b:00.0"}]})",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        write(text);
        // Three entries differ from both an emptied list and the single default, so either would
        // show.
        std::vector<SimGpu> gpus(3);
        EXPECT_EQ(sim_gpu_load_machine(gpus), -22);
        EXPECT_EQ(gpus.size(), 3u);
    }
}

TEST(SimGpuUuidTest, BytesOfUuidText) {
    unsigned char b[16];
    // Upper-case digits parse here, though the loader refuses an upper-case UUID.
    ASSERT_TRUE(sim_gpu_uuid_bytes("GPU-0a1b2c3d-4e5f-6071-8293-A4B5C6D7E8F9", b));
    EXPECT_EQ(b[0], 0x0a);
    EXPECT_EQ(b[15], 0xf9);
    EXPECT_FALSE(sim_gpu_uuid_bytes("MIG-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", b));
    EXPECT_FALSE(sim_gpu_uuid_bytes("GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8fg", b));
}

}  // namespace
