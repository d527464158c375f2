// The management side of a drive group against the real qorin_core on the shared machine: four
// emulated NVMe drives claimed as PCIe drives, a RAID 5 group made by the factory, committed
// through the service's commit order, VDs created, written and read through the kernel-module
// stand-in's block layer (the core serves the group's queues), a VD removed, and a new group object
// built from the stored configuration and the records on the members.
#include "server/controller/controller_record.h"
#include "server/controller/gpu_ids.h"
#include "server/controller/qorin_controller.h"
#include "server/dg/qorin_drive_group.h"
#include "server/pd/qorin_physical_drive.h"

#include "server/config/metadata_layout.h"
#include "server/config/qorin_config.h"
#include "server/config/qorin_event_db.h"

#include "common/base/qorin_build_version.h"
#include "common/kmod/qorin_ipc_page.h"
#include "common/kmod/qorin_shared_ipc.h"

#include "tests/support/commit_driver.h"
#include "tests/support/core_process.h"
#include "tests/support/kmod_dg_recorder.h"
#include "tests/support/settling_clock.h"
#include "tests/support/shutdown_cleaner.h"
#include "tests/support/sim_machine.h"
#include "tests/support/test_disk.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int DRIVES = 4;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t MiB = 1ull << 20;

// `len` bytes of a reproducible pattern.
std::vector<uint8_t> pattern(size_t len, uint64_t seed) {
    std::vector<uint8_t> v(len);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < len; i += 8) {
        const uint64_t x = rng();
        std::memcpy(&v[i], &x, 8);
    }
    return v;
}

class DgVdE2E : public testing::Test {
protected:
    void SetUp() override {
        machine.drives_config.drive_bytes = 512ull << 20;  // 1 GiB over three data members, and room
        machine.drives_config.lba_shift = 12;
        machine.config.version_text = qorin_version_str();
        machine.config.kern_pgnr = 1024;
        machine.config.gpu_pgnr = 1024;
        machine.gpus[0].sm_count = 5;  // one main block past the four the engine keeps
        machine.block_config.root = machine.root;
        machine.block = std::make_unique<KmodQueueBlockLayer>(machine.block_config);
        recorder.hand_vds_to(machine.block.get());
        machine.block_front = &recorder;
        ASSERT_TRUE(machine.make_daemon_dirs());
        ASSERT_TRUE(machine.start(DRIVES, false));  // the block layer is the recorder's

        ASSERT_NO_FATAL_FAILURE(start_daemon());
        DevCommonLib::GPUIDMap gpus;
        ASSERT_TRUE(DevCommonLib::get_gpuid_map(gpus));
        (*config->mutable_stored()->mutable_controller_map())[0] =
            controller_record_from_gpu(0, gpus.at(machine.gpus[0].uuid), 900);
        ASSERT_NO_FATAL_FAILURE(bind_controller());
    }
    // A core daemon for controller 0 on a fresh port, and the management daemon's singletons.
    void start_daemon() {
        port = free_core_port();
        core = machine.start_core(0, port);
        ASSERT_TRUE(core);
        ASSERT_TRUE(wait_listening(*core, port, 30)) << core->output();
        config = QorinConfig::get_instance();
        ASSERT_TRUE(config);
        ASSERT_TRUE(QorinEventDB::get_instance());
        driver = std::make_unique<CommitDriver>();
        DevCommonLib::reset_gpuid_map();
        if (!page) page = qorin_ipc_map_page(machine.server);
        ASSERT_NE(page, nullptr);
        g_shared_ipc = page;
        if (config->stored().controller_map().count(0) != 0) bind_controller();
    }
    // Controller 0 of the configuration, bound to the core.
    void bind_controller() {
        const auto& rec = config->stored().controller_map().at(0);
        auto ctl = std::make_shared<QorinController>(0, rec.uuid(), std::make_shared<QorinCoreClient>(0, port),
                                                     machine.server);
        ASSERT_EQ(ctl->state, qrapi::CTS_ONLINE) << core->output();
        driver->ctlrs = {{0u, ctl}};
    }
    void TearDown() override {
        if (driver) {
            for (auto& [id, dg] : driver->dgs) dg->stop_all_vds();
            driver->dgs.clear();
            if (!driver->ctlrs.empty()) driver->ctlrs.at(0)->shutdown();
            driver->ctlrs.clear();
        }
        pds.clear();
        g_shared_ipc = nullptr;
        if (page) qorin_ipc_unmap_page(machine.server, page);
        DevCommonLib::reset_gpuid_map();
    }

