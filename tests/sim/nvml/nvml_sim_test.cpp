/*
 * Checks the simulated NVML library through the calls a real client would make. A test describes
 * its GPUs with SimGpu records and stores them below a temporary platform root; nvmlInit_v2 then
 * presents that machine, or one default GPU if nothing was stored. The description has to be
 * stored before the library is initialised, so a test that changes it shuts down first. Device
 * handles are fetched again after each initialisation.
 */
#include "sim/gpu/sim_gpu_machine.h"
#include "gpu/nvml_api.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class NvmlSimTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.path().empty()); }
    void TearDown() override {
        // Initialisations are counted, so shutdown is repeated until it reports that none is left.
        // This also cleans up after a test that ended early on a failed assertion.
        while (nvmlShutdown() == NVML_SUCCESS) {
        }
    }
    nvmlDevice_t handle(unsigned index) {
        nvmlDevice_t d = nullptr;
        EXPECT_EQ(nvmlDeviceGetHandleByIndex_v2(index, &d), NVML_SUCCESS);
        return d;
    }
    TempPlatformRoot root_;
};

TEST_F(NvmlSimTest, IdentityFollowsTheMachineDescription) {
    std::vector<SimGpu> gpus{sim_gpu_default(0), sim_gpu_default(1)};
    gpus[1].uuid = "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    gpus[1].name = "Second GPU";
    // An empty serial makes the query answer NOT_SUPPORTED, while GPU 0 keeps its default one.
    gpus[1].serial = "";
    // Domain and bus feed the bus id checked below: 1 and 0x81 are printed in hex as 00000001:81,
    // followed by device 00 and function 0.
    gpus[1].pci_domain = 1;
    gpus[1].pci_bus = 0x81;
    ASSERT_EQ(sim_gpu_store_machine(gpus), 0);

    // The null pointer doesn't matter here: the missing initialisation is reported before the
    // argument is looked at.
    EXPECT_EQ(nvmlDeviceGetCount_v2(nullptr), NVML_ERROR_UNINITIALIZED);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    unsigned n = 0;
    ASSERT_EQ(nvmlDeviceGetCount_v2(&n), NVML_SUCCESS);
    ASSERT_EQ(n, 2u);
    nvmlDevice_t d = nullptr;
    ASSERT_EQ(nvmlDeviceGetHandleByUUID(gpus[1].uuid.c_str(), &d), NVML_SUCCESS);
    // Looking a GPU up by UUID or by index gives the same handle, so handles can be compared
    // directly.
    EXPECT_EQ(d, handle(1));
    EXPECT_EQ(nvmlDeviceGetHandleByUUID("GPU-00000000-0000-0000-0000-000000000000", &d), NVML_ERROR_NOT_FOUND);

    char text[96] = {};
    ASSERT_EQ(nvmlDeviceGetUUID(handle(1), text, sizeof(text)), NVML_SUCCESS);
    EXPECT_EQ(gpus[1].uuid, text);
    ASSERT_EQ(nvmlDeviceGetName(handle(1), text, sizeof(text)), NVML_SUCCESS);
    EXPECT_STREQ(text, "Second GPU");
    // "Second GPU" needs 10 characters and a terminator, 11 bytes; a short buffer is refused and
    // the name is not cut.
    EXPECT_EQ(nvmlDeviceGetName(handle(1), text, 5), NVML_ERROR_INSUFFICIENT_SIZE);
    EXPECT_EQ(nvmlDeviceGetSerial(handle(1), text, 30), NVML_ERROR_NOT_SUPPORTED);
    ASSERT_EQ(nvmlDeviceGetSerial(handle(0), text, 30), NVML_SUCCESS);
    EXPECT_EQ(gpus[0].serial, text);
    nvmlPciInfo_t pci;
    ASSERT_EQ(nvmlDeviceGetPciInfo_v3(handle(1), &pci), NVML_SUCCESS);
    EXPECT_EQ(pci.domain, 1u);
    EXPECT_EQ(pci.bus, 0x81u);
    EXPECT_EQ(pci.device, 0u);
    EXPECT_STREQ(pci.busId, "00000001:81:00.0");
    int major = 0, minor = 0;
    ASSERT_EQ(nvmlDeviceGetCudaComputeCapability(handle(0), &major, &minor), NVML_SUCCESS);
    EXPECT_EQ(major * 10 + minor, 89);
    // Both start at 9, which is no MIG mode, so the check on cur can't pass unless the call wrote
    // to it.
    unsigned cur = 9, pending = 9;
    ASSERT_EQ(nvmlDeviceGetMigMode(handle(0), &cur, &pending), NVML_SUCCESS);
    EXPECT_EQ(cur, unsigned(NVML_DEVICE_MIG_DISABLE));
    EXPECT_EQ(nvmlDeviceGetMigDeviceHandleByIndex(handle(0), 0, &d), NVML_ERROR_NOT_SUPPORTED);
    EXPECT_STREQ(nvmlErrorString(NVML_ERROR_GPU_IS_LOST), "GPU is lost");
}

