/*
 * Tests the path from a resume message to the state a GPU launch reads. In the fixture tests,
 * two_groups builds the message, process_resume_info takes it in, prepare_ipc_info writes the
 * group maps, and prepare_dbls_and_qps fills the queue table, in that order. Map fields are mostly
 * read back at literal byte offsets, so a moved field fails even when the code still compiles. A
 * further test feeds edited copies of the same message to check_resume_info and LauncherResume and
 * expects refusals that leave the state alone. The two sizing tests need no core and call the
 * launch arithmetic directly.
 */
#include "core/gpu_launch.h"
#include "core/qorin_core.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Every handle is null and every address zero, so a test can use only what it attaches afterwards:
// SetUp lends kern_res, and the refusal test lends priv_ipc.
std::shared_ptr<GPUDevice> bare_device() {
    return std::make_shared<GPUDevice>(0, 0, 0, 0, 0, nullptr, 0, 0, false, 0, nullptr, 0, 0, 0, 0, 0, nullptr,
                                       nullptr, std::set<unsigned>{}, "GPU-test", false);
}

// Several values are derived from the instance so that an entry written to the wrong slot shows
// up. Instance 5 gets doorbell address 0x114000, rebuild position 1005 and journal offset 2005,
// and being odd it cannot do P2P.
qrcore::CorePDInfo pd_info(uint32_t inst, qrapi::PhysicalDriveState state, uint32_t queues, bool fake = true) {
    qrcore::CorePDInfo pd;
    pd.set_instance_id(inst);
    pd.set_state(state);
    pd.set_type(qrapi::PhysicalDriveType(1));
    pd.set_lba_shift(12);
    pd.set_qlen_shift(10);
    pd.set_active_nsid(1);
    pd.set_nr_io_queues(queues);
    pd.set_dbl_stride(4);
    pd.set_dbl_phys_addr(0x100000 + inst * 0x4000);
    pd.set_rebuild_pos(1000 + inst);
    pd.set_transform_journal_lba_off(2000 + inst);
    pd.set_fake_dbl(fake);
    pd.set_can_p2p(inst % 2 == 0);
    return pd;
}

// Two groups: a RAID 5 of three members in states ONLINE, REBUILD, OFFLINE, and a RAID 1 copying
// back from its second member to a destination after the two members.
qrcore::CoreResumeInfo two_groups() {
    qrcore::CoreResumeInfo info;
    qrcore::CoreDGInfo r5;
    // Has to equal the key this group gets in dg_update_map below; check_resume_info refuses a
    // group whose id and key differ.
    r5.set_dg_id(0);
    r5.set_raid_type(qrapi::DriveGroupMode(4));
    r5.set_state(qrapi::DriveGroupState(1));
    r5.set_backend_nr(3);
    r5.set_strip_shift(3);
    // Needs more than 32 bits, so a map field cut to 32 would read back as 0x23456789.
    r5.set_nr_blks(0x123456789ull);
    r5.set_sync_pos(77);
    r5.set_zero_init(true);
    r5.set_rebuild_journal_enabled(true);
    r5.set_copyback_src_dg_pdidx(DGMAP_NO_COPYBACK);
    r5.set_journal_lba_off(0xABCDEF);
    r5.set_dsm_max_nlb(0x1FFFFFFFFull);
    r5.set_transforming_vd_id(-1);
    r5.set_qp_reset(true);
    *r5.add_pds_info() = pd_info(2, qrapi::PhysicalDriveState(1), 16);
    *r5.add_pds_info() = pd_info(5, qrapi::PhysicalDriveState(5), 8);
    *r5.add_pds_info() = pd_info(9, qrapi::PhysicalDriveState(3), 4);
    // The group's own reset mark covers only its group queues; the drives' queues are initialised
    // by these separate marks. The second group sets neither kind, which gives the queue test its
    // contrast.
    for (auto& pd : *r5.mutable_pds_info()) pd.set_qp_reset(true);
    qrcore::CoreDGInfo r1;
    r1.set_dg_id(3);
    r1.set_raid_type(qrapi::DriveGroupMode(2));
    // Three drives are added below but only two count as members. The third, at index 2, is the
    // copyback destination, so code that stops at backend_nr would miss it.
    r1.set_backend_nr(2);
    r1.set_copyback_src_dg_pdidx(1);
    *r1.add_pds_info() = pd_info(11, qrapi::PhysicalDriveState(1), 32);
    *r1.add_pds_info() = pd_info(12, qrapi::PhysicalDriveState(1), 32);
    *r1.add_pds_info() = pd_info(13, qrapi::PhysicalDriveState(5), 32);
    (*info.mutable_dg_active_map())[0] = true;
    (*info.mutable_dg_active_map())[3] = true;
    (*info.mutable_dg_update_map())[0] = r5;
    (*info.mutable_dg_update_map())[3] = r1;
    return info;
}