    // Claims emulated drive `i` as a new PCIe drive, as the drive creation request does for a blank
    // drive (its metadata header written afresh). The bring-up's once-a-second polls of the
    // module's record do not wait.
    std::shared_ptr<QorinPhysicalDrive> claim(size_t i) {
        const std::string guid = machine.drives->drive(i).nqn();
        const int id = config->create_pd_conf(guid, qrapi::PDT_NVME_PCI, 0, 0, 20000);
        EXPECT_GE(id, 0);
        install_settling();
        auto pd = QorinPhysicalDrive::create(machine.server, config->get_pd_conf(id),
                                             QorinPhysicalDrive::PDCreateMode::PDCM_NEW_REWRITE);
        qorin_set_clock(nullptr);
        if (pd) pds[guid] = pd;
        return pd;
    }
    QorinDriveGroup& dg() { return *driver->dgs.at(0); }
    // What the VD creation request does after its checks: the record, the VD, and the roll-back.
    int create_vd(uint64_t bytes, const std::string& serial, int32_t* vd_id) {
        const uint64_t blocks = dg().get_aligned_block_num(bytes);
        const qrapi::VirtualDriveConfig cfg = config->create_vd_conf(dg().conf_view(), blocks, serial);
        *vd_id = cfg.vd_id();
        const int rc = dg().create_vd(cfg, qrapi::AllocRanges{}, false);
        if (rc < 0) {
            config->remove_vd_conf(0, cfg.vd_id());
            dg().remove_vd(cfg.vd_id());
        }
        return rc;
    }
    // The epoch of the allocation header in `slot` of emulated drive `i`, read from its medium.
    uint64_t epoch_on_medium(size_t i, int slot) {
        const auto& pd = pds.at(machine.drives->drive(i).nqn());
        uint64_t e = 0;
        const off_t at = static_cast<off_t>(pd->nr_sects * 512 + QORIN_META_ALLOC_HDR_OFFSET[slot] + 24);
        EXPECT_EQ(::pread(machine.drives->drive(i).storage().fd(), &e, sizeof(e), at), 8);
        return e;
    }
    void expect_epoch_everywhere(uint64_t e) {
        for (size_t i = 0; i < DRIVES; ++i)
            for (int slot : {0, 1}) EXPECT_EQ(epoch_on_medium(i, slot), e) << "drive " << i << " slot " << slot;
    }
    static std::vector<std::pair<uint64_t, uint64_t>> pairs(const qrapi::AllocRanges& r) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const auto& x : r.ranges()) out.emplace_back(x.offset(), x.len());
        return out;
    }
    static std::vector<std::pair<uint64_t, uint64_t>> pairs(const std::vector<qorin_vd_range>& r) {
        std::vector<std::pair<uint64_t, uint64_t>> out;
        for (const auto& x : r) out.emplace_back(x.start, x.length);
        return out;
    }
    // The core daemon still runs (a kick-out by the controller kills it).
    bool core_alive() {
        int status = 0;
        return core && core->pid > 0 && ::waitpid(core->pid, &status, WNOHANG) == 0;
    }
    int io(int32_t vd, BlockOp op, uint64_t off, std::vector<uint8_t>& buf) {
        return machine.block->io(GPUNVMeDev::make_dev_id(0, vd), op, off, buf.size(), buf.data());
    }

    // Declared first, so that it outlives the machine, whose block front it is until the end.
    KmodDGRecorder recorder;
    SimMachine machine;
    // After device creation the core serves only this pid and watches that it is named as the
    // management daemon.
    ServerProcessName named;
    int port = -1;
    std::unique_ptr<CoreProcess> core;
    std::shared_ptr<QorinConfig> config;
    SharedIPC* page = nullptr;
    PDMap pds;
    // The settling clock of the drives' bring-ups, installed only meanwhile but alive as long as the
    // fixture: the controller's heartbeat thread may still be inside its sleep when a bring-up ends.
    std::unique_ptr<SettlingClock> settling;
    void install_settling() {
        if (settling) qorin_set_clock(settling.get());
        else settling = std::make_unique<SettlingClock>(machine.drives.get());
    }
    // Made on each start's singletons: the service holds the configuration it was made on.
    std::unique_ptr<CommitDriver> driver;
};
QORIN_TEST_DISK("DgVdE2E.*", DRIVES * (512ull << 20));

