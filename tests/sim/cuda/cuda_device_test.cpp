/*
 * Checks how the simulated CUDA runtime finds its devices and answers questions about them. The
 * GPUs come from a machine description under the test's root, or a default when there is none, and
 * are then filtered by CUDA_VISIBLE_DEVICES. Both are read at initialisation, so a test that
 * changes either one calls qorin_sim_cuda_reset before its next runtime call.
 */
#include "gpu/gpu_runtime.h"
#include "tests/sim/cuda/sim_cuda_fixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using CudaDeviceTest = SimCudaTest;

std::string uuid_text(const cudaUUID_t& u) {
    // Plain char may be signed, and a negative byte passed to %02x would print as eight digits, so
    // the bytes are read as unsigned.
    const auto* b = reinterpret_cast<const unsigned char*>(u.bytes);
    char text[64];
    std::snprintf(text, sizeof(text), "GPU-%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

TEST_F(CudaDeviceTest, OneDefaultGpuWithoutDescription) {
    int n = 0;
    ASSERT_EQ(cudaGetDeviceCount(&n), cudaSuccess);
    ASSERT_EQ(n, 1);
    cudaDeviceProp p;
    ASSERT_EQ(cudaGetDeviceProperties(&p, 0), cudaSuccess);
    EXPECT_EQ(p.major, 8);
    EXPECT_EQ(p.minor, 9);
    EXPECT_EQ(uuid_text(p.uuid), sim_gpu_default(0).uuid);
    EXPECT_EQ(p.pciBusID, 0x3b);
    // With one GPU the valid index is 0, so 1 is the first one out of range.
    EXPECT_EQ(cudaGetDeviceProperties(&p, 1), cudaErrorInvalidDevice);
}

TEST_F(CudaDeviceTest, VisibleDevicesFollowTheEnvironment) {
    std::vector<SimGpu> gpus = machine(3);
    // GPUs 0 and 2 keep their default names, which share the prefix "GPU-5153494d". This new name
    // makes "GPU-1111" match one GPU alone.
    gpus[1].uuid = "GPU-11112222-3333-4444-5555-666677778888";
    ASSERT_EQ(sim_gpu_store_machine(gpus), 0);
    struct Case {
        std::string env;
        std::vector<int> expect;  // machine indexes, in visible order
    };
    const Case cases[] = {
        {"2,0", {2, 0}},
        {gpus[2].uuid, {2}},
        {"1, " + gpus[2].uuid, {1, 2}},
        {"GPU-1111", {1}},      // a unique prefix is enough
        {"0,7,1", {0}},         // the list ends at an entry that names no GPU
        {"1,1", {1}},           // or names one again
        {"GPU-5153494d", {}},   // a prefix of two names names none
        {"MIG-0", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        setenv("CUDA_VISIBLE_DEVICES", c.env.c_str(), 1);
        qorin_sim_cuda_reset();
        // Starts at -1 so that the check proves the count is written as 0 even when the call
        // reports that there is no device.
        int n = -1;
        const cudaError_t e = cudaGetDeviceCount(&n);
        ASSERT_EQ(n, static_cast<int>(c.expect.size()));
        EXPECT_EQ(e, c.expect.empty() ? cudaErrorNoDevice : cudaSuccess);
        // Visible index i stands for machine index expect[i]: with "2,0" device 0 is GPU 2 and
        // device 1 is GPU 0.
        for (size_t i = 0; i < c.expect.size(); ++i) {
            cudaDeviceProp p;
            ASSERT_EQ(cudaGetDeviceProperties(&p, static_cast<int>(i)), cudaSuccess);
            EXPECT_EQ(uuid_text(p.uuid), gpus[c.expect[i]].uuid);
        }
    }
}

TEST_F(CudaDeviceTest, SetDeviceFlagsAndLimits) {
    machine(2);
    EXPECT_EQ(cudaSetDevice(2), cudaErrorInvalidDevice);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    int cur = -1;
    ASSERT_EQ(cudaGetDevice(&cur), cudaSuccess);
    EXPECT_EQ(cur, 1);
    EXPECT_EQ(cudaSetDeviceFlags(cudaDeviceMapHost), cudaSuccess);
    EXPECT_EQ(cudaSetDeviceFlags(0x100), cudaErrorInvalidValue);
    size_t v = 0;
    ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
    EXPECT_EQ(v, 1024u);
    ASSERT_EQ(cudaDeviceSetLimit(cudaLimitStackSize, 4096), cudaSuccess);
    ASSERT_EQ(cudaDeviceGetLimit(&v, cudaLimitStackSize), cudaSuccess);
    EXPECT_EQ(v, 4096u);
    // The cast makes a limit number outside the enumeration, which must be refused and not stored.
    EXPECT_EQ(cudaDeviceSetLimit(static_cast<cudaLimit>(9), 1), cudaErrorUnsupportedLimit);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorNotReady), "device not ready");
    EXPECT_STREQ(cudaGetErrorString(cudaErrorECCUncorrectable), "uncorrectable ECC error encountered");
    int version = 0;
    ASSERT_EQ(cudaDriverGetVersion(&version), cudaSuccess);
    // The version is 1000 times the major plus 10 times the minor number, so 11040 means at least
    // 11.4.
    EXPECT_GE(version, 11040);
}

TEST_F(CudaDeviceTest, BadDescriptionFailsInitialisation) {
    std::filesystem::create_directories(root_.path() + "/etc/qorin_sim");
    FILE* f = std::fopen((root_.path() + SIM_GPU_MACHINE_PATH).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("{\"gpus\": [{\"uuid\": \"not-a-uuid\"}]}", f);
    std::fclose(f);
    // Makes the next call read the description just written; the malformed name then fails
    // initialisation and the count becomes 0.
    qorin_sim_cuda_reset();
    int n = -1;
    EXPECT_EQ(cudaGetDeviceCount(&n), cudaErrorInitializationError);
    EXPECT_EQ(n, 0);
}

}  // namespace