// The fixture owns the IPC areas and the resource array; core and its device only borrow pointers
// to them. Tests call core directly, with no GPU behind it.
class QorinIpcTest : public testing::Test {
protected:
    void SetUp() override {
        core.gdev = bare_device();
        core.gdev->kern_res = kern_res.get();
        core.priv_ipc = ipc.get();
        core.shared_ipc = &shared;
        // The queue table is global and outlives a test. Filling it with ones makes ~0 mean "never
        // written", which the queue test relies on to prove that an entry was left alone.
        std::memset(host_nvme_qps, 0xFF, sizeof(host_nvme_qps));
    }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(ipc.get()); }
    // Copies the bytes out because a literal offset need not be aligned for T. The caller keeps
    // off + sizeof(T) within PrivateIPC; nothing here checks it.
    template <typename T>
    T at(size_t off) const {
        T v;
        std::memcpy(&v, bytes() + off, sizeof(T));
        return v;
    }

    // The array belongs to the fixture, so the device gives up its borrowed pointer before the
    // members are destroyed.
    void TearDown() override { core.gdev->kern_res = nullptr; }

    std::unique_ptr<Ptr[]> kern_res = std::make_unique<Ptr[]>(QORIN_KERN_RES_NR);
    QorinCore core{0};
    std::unique_ptr<PrivateIPC> ipc = std::make_unique<PrivateIPC>();
    SharedIPC shared{};
};

