// The service fixture outside a test run, as the service benchmarks share it: SetUp and TearDown
// by hand, both controllers online and the service marked initialised; with `groups`, 32
// memory-backed drives in 8 RAID 5 groups of 4 (alternating controllers) and `vds` virtual drives
// of 1 MiB spread over the groups in turn. Log lines below warning level are off: they would time
// the logger.
#pragma once

#include "server/config/qorin_config.h"
#include "server/dg/qorin_drive_group.h"

#include "tests/support/service_fixture.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class ServiceBed : public ServiceTest {
public:
    static constexpr int GROUPS = 8;
    static constexpr int MEMBERS = 4;

    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "service bed: %s\n", what);
        std::abort();
    }

    ServiceBed(bool groups, int vds) {
        spdlog::set_level(spdlog::level::warn);
        SetUp();
        load_controllers();
        commit();
        service->initialized = true;
        if (!groups) return;
        const auto drives = add_drives(GROUPS * MEMBERS);
        for (int g = 0; g < GROUPS; ++g) {
            std::vector<std::shared_ptr<MemoryDrive>> members(drives.begin() + g * MEMBERS,
                                                              drives.begin() + (g + 1) * MEMBERS);
            if (!create_group(qrapi::DGM_RAID5, members, g % CORES)) fail("a group could not be built");
        }
        commit();
        std::unique_lock<StateLock> lock(service->state_lock);
        for (int v = 0; v < vds; ++v) {
            QorinDriveGroup& dg = *service->dgs.at(v % GROUPS);
            const qrapi::VirtualDriveConfig cfg =
                config->create_vd_conf(dg.conf_view(), dg.get_aligned_block_num(1 << 20), std::nullopt);
            if (dg.create_vd(cfg, qrapi::AllocRanges{}, false) != 0) fail("a VD could not be created");
        }
    }
    ~ServiceBed() override {
        service->initialized = false;
        TearDown();
    }
    void TestBody() override {}
    QorinService& qorin() { return *service; }
};
