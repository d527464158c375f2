// A GPUDevice on the simulated machine's GPU: device tables of the real sizes in (CPU) device
// memory, an NVML handle, a private IPC area and a staging window, as device creation would leave.
#pragma once

#include "core/gpu_device.h"
#include "gpu/gpu_runtime.h"
#include "sim/cuda/sim_cuda_control.h"
#include "sim/gpu/sim_gpu_machine.h"
#include "gpu/nvml_api.h"
#include "tests/core/core_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

inline constexpr size_t L2P_TABLE_BYTES = 2095104;
inline constexpr size_t L2P_FLAT_BYTES = 65472;
inline constexpr size_t LBA_EVENT_QUEUE_BYTES = 266264;

class SimGpuDeviceTest : public testing::Test {
protected:
    void SetUp() override { make_device(sim_gpu_default(0)); }

    void TearDown() override { drop_device(); }

    // Replaces the device with one on a machine whose only GPU is `gpu`.
    void make_device(const SimGpu& gpu, bool is_mig = false) {
        drop_device();
        ASSERT_EQ(sim_gpu_store_machine({gpu}), 0);
        ::unsetenv("CUDA_VISIBLE_DEVICES");
        qorin_sim_cuda_reset();
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        // NVML may stay initialised after other devices; each machine starts it afresh.
        while (nvmlShutdown() == NVML_SUCCESS) {
        }
        ASSERT_EQ(nvmlInit_v2(), NVML_SUCCESS);
        nvml_ready = true;
        nvmlDevice_t nvml = nullptr;
        ASSERT_EQ(nvmlDeviceGetHandleByIndex_v2(0, &nvml), NVML_SUCCESS);
        nvmlDeviceResetGpuLockedClocks(nvml);  // locks made by earlier tests last for the process
        const uint64_t l2p_table = alloc(L2P_TABLE_BYTES);
        const uint64_t l2p_flat = alloc(L2P_FLAT_BYTES);
        const uint64_t lo_table = alloc(sizeof(LegacyOffset) * QORIN_IPC_DGS);
        const uint64_t desc = alloc(sizeof(LBAEventDesc));
        const uint64_t queue = alloc(LBA_EVENT_QUEUE_BYTES);
        dev = std::make_shared<GPUDevice>(0, 0, 0, 0, 0, nvml, 0, 0, false, 0, nullptr, l2p_table, l2p_flat, lo_table,
                                          desc, queue, std::make_unique<int[]>(1048576), nullptr,
                                          std::set<unsigned>{1410, 1755, 1980, 2100}, gpu.uuid, is_mig);
        dev->priv_ipc = ipc.get();
        *ipc = PrivateIPC{};
        ipc->rebuild_info.dg_id = -1;
    }

    void drop_device() {
        dev.reset();
        for (void* p : allocations) cudaFree(p);
        allocations.clear();
        if (nvml_ready) nvmlShutdown();
        nvml_ready = false;
    }

    // Zeroed device memory, freed with the device.
    uint64_t alloc(size_t bytes) {
        void* p = nullptr;
        EXPECT_EQ(cudaMalloc(&p, bytes), cudaSuccess);
        EXPECT_EQ(cudaMemset(p, 0, bytes), cudaSuccess);
        allocations.push_back(p);
        return reinterpret_cast<uint64_t>(p);
    }

    template <typename T>
    T at(uint64_t addr) const {
        T v;
        std::memcpy(&v, reinterpret_cast<const void*>(addr), sizeof(v));
        return v;
    }

    SimMachine machine;
    std::unique_ptr<PrivateIPC> ipc = std::make_unique<PrivateIPC>();
    std::shared_ptr<GPUDevice> dev;
    std::vector<void*> allocations;
    bool nvml_ready = false;
};