// Stale values are planted first, so the expectations separate what a launch overwrites, what it
// clears and what it must preserve.
TEST_F(QorinIpcTest, MapsAreWrittenByteExactFromTheResume) {
    ipc->dg_maps[0].flags = 0xC0;  // bits the host keeps
    ipc->dg_maps[5].backend_nr = 4;  // a group no longer named active
    // Instance 9 is the OFFLINE member, so its rebuild position has to survive the launch.
    ipc->pd_rebuild_pos[9] = 4242;
    ipc->ipc_version = 7;
    ipc->inject_error[0] = 0x10000;
    ipc->gpu_update = 1;
    qrcore::CoreResumeInfo info = two_groups();
    // Has to run before prepare_ipc_info, which writes the maps from the groups left pending here
    // and empties that list.
    core.process_resume_info(&info);
    core.prepare_ipc_info();

    EXPECT_EQ(at<uint32_t>(6468), 7u);
    EXPECT_EQ(at<int16_t>(6778), -1);
    EXPECT_EQ(at<uint64_t>(8320), 0u);
    EXPECT_EQ(at<uint16_t>(8316), 0u);
    // Maps lie 808 bytes apart from byte 0, with the member count at byte 2, so group 5's count is
    // at 4042. The 4 planted there must become 0 because the resume does not name the group
    // active.
    EXPECT_EQ(at<uint8_t>(5 * 808 + 2), 0u) << "inactive group";
    EXPECT_TRUE(core.pending_dg_info.empty());

    // Group 0.
    EXPECT_EQ(at<uint8_t>(0), 4u);
    EXPECT_EQ(at<uint8_t>(1), 1u);
    EXPECT_EQ(at<uint8_t>(2), 3u);
    // The flag byte is merged, not replaced: the planted 0xC0 remains beside the two flags taken
    // from the resume.
    EXPECT_EQ(at<uint8_t>(4), 0xC0 | DGMAP_ZERO_INIT | DGMAP_REBUILD_JOURNAL);
    EXPECT_EQ(at<uint8_t>(6), 3u);
    EXPECT_EQ(at<uint8_t>(7), 254u);
    EXPECT_EQ(at<uint64_t>(8), 0x123456789ull);
    EXPECT_EQ(at<uint64_t>(16), 77u);
    EXPECT_EQ(at<uint64_t>(792), 0xABCDEFu);
    EXPECT_EQ(at<uint32_t>(800), 0xFFFFFFFFu) << "low 32 bits of dsm_max_nlb";
    EXPECT_EQ(at<uint16_t>(806), 0xFFFF) << "transforming_vd_id -1";
    // Drive entries start 24 bytes into a map and take 24 bytes each, so the second one starts at
    // byte 48.
    const size_t pd1 = 24 + 24;  // second PD of group 0
    EXPECT_EQ(at<uint8_t>(pd1), 5u);
    EXPECT_EQ(at<uint8_t>(pd1 + 1), 5u);
    EXPECT_EQ(at<uint8_t>(pd1 + 3), 0xCA) << "lba shift 12 high, queue shift 10 low";
    EXPECT_EQ(at<uint32_t>(pd1 + 4), 1u);
    EXPECT_EQ(at<uint16_t>(pd1 + 8), 8u);
    EXPECT_EQ(at<uint8_t>(pd1 + 10), 4u);
    EXPECT_EQ(at<uint8_t>(pd1 + 11), PDMAP_FAKE_DBL);
    EXPECT_EQ(at<uint64_t>(pd1 + 16), 0x100000u + 5 * 0x4000);
    EXPECT_EQ(at<uint8_t>(24 + 11), PDMAP_FAKE_DBL | PDMAP_CAN_P2P);

    // Per-instance values: REBUILD sets both, ONLINE only the journal offset, OFFLINE neither.
    EXPECT_EQ(ipc->pd_rebuild_pos[5], 1005u);
    EXPECT_EQ(ipc->pd_tj_lba_off[5], 2005u);
    EXPECT_EQ(ipc->pd_rebuild_pos[2], 0u);
    EXPECT_EQ(ipc->pd_tj_lba_off[2], 2002u);
    EXPECT_EQ(ipc->pd_rebuild_pos[9], 4242u);
    EXPECT_EQ(ipc->pd_tj_lba_off[9], 0u);

    // Group 3 keeps its copyback destination after the members.
    EXPECT_EQ(at<uint8_t>(3 * 808 + 7), 1u);
    // Byte 2496 is drive slot 2 of group 3, one past its two members.
    EXPECT_EQ(at<uint8_t>(3 * 808 + 24 + 2 * 24), 13u);

    // A second launch without a resume keeps the maps.
    ipc->dg_maps[3].sync_pos = 99;
    // Nothing is pending now. Had the map been rebuilt from the earlier resume, sync_pos would be
    // back at 0, since that group never set it.
    core.prepare_ipc_info();
    EXPECT_EQ(ipc->dg_maps[3].sync_pos, 99u);
    EXPECT_EQ(ipc->dg_maps[0].backend_nr, 3u);
}

