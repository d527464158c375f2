// A VD's block device in the kernel module (stand-in with the recording block layer), and the
// state and display path that listings show.
#include "tests/server/vd/vd_test_fixture.h"

#include "common/domain/enum_conversions.h"
#include "common/kmod/qorin_kmod_ioctl.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

namespace {

using Level = spdlog::level::level_enum;

// Follows a VD from its object through the create request to the record the module keeps. The
// device name is built from the group and VD numbers, so group 1 and VD 2 give qv1n2.
TEST_F(VdMachineTest, StartCreatesTheDeviceWithTheVdsRecord) {
    auto vd = make_vd(1, 2);
    // The 512e flag is set only to show that it stays out of the request, while the separate
    // transforming member has to turn up as bit 4 in the module's flags.
    vd->flags = qrapi::VDF_NEED_TRANSFORM | qrapi::VDF_SPDK_512E;
    vd->transforming = true;
    vd->transformed_pos = 77;
    LogCapture log;
    // Ranges go in list order, not sorted.
    ASSERT_EQ(vd->start(group(qrapi::DGS_DEGRADED), ranges({{1024, 256}, {0, 256}})), 0);
    // One start does both steps, creating the device and adding its disk, so both members are set
    // together.
    EXPECT_TRUE(vd->started && vd->disk_added);
    EXPECT_EQ(vd->dev_path, "/dev/qv1n2");
    EXPECT_TRUE(std::filesystem::exists(machine.root + "/dev/qv1n2"));

    auto rec = recorded().vd(vd->dev_id);
    ASSERT_TRUE(rec);
    // The size is the sum of the ranges: 256 + 256 = 512 blocks, wherever they start.
    EXPECT_EQ(rec->block_num, 512u);
    EXPECT_EQ(rec->flags, 2u | 4u);  // needs transform, transforming; never the 512e flag
    EXPECT_EQ(rec->transformed_pos, 77u);
    ASSERT_EQ(rec->ranges.size(), 2u);
    EXPECT_EQ(rec->ranges[0].start, 1024u);
    EXPECT_EQ(rec->ranges[0].length, 256u);
    EXPECT_EQ(rec->ranges[1].start, 0u);
    uint8_t nguid[16], eui[8];
    vd->get_nguid(nguid);
    vd->get_eui64(eui);
    EXPECT_EQ(std::memcmp(rec->nguid.data(), nguid, 16), 0);
    EXPECT_EQ(std::memcmp(rec->eui64.data(), eui, 8), 0);
    EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{{Level::info, "DG1: Start VD2 start"},
                                                      {Level::info, "DG1: Start VD2 end"}}));

    // Started already: a warning, no request.
    log.clear();
    // The second call passes another group state and another range, yet it returns 0 and the
    // request count stays at 1, so a running device does not take on new ranges this way.
    EXPECT_EQ(vd->start(group(qrapi::DGS_OPTIMAL), ranges({{0, 512}})), 0);
    EXPECT_EQ(recorded().start_requests(), 1);
    EXPECT_TRUE(log.contains("DG1: VD2 already started"));
}

// A refusal because of the group is not reported as an error: start returns 0, and a caller learns
// the outcome only from the started member.
TEST_F(VdMachineTest, StartRefusedByTheGroupCreatesNothing) {
    struct Case {
        qrapi::DriveGroupState state;
        uint32_t flags;
        Level level;
        std::string text;
    };
    const Case cases[] = {
        {qrapi::DGS_OFFLINE, 0, Level::warn, "DG1: Cannot start VD0 in state offline"},
        {qrapi::DGS_FAILED, 0, Level::warn, "DG1: Cannot start VD0 in state failed"},
        {qrapi::DGS_OPTIMAL, qrapi::DGF_ZERO_INIT, Level::info, "DG1: Skip start VD0 in state optimal(ZERO)"},
    };
    // The third case has a group state that would allow a start, so the zero-init flag alone holds
    // it back, and it is logged as info and not as a warning.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto vd = make_vd(1, 0);
        LogCapture log;
        EXPECT_EQ(vd->start(group(c.state, c.flags), ranges({{0, 512}})), 0);
        EXPECT_FALSE(vd->started);
        EXPECT_TRUE(vd->dev_path.empty());
        EXPECT_EQ(log.lines().back(), (CapturedLine{c.level, c.text}));
    }
    EXPECT_EQ(recorded().start_requests(), 0);
}

