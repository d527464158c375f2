// The control-interface tests' view of the shared machine: two NUMA nodes, sixteen CPUs, small pools.
#pragma once

#include "common/base/platform_root.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "tests/support/sim_machine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

class KmodSimTest : public testing::Test {
protected:
    void SetUp() override {
        config = machine.config;
        config.numa_nodes = 2;
        config.cpus = 16;
    }

    void start(KmodDrives* drives = nullptr, KmodBlockLayer* block = nullptr) {
        ASSERT_TRUE(machine.start_sim(config, drives, block));
        sim = machine.sim.get();
        server = machine.server;
    }

    SimMachine machine;
    const std::string& root = machine.root;
    KmodSimConfig config;
    KmodSim* sim = nullptr;
    QorinHandlePtr server;
};