TEST_F(QorinIpcTest, QueuesAndDoorbellsFollowTheResetMarks) {
    // Queue ids start at 1. The two results fit a table with 64 entries per drive for 32 drives,
    // then 128 per group: 31 * 64 + 0 = 1984 and 2048 + 7 * 128 + 127 = 3071.
    EXPECT_EQ(qorin_pd_qp_index(31, 1), 1984);
    EXPECT_EQ(qorin_dg_qp_index(7, 128), 3071);
    qrcore::CoreResumeInfo info = two_groups();
    core.process_resume_info(&info);
    core.prepare_ipc_info();
    int pd_queue_nr = 0;
    std::set<std::pair<uint64_t, uint64_t>> mapped;
    // False means success. The call also uses up the reset marks, which is why both sets are
    // expected empty below.
    ASSERT_FALSE(core.prepare_dbls_and_qps(pd_queue_nr, mapped));
    EXPECT_EQ(pd_queue_nr, 8) << "smallest among 16, 8 and the RAID 1's 32; OFFLINE's 4 ignored";
    EXPECT_TRUE(mapped.empty()) << "fake doorbells map nothing";
    EXPECT_TRUE(core.dg_qp_reset.empty());
    EXPECT_TRUE(core.pd_qp_reset.empty());

    const NVMeQP& dg = host_nvme_qps[qorin_dg_qp_index(0, 128)];
    EXPECT_EQ(dg.qid, 128);
    EXPECT_EQ(dg.q_shift, 9);
    EXPECT_EQ(dg.phase, 1);
    // NVMe doorbells alternate between submission and completion, one stride apart. For queue 128
    // with stride 4 they are at bytes 1024 and 1028.
    EXPECT_EQ(dg.sq_db_d, 2u * 128 * 4);
    EXPECT_EQ(dg.cq_db_d, (2u * 128 + 1) * 4);
    EXPECT_EQ(host_nvme_qps[qorin_dg_qp_index(3, 1)].sq_db_h, ~0ull) << "group 3 asked for no queue reset";
    const NVMeQP& pd = host_nvme_qps[qorin_pd_qp_index(5, 8)];
    EXPECT_EQ(pd.qid, 8);
    EXPECT_EQ(pd.q_shift, 10);
    // Queue 8 is the last one in use, so entry 9 still holds the fill from SetUp.
    EXPECT_EQ(host_nvme_qps[qorin_pd_qp_index(5, 9)].sq_db_h, ~0ull);
    EXPECT_EQ(host_nvme_qps[qorin_pd_qp_index(9, 1)].sq_db_h, ~0ull) << "OFFLINE members get no queue work";
    // Group 3 (no PD marks): doorbells refreshed only, including the copyback destination.
    const NVMeQP& dest = host_nvme_qps[qorin_pd_qp_index(13, 2)];
    // The doorbell offset is rewritten while the queue address keeps its fill, which shows that
    // the refresh and the initialisation are separate steps.
    EXPECT_EQ(dest.sq_db_d, 2u * 2 * 4);
    EXPECT_EQ(dest.sq_addr_p, ~0ull) << "not re-initialised";

    // The next launch without a resume initialises nothing: the engine's positions survive.
    host_nvme_qps[qorin_dg_qp_index(0, 1)].sq_index[0] = 7;
    host_nvme_qps[qorin_pd_qp_index(2, 1)].cq_index[1] = 5;
    pd_queue_nr = 0;
    ASSERT_FALSE(core.prepare_dbls_and_qps(pd_queue_nr, mapped));
    EXPECT_EQ(host_nvme_qps[qorin_dg_qp_index(0, 1)].sq_index[0], 7u);
    EXPECT_EQ(host_nvme_qps[qorin_pd_qp_index(2, 1)].cq_index[1], 5u);
}