// Covers the two ways a create can fail: the module refuses the request, or it creates the device
// but answers with a name that cannot be used.
TEST_F(VdMachineTest, StartFailuresLeaveTheVdStopped) {
    auto vd = make_vd(1, 3);
    // The module's code is passed on unchanged, and EEXIST is 17, hence the -17 in the log line.
    kmod().fail_next(QORIN_IOC_CREATE_VD, -EEXIST);
    LogCapture log;
    EXPECT_EQ(vd->start(group(qrapi::DGS_OPTIMAL), ranges({{0, 512}})), -EEXIST);
    EXPECT_FALSE(vd->started);
    EXPECT_EQ(log.lines().back(), (CapturedLine{Level::err, "DG1: Can not start VD3: -17"}));

    // A name without its NUL inside the field is not read past the field; the device goes again.
    kmod().edit_next_answer(QORIN_IOC_CREATE_VD, [](std::vector<uint8_t>& record) {
        std::memset(reinterpret_cast<qorin_vd_ns_dev*>(record.data())->dev_name, 'x', QORIN_KNAME_LEN);
    });
    log.clear();
    // By now the module has created the device, so start must take it back before returning -EIO.
    // The started count of 0 below checks that.
    EXPECT_EQ(vd->start(group(qrapi::DGS_OPTIMAL), ranges({{0, 512}})), -EIO);
    EXPECT_FALSE(vd->started);
    EXPECT_TRUE(vd->dev_path.empty());
    EXPECT_TRUE(log.contains("DG1: Can not start VD3: -5"));
    EXPECT_EQ(recorded().started_count(), 0u);
    start(*vd);  // nothing of the refused device is left in the module
}

TEST_F(VdMachineTest, StopCheckAndUpdate) {
    auto vd = make_vd(1, 4);
    LogCapture log;
    recorded().set_busy(vd->dev_id, true);
    EXPECT_EQ(vd->check(), 0);  // never started: no request reaches the busy device
    // Stopping a VD that never started is only a warning and returns 0.
    EXPECT_EQ(vd->stop(), 0);
    EXPECT_EQ(log.lines().back(), (CapturedLine{Level::warn, "DG1: VD4 has not started yet"}));

    start(*vd);
    EXPECT_EQ(vd->check(), -EBUSY);
    recorded().set_busy(vd->dev_id, false);
    EXPECT_EQ(vd->check(), 0);

    // update() sends the current members to the running device: 2 stands for the needed transform
    // and 8 for the failed ns table, along with the position 300.
    vd->flags = qrapi::VDF_NEED_TRANSFORM;
    vd->ns_table_failed = true;
    vd->transformed_pos = 300;
    ASSERT_EQ(vd->update(), 0);
    EXPECT_EQ(recorded().vd(vd->dev_id)->flags, 2u | 8u);
    EXPECT_EQ(recorded().vd(vd->dev_id)->transformed_pos, 300u);

    // Makes the next stop fail once. The object must keep started and its path, since the device
    // still exists and the second stop below has to find it.
    recorded().fail_stop(vd->dev_id, -EBUSY);
    log.clear();
    EXPECT_EQ(vd->stop(), -EBUSY);
    EXPECT_TRUE(vd->started);
    EXPECT_EQ(vd->dev_path, "/dev/qv1n4");
    EXPECT_EQ(log.lines().back(), (CapturedLine{Level::err, "DG1: Can not stop VD4: -16"}));

    EXPECT_EQ(vd->stop(), 0);
    EXPECT_FALSE(vd->started || vd->disk_added);
    EXPECT_TRUE(vd->dev_path.empty());
    EXPECT_FALSE(std::filesystem::exists(machine.root + "/dev/qv1n4"));
    EXPECT_FALSE(recorded().vd(vd->dev_id));
    EXPECT_EQ(vd->update(), -ENODEV);  // the module no longer knows the device
}