TEST_F(DgVdE2E, GroupAndVirtualDrivesOnTheRealCore) {
    std::vector<PDConfView> members;
    for (size_t i = 0; i < DRIVES; ++i) {
        auto pd = claim(i);
        ASSERT_TRUE(pd);
        ASSERT_EQ(pd->state, qrapi::PDS_UNCONFIGURED_GOOD) << i;
        members.push_back(pd->conf_view());
    }

    // The group as its creation request makes it.
    const qrapi::DriveGroupConfig record =
        config->create_dg_conf(qrapi::DGM_RAID5, qrapi::DGIT_DEFAULT, 0, false, members, 0);
    for (const auto& [index, guid] : record.physical_drives_map())
        pds.at(guid)->join_dg(record.dg_id(), false, record.journal_offset(), record.transform_journal_offset());
    auto [made, rc] = QorinDriveGroup::create(record, pds, driver->ctlrs, machine.server, true, false);
    ASSERT_EQ(rc, 0);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->sync_pos, QorinDriveGroup::SYNC_DONE) << "deallocated members need no initialisation";
    expect_epoch_everywhere(1);
    ASSERT_EQ(recorder.ops(0), std::vector<std::string>{"create"});
    made->request_revalidate();
    driver->dgs[0] = std::move(made);

    // The first commit: the group goes OPTIMAL, reserves its first stripe group (epoch 2), the core
    // takes the update record with the four members, and the module resumes the queues.
    driver->commit();
    ASSERT_TRUE(core_alive()) << core->output();
    EXPECT_EQ(driver->ctlrs.at(0)->state, qrapi::CTS_ONLINE);
    EXPECT_EQ(dg().state, qrapi::DGS_OPTIMAL);
    EXPECT_FALSE(dg().paused);
    EXPECT_NE(dg().flags & qrapi::DGF_HAS_FIRST_GROUP_RESERVED, 0u);
    EXPECT_EQ(dg().alloc_epoch, 2);
    expect_epoch_everywhere(2);
    EXPECT_EQ(recorder.ops(0), (std::vector<std::string>{"create", "pause", "requeue", "reset", "resume"}));

    // VD 0 of 1 GiB (rounded up to whole stripe groups of the three data members) and VD 1.
    int32_t vd0 = -1, vd1 = -1;
    ASSERT_EQ(create_vd(GiB, "E2EVD0", &vd0), 0) << core->output();
    ASSERT_EQ(vd0, 0);
    EXPECT_EQ(dg().alloc_epoch, 3);
    expect_epoch_everywhere(3);
    ASSERT_EQ(create_vd(64ull << 20, "E2EVD1", &vd1), 0) << core->output();
    ASSERT_EQ(vd1, 1);
    EXPECT_EQ(dg().alloc_epoch, 4);
    expect_epoch_everywhere(4);
    driver->commit();
    ASSERT_TRUE(core_alive()) << core->output();

    const auto starts = recorder.vd_starts();
    ASSERT_EQ(starts.size(), 2u);
    const uint64_t vd0_blocks = 342ull * 3 * 256;  // 1026 MiB
    for (const auto& st : starts) {
        SCOPED_TRACE(st.vd);
        EXPECT_EQ(st.dg, 0);
        EXPECT_EQ(st.block_num, st.vd == vd0 ? vd0_blocks : 66ull << 8);
        EXPECT_EQ(pairs(st.ranges), pairs(dg().get_vd_ranges(st.vd)));
        std::array<uint8_t, 16> nguid{};
        dg().get_vd(st.vd)->get_nguid(nguid.data());
        EXPECT_EQ(st.nguid, nguid);
        EXPECT_NE(nguid, (std::array<uint8_t, 16>{}));
    }
    // The two VDs lie apart, past the reserved first stripe group.
    const auto r0 = pairs(dg().get_vd_ranges(vd0));
    const auto r1 = pairs(dg().get_vd_ranges(vd1));
    ASSERT_EQ(r0.size(), 1u);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_GE(r0[0].first, 256u);
    EXPECT_TRUE(r0[0].first + r0[0].second <= r1[0].first || r1[0].first + r1[0].second <= r0[0].first);

    // Data through both VDs, served by the core: the first and last MiB of each.
    struct Extent {
        int32_t vd;
        uint64_t off;
        uint64_t seed;
    };
    const uint64_t vd1_bytes = machine.block->vd_bytes(GPUNVMeDev::make_dev_id(0, vd1));
    ASSERT_EQ(machine.block->vd_bytes(GPUNVMeDev::make_dev_id(0, vd0)), vd0_blocks * 4096);
    ASSERT_EQ(vd1_bytes, 66ull << 20);
    const std::vector<Extent> extents = {
        {vd0, 0, 1}, {vd0, vd0_blocks * 4096 - MiB, 2}, {vd1, 0, 3}, {vd1, vd1_bytes - MiB, 4}};
    for (const auto& x : extents) {
        auto data = pattern(MiB, x.seed);
        ASSERT_EQ(io(x.vd, BlockOp::write, x.off, data), 0) << core->output();
    }
    for (const auto& x : extents) {
        std::vector<uint8_t> back(MiB);
        ASSERT_EQ(io(x.vd, BlockOp::read, x.off, back), 0) << core->output();
        EXPECT_TRUE(back == pattern(MiB, x.seed)) << "VD" << x.vd << " at " << x.off;
    }

    // VD 0 removed as its deletion request does: device stopped, table cleared, epoch 5.
    config->remove_vd_conf(0, vd0);
    ASSERT_EQ(dg().remove_vds({vd0}), 0);
    driver->commit();
    ASSERT_TRUE(core_alive()) << core->output();
    EXPECT_EQ(recorder.vd_stops(), std::vector<uint32_t>{GPUNVMeDev::make_dev_id(0, vd0)});
    EXPECT_EQ(dg().get_vd(vd0), nullptr);
    EXPECT_FALSE(dg().allocator->has_vd_ranges(vd0));
    EXPECT_EQ(dg().alloc_epoch, 5);
    expect_epoch_everywhere(5);
    std::vector<uint8_t> gone(MiB);
    EXPECT_NE(io(vd0, BlockOp::read, 0, gone), 0);
    std::vector<uint8_t> kept(MiB);
    ASSERT_EQ(io(vd1, BlockOp::read, 0, kept), 0) << core->output();
    EXPECT_TRUE(kept == pattern(MiB, 3));

    // Its id and namespace go to the next VD: the core takes namespace 1 again (it refuses a table
    // it still holds), epoch 6.
    int32_t vd2 = -1;
    ASSERT_EQ(create_vd(3 * MiB, "E2EVD2", &vd2), 0) << core->output();
    ASSERT_EQ(vd2, vd0);
    ASSERT_TRUE(core_alive()) << core->output();
    EXPECT_EQ(dg().alloc_epoch, 6);
    const auto r2 = pairs(dg().get_vd_ranges(vd2));
    auto small = pattern(MiB, 5);
    ASSERT_EQ(io(vd2, BlockOp::write, 2 * MiB, small), 0) << core->output();
    driver->commit();

    // The management daemon stops as its shutdown does: the final commit (groups paused and
    // revalidated, the dirty mark gone), the group out of the module, the core shut down, the
    // configuration written to its file and the drives, the objects dropped.
    driver->final_commit();
    EXPECT_TRUE(dg().paused);
    EXPECT_EQ(dg().flags & qrapi::DGF_DIRTY, 0u);
    ASSERT_EQ(dg().destroy_module_instance(true), 0);
    ASSERT_EQ(driver->ctlrs.at(0)->shutdown(), 0) << core->output();
    const int status = core->wait_exit(30);
    EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << core->output();
    std::vector<std::shared_ptr<QorinPhysicalDrive>> drive_list;
    for (const auto& [guid, pd] : pds) {
        config->update_pd_conf(pd->conf_view());
        drive_list.push_back(pd);
    }
    ASSERT_EQ(config->write(&drive_list, true), 0);
    drive_list.clear();
    driver->dgs.clear();
    driver->ctlrs.clear();
    driver.reset();
    pds.clear();
    recorder.clear();
    machine.restart_singletons();

    // It starts again with a new core: controller, drives and group from the configuration file
    // and the records on the members; the group finds VD 1 on the same ranges, with its data.
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    for (const auto& [id, rec] : config->stored().pd_map_v3()) {
        install_settling();
        auto pd = QorinPhysicalDrive::create(machine.server, rec, QorinPhysicalDrive::PDCreateMode::PDCM_LOAD);
        qorin_set_clock(nullptr);
        ASSERT_TRUE(pd);
        EXPECT_EQ(pd->state, qrapi::PDS_ONLINE) << pd->pdid_str;
        pds[pd->guid] = pd;
    }
    ASSERT_EQ(config->stored().dg_map().size(), 1u);
    const qrapi::DriveGroupConfig& stored = config->stored().dg_map().at(0);
    EXPECT_EQ(stored.virtual_drives_map().size(), 2u);
    auto [again, rc2] = QorinDriveGroup::create(stored, pds, driver->ctlrs, machine.server, false, false);
    ASSERT_EQ(rc2, 0);
    again->request_revalidate();
    driver->dgs[0] = std::move(again);
    driver->commit();
    ASSERT_TRUE(core_alive()) << core->output();
    EXPECT_EQ(dg().state, qrapi::DGS_OPTIMAL);
    EXPECT_EQ(dg().alloc_epoch, 6);
    ASSERT_EQ(dg().vds.size(), 2u);
    ASSERT_NE(dg().get_vd(vd1), nullptr);
    ASSERT_NE(dg().get_vd(vd2), nullptr);
    EXPECT_EQ(pairs(dg().get_vd_ranges(vd1)), r1);
    EXPECT_EQ(pairs(dg().get_vd_ranges(vd2)), r2);
    // The VDs start in parallel, in any order.
    std::map<int, std::vector<std::pair<uint64_t, uint64_t>>> restarted;
    for (const auto& st : recorder.vd_starts()) restarted[st.vd] = pairs(st.ranges);
    EXPECT_EQ(restarted, (std::map<int, std::vector<std::pair<uint64_t, uint64_t>>>{{vd2, r2}, {vd1, r1}}));
    for (const auto& x : extents) {
        if (x.vd != vd1) continue;
        std::vector<uint8_t> back(MiB);
        ASSERT_EQ(io(x.vd, BlockOp::read, x.off, back), 0) << core->output();
        EXPECT_TRUE(back == pattern(MiB, x.seed)) << "VD" << x.vd << " at " << x.off;
    }
    std::vector<uint8_t> back(MiB);
    ASSERT_EQ(io(vd2, BlockOp::read, 2 * MiB, back), 0) << core->output();
    EXPECT_TRUE(back == small);
}

}  // namespace