TEST_F(QorinIpcTest, ResumesTheMapsCannotHoldAreRefusedUnchanged) {
    core.launcher = nullptr;
    core.gdev->priv_ipc = ipc.get();
    // Each case edits a fresh copy of an accepted resume in one respect, so a refusal can only
    // come from that edit.
    auto with = [](auto edit) {
        qrcore::CoreResumeInfo info = two_groups();
        edit(info);
        return info;
    };
    // Order matters: bad[3] and bad[5] are picked out by index further down. The first cases step
    // just past the limits: a 33rd drive, instance 32, 65 queues. With 32 members, group 3 has no
    // slot left for its copyback destination.
    const qrcore::CoreResumeInfo bad[] = {
        with([](auto& i) {
            auto& dg = (*i.mutable_dg_update_map())[0];
            while (dg.pds_info_size() <= 32) *dg.add_pds_info() = pd_info(1, qrapi::PhysicalDriveState(1), 4);
        }),
        with([](auto& i) { (*i.mutable_dg_update_map())[0].mutable_pds_info(0)->set_instance_id(32); }),
        with([](auto& i) { (*i.mutable_dg_update_map())[0].mutable_pds_info(0)->set_nr_io_queues(65); }),
        with([](auto& i) { (*i.mutable_dg_update_map())[0].set_dg_id(1); }),
        with([](auto& i) { (*i.mutable_dg_update_map())[3].set_backend_nr(32); }),
        // Layouts the engine cannot serve.
        with([](auto& i) { (*i.mutable_dg_update_map())[0].set_strip_shift(5); }),
        with([](auto& i) { (*i.mutable_dg_update_map())[0].set_raid_type(qrapi::DriveGroupMode(0)); }),
        with([](auto& i) { (*i.mutable_dg_update_map())[0].set_raid_type(qrapi::DriveGroupMode(6)); }),
        with([](auto& i) { (*i.mutable_dg_update_map())[3].set_state(qrapi::DriveGroupState(10)); }),
        // A member the run drives still needs an instance.
        with([](auto& i) { (*i.mutable_dg_update_map())[0].mutable_pds_info(1)->set_instance_id(~0u); }),
    };
    for (const auto& info : bad) EXPECT_FALSE(QorinCore::check_resume_info(info).empty());
    EXPECT_EQ(QorinCore::check_resume_info(two_groups()), "");

    // Doorbell strides: 32-bit registers a power of two apart, and every doorbell of the queues used
    // inside the one 4 KiB page mapped for the drive.
    struct Stride {
        uint32_t stride, queues;
        const char* why;  // empty: accepted
    };
    // The last completion doorbell of q queues starts at (2q + 1) * stride and is 4 bytes long.
    // With stride 32, 63 queues end at 4068 and fit in 4096, while 64 queues would start theirs at
    // 4128.
    const Stride strides[] = {
        {4, 64, ""},
        {32, 63, ""},   // the last completion doorbell ends at byte 4,068
        {128, 15, ""},
        {255, 64, "DG0: PD inst 2 has doorbell stride 255, not a power of two from 4 to 128"},
        {0, 4, "DG0: PD inst 2 has doorbell stride 0, not a power of two from 4 to 128"},
        {2, 4, "DG0: PD inst 2 has doorbell stride 2, not a power of two from 4 to 128"},
        {12, 4, "DG0: PD inst 2 has doorbell stride 12, not a power of two from 4 to 128"},
        {256, 1, "DG0: PD inst 2 has doorbell stride 256, not a power of two from 4 to 128"},
        {32, 64, "DG0: PD inst 2: doorbells of 64 I/O queues with stride 32 exceed the doorbell page"},
        {128, 16, "DG0: PD inst 2: doorbells of 16 I/O queues with stride 128 exceed the doorbell page"},
    };
    for (const Stride& c : strides) {
        qrcore::CoreResumeInfo info = with([&](auto& i) {
            // Member 0 is the ONLINE drive with instance 2, hence the "PD inst 2" in the expected
            // messages.
            auto* pd = (*i.mutable_dg_update_map())[0].mutable_pds_info(0);
            pd->set_dbl_stride(c.stride);
            pd->set_nr_io_queues(c.queues);
        });
        EXPECT_EQ(QorinCore::check_resume_info(info), c.why) << c.stride << " x " << c.queues;
    }
    // A member the run does not drive (here the OFFLINE one) has no doorbells to check.
    qrcore::CoreResumeInfo offline = with([](auto& i) {
        auto* pd = (*i.mutable_dg_update_map())[0].mutable_pds_info(2);
        pd->set_dbl_stride(0);
        pd->set_nr_io_queues(64);
    });
    EXPECT_EQ(QorinCore::check_resume_info(offline), "");
    // A missing or failed member (no instance, no doorbells, no queues) is accepted whatever its record
    // holds, as is the largest strip the engine serves.
    for (auto state : {qrapi::PDS_MISSING, qrapi::PDS_FAILED, qrapi::PDS_OFFLINE}) {
        qrcore::CoreResumeInfo missing = with([&](auto& i) {
            auto& dg = (*i.mutable_dg_update_map())[0];
            // The highest shift accepted; bad[5] shows 5 being refused.
            dg.set_strip_shift(4);
            // This member is in REBUILD in two_groups, where the same missing instance is refused.
            // Only the changed state makes the record acceptable.
            auto* pd = dg.mutable_pds_info(1);
            pd->set_state(state);
            pd->set_instance_id(~0u);
            pd->set_dbl_stride(0);
            pd->set_nr_io_queues(0);
        });
        EXPECT_EQ(QorinCore::check_resume_info(missing), "") << state;
    }
    EXPECT_EQ(QorinCore::check_resume_info(bad[5]), "DG0: strip shift 5 above 4");

    // The checks above are static and need no launcher. The calls below do, and it is created
    // after the device has its priv_ipc.
    core.launcher = std::make_unique<QorinCore::KernLauncher>(&core);
    qrcore::CoreVoid v;
    grpc::Status st = core.LauncherResume(nullptr, &bad[3], &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st.error_message(), "DG0: dg_id 1 differs from its key");
    qrcore::CoreResumeRefusal named;
    ASSERT_TRUE(named.ParseFromString(st.error_details()));
    // An unset integer in a protobuf message also reads as 0, so the id alone could not tell
    // "group 0" from "no group". The id reported is the map key 0, not the mismatched dg_id 1.
    ASSERT_TRUE(named.names_group()) << "group 0 too";
    EXPECT_EQ(named.refused_dg_id(), 0u);
    qrcore::CoreResumeInfo wide =
        with([](auto& i) { (*i.mutable_dg_update_map())[3].mutable_pds_info(1)->set_dbl_stride(255); });
    st = core.LauncherResume(nullptr, &wide, &v);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    // The refused group travels in the status's details, whatever the message says.
    qrcore::CoreResumeRefusal refusal;
    ASSERT_TRUE(refusal.ParseFromString(st.error_details()));
    EXPECT_EQ(refusal.refused_dg_id(), 3u);
    // Neither refused resume may leave a trace: no version change, no active group and nothing
    // pending for a later launch.
    EXPECT_EQ(ipc->ipc_version, 0u);
    EXPECT_FALSE(core.dg_active[0]);
    EXPECT_TRUE(core.pending_dg_info.empty());
    ASSERT_TRUE(core.LauncherShutdown(nullptr, &v, &v).ok());
}