// The group is checked before the module is asked, so the failed and the zero-init groups both
// return 0 without adding a disk. Only the optimal group gets as far as the module's -ENODEV,
// which is the -19 in the log.
TEST_F(VdMachineTest, AddDisk) {
    auto vd = make_vd(1, 6);
    LogCapture log;
    EXPECT_EQ(vd->add_disk(group(qrapi::DGS_FAILED)), 0);
    EXPECT_EQ(vd->add_disk(group(qrapi::DGS_INIT, qrapi::DGF_ZERO_INIT)), 0);
    EXPECT_EQ(vd->add_disk(group(qrapi::DGS_OPTIMAL)), -ENODEV);  // no device to add the disk of
    EXPECT_FALSE(vd->disk_added);
    EXPECT_EQ(log.lines(), (std::vector<CapturedLine>{
                               {Level::debug, "DG1: Add disk VD6 start"},
                               {Level::warn, "DG1: Cannot add disk VD6 due to DG state failed"},
                               {Level::debug, "DG1: Add disk VD6 start"},
                               {Level::info, "DG1: Skip add disk VD6 due to DG ZERO_INIT. state init"},
                               {Level::debug, "DG1: Add disk VD6 start"},
                               {Level::err, "DG1: Can not add disk VD6: -19"}}));
    start(*vd);
    log.clear();
    EXPECT_EQ(vd->add_disk(group(qrapi::DGS_OPTIMAL)), 0);  // start added it
    EXPECT_TRUE(log.contains("DG1: VD6 already added disk"));
    // Clearing only the object's member makes add_disk ask again. The disk is already there, and
    // the call still returns 0 and sets the member back.
    vd->disk_added = false;
    EXPECT_EQ(vd->add_disk(group(qrapi::DGS_OPTIMAL)), 0);
    EXPECT_TRUE(vd->disk_added);
    EXPECT_TRUE(log.contains("DG1: Add disk VD6 end"));
}

// Without a cache a backend VD shows the state of its own group. With one, both groups count: a
// degraded cache group shows through an optimal backend group, and a backend group in rescue shows
// through an optimal cache group.
TEST_F(VdMachineTest, StateAndDisplayPathFollowTheCacheChain) {
    auto backend = make_vd(2, 0);
    auto cache = make_vd(1, 1);
    backend->dev_path = "/dev/qv2n0";
    cache->dev_path = "/dev/qv1n1";
    std::map<int, qrapi::DriveGroupState> groups;
    // The lookup is passed in, so the VD needs no access to the groups. It captures the map by
    // reference, so each reassignment below changes what the next get_state sees.
    auto state_of = [&](const GPUNVMeDev& v) { return groups.at(v.dg_id); };

    groups = {{1, qrapi::DGS_DEGRADED}, {2, qrapi::DGS_OPTIMAL}};
    EXPECT_EQ(backend->get_state(state_of), qrapi::DGS_OPTIMAL);  // no cache: its own group
    // The two directions of the link are set separately, and set_backend_vd also writes the
    // description that listings show.
    backend->cache_vd = cache.get();
    cache->set_backend_vd(backend.get());
    EXPECT_EQ(backend->get_state(state_of), qrapi::DGS_DEGRADED);
    groups = {{1, qrapi::DGS_OPTIMAL}, {2, qrapi::DGS_OPTIMAL}};
    EXPECT_EQ(backend->get_state(state_of), qrapi::DGS_OPTIMAL);
    groups = {{1, qrapi::DGS_OPTIMAL}, {2, qrapi::DGS_RESCUE}};
    EXPECT_EQ(backend->get_state(state_of), qrapi::DGS_RESCUE);

    // A cache VD is listed by the backend it serves, whichever display form is asked for and
    // although it has a device path of its own.
    EXPECT_EQ(cache->get_display_dev_path(false), "Cache of DG2 VD0");
    EXPECT_EQ(cache->get_display_dev_path(true), "Cache of DG2 VD0");
    EXPECT_EQ(backend->get_display_dev_path(false), "/dev/qv2n0");
    auto spdk = make_vd(1, 0);
    // This VD was never started and has no device path. VD 0 appears as n1 in the bdev name,
    // whereas the /dev names carry the VD number as it is.
    EXPECT_EQ(spdk->get_display_dev_path(true), "bdev:qdg1n1");
    // Dropping the link also clears the description, and the VD's own path is shown again.
    cache->set_backend_vd(nullptr);
    EXPECT_TRUE(cache->description.empty());
    EXPECT_EQ(cache->get_display_dev_path(false), "/dev/qv1n1");
}

// The new size reaches the store through set_block_num alone, with no start and no separate
// persist call.
TEST_F(VdMachineTest, SetBlockNumPersists) {
    auto vd = make_vd(1, 5);
    vd->set_block_num(2048);
    EXPECT_EQ(stored_vd(1, 5).block_num(), 2048u);
    // -1 is the stored value for a VD that has no cache in front of it.
    EXPECT_EQ(stored_vd(1, 5).cache_dg_vd_id(), -1);
}

}  // namespace
