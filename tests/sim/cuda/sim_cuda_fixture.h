// A simulated machine for each test: its own root with a GPU description, and a runtime that
// starts afresh from it.
#pragma once

#include "sim/cuda/sim_cuda_control.h"
#include "sim/gpu/sim_gpu_machine.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

class SimCudaTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        unsetenv("CUDA_VISIBLE_DEVICES");
        qorin_sim_cuda_reset();
    }
    void TearDown() override {
        qorin_sim_cuda_reset();
        unsetenv("CUDA_VISIBLE_DEVICES");
    }
    // The machine's GPUs: n defaults, then a fresh runtime.
    std::vector<SimGpu> machine(unsigned n) {
        std::vector<SimGpu> gpus;
        for (unsigned i = 0; i < n; ++i) gpus.push_back(sim_gpu_default(i));
        EXPECT_EQ(sim_gpu_store_machine(gpus), 0);
        qorin_sim_cuda_reset();
        return gpus;
    }
    TempPlatformRoot root_;
};