TEST(LaunchSizing, ParityBufferShiftAndBlockCounts) {
    // The cases fit a size of (backends << min(strip_shift + 1, 5)) + 32 * parity, and the
    // smallest shift that brings it to 128 or less. For 64 backends and two parities, 2112 >> 4 is
    // 132, still too large, so the shift is 5. Sizes above 4096 give -1.
    struct Case {
        unsigned backends, strip_shift, parity;
        int shift;
    } cases[] = {
        {32, 6, 2, 4},   // (32 << 5) + 64 = 1088 -> 68
        {32, 4, 1, 4},   // 1056 -> 66
        {3, 5, 1, 0},    // 3 << 5 + 32 = 128
        {4, 0, 1, 0},    // 8 + 32
        {8, 7, 0, 0},    // no parity group
        {64, 4, 2, 5},   // 2112 -> 66
        {127, 4, 2, -1},  // 4128 > 4096
    };
    for (const Case& c : cases)
        EXPECT_EQ(compute_bufsz_qd_shift(c.backends, c.strip_shift, c.parity), c.shift)
            << c.backends << "/" << c.strip_shift << "/" << c.parity;
    // The results fit the argument less 4, capped at 18: 10 gives 6, 22 just reaches the cap, and
    // 4 leaves no blocks.
    EXPECT_EQ(gpu_main_block_nr(22), 18);
    EXPECT_EQ(gpu_main_block_nr(84), 18);
    EXPECT_EQ(gpu_main_block_nr(10), 6);
    EXPECT_LE(gpu_main_block_nr(4), 0);
}

TEST(LaunchSizing, ActiveGroupScanContinuesPositionsAcrossGroups) {
    auto ipc = std::make_unique<PrivateIPC>();
    DriveGroupMap& a = ipc->dg_maps[1];
    a.raid_type = 5;
    a.backend_nr = 2;
    a.strip_shift = 3;
    a.pds[0].instance_id = 4;
    a.pds[0].state = 1;
    a.pds[0].flags = PDMAP_CAN_P2P;
    a.pds[1].instance_id = 6;
    a.pds[1].state = 3;
    // Slots 2 and 3 stay empty and take up no positions: the group in slot 1 has positions 0 and
    // 1, and this one continues at 2.
    DriveGroupMap& b = ipc->dg_maps[4];
    b.raid_type = 1;
    b.backend_nr = 3;
    b.strip_shift = 9;
    b.pds[0].instance_id = 7;
    b.pds[0].state = 5;
    b.pds[0].flags = PDMAP_CAN_P2P;
    b.pds[1].instance_id = 8;
    b.pds[1].state = 1;
    b.pds[2].instance_id = 9;
    b.pds[2].state = 1;
    b.pds[2].flags = PDMAP_CAN_P2P;
    LaunchDGScan s = scan_active_dgs(*ipc);
    EXPECT_TRUE(s.any_active);
    EXPECT_EQ(s.max_backend_nr, 3);
    EXPECT_EQ(s.max_parity_nr, 2);
    EXPECT_EQ(s.max_strip_shift, 3) << "RAID 1 strips do not count";
    // Positions 0, 2 and 4 belong to instances 4, 7 and 9, which carry the P2P flag. Position 5
    // lies past the last drive and stays 0.
    EXPECT_EQ((std::vector<uint8_t>(s.pd_p2p, s.pd_p2p + 6)), (std::vector<uint8_t>{1, 0, 1, 0, 1, 0}));
    // Instance 6 is left out because of its state 3, yet it still holds position 1 above.
    EXPECT_EQ(s.dma_instances, (std::vector<int>{4, 7, 8, 9}));
    EXPECT_FALSE(scan_active_dgs(PrivateIPC{}).any_active);
}

}  // namespace
