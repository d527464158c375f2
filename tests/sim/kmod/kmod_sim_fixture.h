// A simulated machine root with the kernel-module stand-in running in the test process.
#pragma once

#include "common/base/platform_root.h"
#include "common/kmod/qorin_kmod_requests.h"
#include "sim/kmod/kmod_sim.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

class KmodSimTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qorin-kmod-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        config.root = root;
        config.version_text = "1.0.0-1.gabcdef12.x64";
        config.numa_nodes = 2;
        config.cpus = 16;
        config.kern_pgnr = 16;
        config.gpu_pgnr = 8;
        config.bar1_pages = 4;
        qorin_set_platform_root(root);
    }

    void start(KmodDrives* drives = nullptr, KmodBlockLayer* block = nullptr) {
        sim = std::make_unique<KmodSim>(config, drives, block);
        ASSERT_EQ(sim->start(), 0);
        server = qorin_os_open_server();
        ASSERT_NE(server, nullptr);
    }

    void TearDown() override {
        server.reset();
        sim.reset();
        qorin_set_platform_root("");
        std::filesystem::remove_all(root);
    }

    std::string root;
    KmodSimConfig config;
    std::unique_ptr<KmodSim> sim;
    QorinHandlePtr server;
};
