// VD objects over the in-process kernel-module stand-in with the recording block layer: two
// groups in the module (no members, no data path) and the daemon's configuration on the machine.
#pragma once

#include "server/config/qorin_config.h"
#include "server/vd/gpu_nvme_dev.h"

#include "common/kmod/qorin_kmod_requests.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Base for tests that need real VD objects. SetUp makes kernel groups 1 and 2, make_vd builds a VD
// without starting it, and start() brings it up in one of those groups.
class VdMachineTest : public SimMachineTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(machine.make_daemon_dirs());
        ASSERT_TRUE(machine.start_recording());
        ASSERT_NE(QorinConfig::get_instance(), nullptr);
        // The groups must exist in the module before a VD of theirs is started. The loop stops at
        // the first one that fails.
        for (int dg : {1, 2}) ASSERT_EQ(create_kernel_dg(dg), 0);
    }

    int create_kernel_dg(int dg) {
        qorin_dg_nvme_dev rec{};
        rec.dg_id = dg;
        rec.socket_idx = 0;
        rec.block_num = 1u << 20;
        rec.state = 1;
        rec.const_2048 = 2048;
        std::snprintf(rec.nqn, sizeof(rec.nqn), "nqn.2024-01.io.qorin:dg%d", dg);
        rec.raid_mode = qrapi::DGM_RAID0;
        // The shift binds before the or, so the value is 0x701: 1 in the low byte and 7 in the
        // next.
        rec.members_shift = 1 | 7 << 8;
        rec.members[0] = qorin_dg_member_entry(-1, qrapi::PDS_ONLINE);  // a member without a drive
        return qorin_os_create_dg(machine.server, &rec);
    }

    std::unique_ptr<GPUNVMeDev> make_vd(int dg, int vd, const std::string& serial = "123456789ABC") {
        qrapi::VirtualDriveConfig cfg;
        cfg.set_vd_id(vd);
        // The same 512 blocks are covered by the single range that start() passes.
        cfg.set_block_num(512);
        cfg.set_serial(serial);
        return std::make_unique<GPUNVMeDev>(nullptr, dg, cfg, machine.server);
    }

    // Each pair is an offset and a length, not a first and a last block.
    static qrapi::AllocRanges ranges(std::vector<std::pair<uint64_t, uint64_t>> list) {
        qrapi::AllocRanges r;
        for (auto [offset, len] : list) {
            auto* range = r.add_ranges();
            range->set_offset(offset);
            range->set_len(len);
        }
        return r;
    }

    static VDGroupView group(qrapi::DriveGroupState state, uint32_t flags = 0) { return {state, flags, false}; }

    // Starts `vd` in an OPTIMAL group with one range.
    void start(GPUNVMeDev& vd) { ASSERT_EQ(vd.start(group(qrapi::DGS_OPTIMAL), ranges({{0, 512}})), 0); }

    KmodDriver& kmod() { return machine.sim->requests(); }
    RecordingBlockLayer& recorded() { return *machine.recording; }
    // The reference points into the shared configuration, so later changes show through it. Both
    // the group and the VD must already be stored for at() to find them.
    const qrapi::VirtualDriveConfig& stored_vd(int dg, int vd) {
        return QorinConfig::get_instance()->stored().dg_map().at(dg).virtual_drives_map().at(vd);
    }
};