TEST_F(NvmlSimTest, ClocksLockAndReset) {
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);  // no description: one default GPU
    nvmlDevice_t d = handle(0);
    unsigned mem = 0, max = 0, clock = 0;
    ASSERT_EQ(nvmlDeviceGetMaxClockInfo(d, NVML_CLOCK_MEM, &mem), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetMaxClockInfo(d, NVML_CLOCK_GRAPHICS, &max), NVML_SUCCESS);
    // count goes in as the room in the array and comes out as the number of clocks there are. With
    // room for one the call fails but still tells the size needed.
    unsigned count = 1;
    unsigned clocks[1024];
    EXPECT_EQ(nvmlDeviceGetSupportedGraphicsClocks(d, mem, &count, clocks), NVML_ERROR_INSUFFICIENT_SIZE);
    EXPECT_GT(count, 2u);
    // Set back to the array's size, since the failed call overwrote it.
    count = 1024;
    ASSERT_EQ(nvmlDeviceGetSupportedGraphicsClocks(d, mem, &count, clocks), NVML_SUCCESS);
    // The list starts with the highest clock, which has to agree with the maximum reported
    // separately.
    EXPECT_EQ(clocks[0], max);
    EXPECT_NE(std::find(clocks, clocks + count, 2100u), clocks + count);
    // The list belongs to one memory clock, so a value the GPU doesn't have finds nothing.
    EXPECT_EQ(nvmlDeviceGetSupportedGraphicsClocks(d, mem + 1, &count, clocks), NVML_ERROR_NOT_FOUND);

    // Equal lower and upper bounds pin the clock to one value, which makes the reading exact.
    // Bounds the wrong way round are refused below.
    ASSERT_EQ(nvmlDeviceSetGpuLockedClocks(d, 2100, 2100), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
    EXPECT_EQ(clock, 2100u);
    EXPECT_EQ(nvmlDeviceSetGpuLockedClocks(d, 2200, 2100), NVML_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(nvmlDeviceResetGpuLockedClocks(d), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceGetClockInfo(d, NVML_CLOCK_SM, &clock), NVML_SUCCESS);
    // Without a lock the simulated clock runs at its maximum.
    EXPECT_EQ(clock, max);

    // Settings last across a shutdown and a new initialisation of the same process.
    ASSERT_EQ(nvmlDeviceSetComputeMode(d, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS), NVML_SUCCESS);
    ASSERT_EQ(nvmlDeviceSetPersistenceMode(d, NVML_FEATURE_ENABLED), NVML_SUCCESS);
    ASSERT_EQ(nvmlShutdown(), NVML_SUCCESS);
    // As with the device count, the missing initialisation wins over the null pointer.
    EXPECT_EQ(nvmlDeviceGetComputeMode(d, nullptr), NVML_ERROR_UNINITIALIZED);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    nvmlComputeMode_t mode;
    ASSERT_EQ(nvmlDeviceGetComputeMode(handle(0), &mode), NVML_SUCCESS);
    EXPECT_EQ(mode, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);
}

TEST_F(NvmlSimTest, StatusQueriesAndLostGpu) {
    std::vector<SimGpu> gpus{sim_gpu_default(0)};
    gpus[0].temperature_c = 71;
    gpus[0].throttle_reasons = nvmlClocksThrottleReasonSwThermalSlowdown;
    // Without ECC support the mode query below has to fail and not report the mode as disabled.
    gpus[0].ecc_supported = false;
    ASSERT_EQ(sim_gpu_store_machine(gpus), 0);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    nvmlDevice_t d = handle(0);
    unsigned t = 0;
    ASSERT_EQ(nvmlDeviceGetTemperature(d, NVML_TEMPERATURE_GPU, &t), NVML_SUCCESS);
    EXPECT_EQ(t, 71u);
    ASSERT_EQ(nvmlDeviceGetTemperatureThreshold(d, NVML_TEMPERATURE_THRESHOLD_SHUTDOWN, &t), NVML_SUCCESS);
    EXPECT_GT(t, 71u);
    EXPECT_EQ(nvmlDeviceGetTemperatureThreshold(d, NVML_TEMPERATURE_THRESHOLD_ACOUSTIC_MAX, &t),
              NVML_ERROR_NOT_SUPPORTED);
    unsigned long long reasons = 0;
    ASSERT_EQ(nvmlDeviceGetCurrentClocksThrottleReasons(d, &reasons), NVML_SUCCESS);
    EXPECT_EQ(reasons, nvmlClocksThrottleReasonSwThermalSlowdown);
    nvmlEnableState_t cur, pending;
    EXPECT_EQ(nvmlDeviceGetEccMode(d, &cur, &pending), NVML_ERROR_NOT_SUPPORTED);
    nvmlMemory_t mem;
    ASSERT_EQ(nvmlDeviceGetMemoryInfo(d, &mem), NVML_SUCCESS);
    EXPECT_EQ(mem.total, gpus[0].memory_bytes);
    // Used and free have to add up to the total, whatever share the simulation reports as used.
    EXPECT_EQ(mem.free + mem.used, mem.total);
    nvmlBAR1Memory_t bar1;
    ASSERT_EQ(nvmlDeviceGetBAR1MemoryInfo(d, &bar1), NVML_SUCCESS);
    EXPECT_EQ(bar1.bar1Total, gpus[0].bar1_bytes);
    // Shut down before the new description is stored, so that the next initialisation picks up the
    // lost GPU.
    ASSERT_EQ(nvmlShutdown(), NVML_SUCCESS);

    gpus[0].gpu_lost = true;
    ASSERT_EQ(sim_gpu_store_machine(gpus), 0);
    ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
    // A lost GPU is still listed and gives a handle; it is the queries on that handle that fail.
    EXPECT_EQ(nvmlDeviceGetTemperature(handle(0), NVML_TEMPERATURE_GPU, &t), NVML_ERROR_GPU_IS_LOST);
    unsigned clock;
    EXPECT_EQ(nvmlDeviceGetClockInfo(handle(0), NVML_CLOCK_SM, &clock), NVML_ERROR_GPU_IS_LOST);
}

}  // namespace
