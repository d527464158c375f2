// GPU status, clocks, alerts, the event channel and kernel-error classification on the simulated GPU.
#include "tests/core/engine_status_vars.h"
#include "core/qorin_core.h"
#include "tests/core/sim_gpu_device.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace {

using GpuStatusTest = SimGpuDeviceTest;

// Reasons are compared as an ordered list, so the decoding order is checked too. 0x44 sets bits 2
// and 6 and gives two reasons, 0x1 sets just bit 0 and gives none, and 0x1FE sets bits 1 to 8 and
// gives eight.
TEST_F(GpuStatusTest, ControllerStatusReportsNvmlValuesAndDecodesTheThrottleMask) {
    struct Case {
        uint64_t mask;
        bool mig;
        std::vector<int> reasons;
    };
    for (const Case& c : {Case{0x44, false, {qrapi::GDEV_THROTTLE_SW_POWER_CAP, qrapi::GDEV_THROTTLE_HW_THERMAL_SLOWDOWN}},
                          Case{0x1, true, {}},
                          Case{0x1FE, false, {1, 7, 5, 9, 8, 6, 4, 2}}}) {
        SimGpu gpu = sim_gpu_default(0);
        gpu.throttle_reasons = c.mask;
        make_device(gpu, c.mig);
        qrapi::GdevStatus st;
        ASSERT_EQ(dev->get_controller_status(&st), 0);
        EXPECT_EQ(std::vector<int>(st.throttle_reasons().begin(), st.throttle_reasons().end()), c.reasons) << c.mask;
        EXPECT_EQ(st.temperature(), gpu.temperature_c);
        EXPECT_TRUE(st.temp_support());
        EXPECT_TRUE(st.fan_support());
        EXPECT_EQ(st.fan_speed(), c.mig ? 0u : gpu.fan_speed_pct) << "a MIG instance has no fan of its own";
        EXPECT_EQ(st.temp_threshold().temp_threshold_shutdown(), 98u);
        EXPECT_EQ(st.temp_threshold().temp_threshold_gpu_max(), 90u);
        EXPECT_EQ(st.temp_threshold().temp_threshold_acoustic_max(), ~0u) << "not supported";
        EXPECT_EQ(st.gpu_clock_mhz(), gpu.max_graphics_clock_mhz);
    }
}

TEST_F(GpuStatusTest, LostGpuRaisesTheErrorLevel) {
    SimGpu gpu = sim_gpu_default(0);
    gpu.gpu_lost = true;
    make_device(gpu);
    qrapi::GdevStatus st;
    EXPECT_EQ(dev->get_controller_status(&st), -1);
    EXPECT_EQ(dev->gpu_error_level, 1);
    // Cleared by hand because the status call has already raised it; otherwise the last check
    // would pass even if get_clock_mhz raised nothing.
    dev->gpu_error_level = 0;
    EXPECT_EQ(dev->get_clock_mhz(), 0u);
    EXPECT_EQ(dev->gpu_error_level, 1);
}

// Starting from 2100 MHz, successive calls give 1980, 1755 and 1410. The fourth stays at 1410, so
// at the bottom the adjustment still succeeds and neither wraps nor fails.
TEST_F(GpuStatusTest, ClockAdjustStepsTheLockedClockDownTheSupportedList) {
    QorinCore core(0);
    core.gdev = dev;
    core.priv_ipc = ipc.get();
    dev->set_clock_mhz(2100);
    qrcore::CoreVoid v;
    for (uint32_t expected : {1980u, 1755u, 1410u, 1410u}) {
        qrcore::GdevClockAdjustRes res;
        ASSERT_TRUE(core.GdevClockAdjust(nullptr, &v, &res).ok());
        EXPECT_EQ(res.locked_clock(), expected);
        EXPECT_EQ(dev->get_clock_mhz(), expected);
    }
    // The core borrows the fixture's device; dropping its reference here lets the core be
    // destroyed without one while the fixture keeps its own.
    core.gdev.reset();
}

TEST_F(GpuStatusTest, AlertAndTimeoutReachTheDeviceVariables) {
    // 1ull << 40 does not fit in 32 bits, so a start address cut short on its way to the device
    // variable would show up.
    ASSERT_EQ(dev->set_lba_alert(17, 1ull << 40, 256), 0);
    EXPECT_EQ(lba_alert_pd_qp_id, 17u);
    EXPECT_EQ(lba_alert_slba, 1ull << 40);
    EXPECT_EQ(lba_alert_nlb, 256u);
    EXPECT_EQ(ipc->lba_alert_stage, static_cast<uint32_t>(qrapi::LBA_ALERT_START));
    ASSERT_EQ(dev->update_pd_timeout(45), 0);
    EXPECT_EQ(PD_Die_Timeout_sec, 45u);
}

// Plays the GPU's side of the event channel: announce fills the descriptor and the ring in device
// memory, and the tests then call poll_gpu_update as the host.
class GpuEventTest : public SimGpuDeviceTest {
protected:
    // The count is passed apart from the types, so a test can describe an event that was not
    // written to the ring, as the out-of-range case does.
    void announce(uint32_t first, uint32_t count, const std::vector<uint8_t>& types, uint64_t rebuild_pos = ~0ull) {
        LBAEventDesc desc{};
        desc.first = first;
        desc.count = count;
        desc.rebuild_pos = rebuild_pos;
        // Part of each announcement, so a test that checks drop counts must add these 2 to what
        // the host itself drops.
        desc.dropped[qrapi::GEVT_URE_FAIL] = 2;
        // The simulated GPU's device addresses can be used as host pointers, which is why a cast
        // and a plain memcpy are enough here.
        std::memcpy(reinterpret_cast<void*>(dev->lba_event_desc), &desc, sizeof(desc));
        auto* ring = reinterpret_cast<LBAEvent*>(dev->lba_event_queue);
        for (size_t i = 0; i < types.size(); ++i) {
            // Wraps at the ring's end: with first = 16380 and 16384 slots, i = 3 lands in slot
            // 16383 and i = 4 in slot 0.
            LBAEvent& e = ring[(first + i) % LBA_EVENT_RING];
            e = LBAEvent{types[i], 1, 2, 3, 4, 5, 1000 + i};
        }
        // Hands the descriptor and ring over to poll_gpu_update, so it is raised after both are
        // filled. The tests expect the poll to set it back to 0.
        ipc->gpu_update = 1;
    }
};

// The store holds 16384 events and starts with 16380, so types 1, 2, 3 and 4 still fit and 4 is
// the last one kept. The other six are counted by type: three of 9, two of 10, one of 6. With the
// 2 drops from the descriptor the total is 8.
TEST_F(GpuEventTest, FullBufferCountsTheEventsThatDoNotFitByType) {
    for (int i = 0; i < 16380; ++i) dev->event_list.push_back(LBAEvent{qrapi::GEVT_CC_REPAIRED, 0, 0, 0, 0, 0, 0});
    // Ten events from the ring's last four slots on, wrapping to its start.
    announce(16380, 10, {1, 2, 3, 4, 9, 9, 9, 10, 10, 6});
    ASSERT_EQ(dev->poll_gpu_update(), 0);
    EXPECT_EQ(ipc->gpu_update, 0);
    EXPECT_EQ(dev->event_list.size(), 16384u);
    EXPECT_EQ(dev->event_list.back().type, 4);
    auto list = dev->fetch_gpu_event_list();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->dropped[qrapi::GEVT_PD_CMD_ERROR], 3u);
    EXPECT_EQ(list->dropped[qrapi::GEVT_PD_CMD_UNEXPECTED], 2u);
    EXPECT_EQ(list->dropped[qrapi::GEVT_STRIPE_FAIL], 1u);
    EXPECT_EQ(list->dropped[qrapi::GEVT_URE_FAIL], 2u) << "the GPU's own drop count";
    EXPECT_EQ(list->dropped_total, 8u);
    EXPECT_FALSE(dev->fetch_gpu_event_list()) << "the fetch emptied the store";
}

TEST_F(GpuEventTest, UnknownTypesAndDescriptorsOutsideTheRingAreSkipped) {
    {
        LogCapture log;
        // Types 0 and 42 are the unknown ones and 5 is kept, so a bad type costs its own event and
        // not the rest of the batch.
        announce(0, 3, {0, 5, 42});
        ASSERT_EQ(dev->poll_gpu_update(), 0);
        ASSERT_EQ(dev->event_list.size(), 1u);
        EXPECT_EQ(dev->event_list.front().type, 5);
        EXPECT_TRUE(log.contains("Controller0: 2 GPU events of unknown type skipped"));
    }
    LogCapture log;
    // Slots run from 0 to 16383, so 16384 is one past the end. The single event still listed
    // afterwards is the type 5 from the block above.
    announce(16384, 1, {});
    ASSERT_EQ(dev->poll_gpu_update(), 0);
    EXPECT_TRUE(log.contains("Controller0: Invalid lba event descriptor (first 16384, count 1)"));
    EXPECT_EQ(dev->event_list.size(), 1u);
    EXPECT_EQ(ipc->gpu_update, 0) << "the handshake goes on";
}

TEST_F(GpuEventTest, RebuildPositionReachesTheMembersAndIsReportedOnce) {
    ipc->rebuild_info.dg_id = 1;
    ipc->rebuild_info.rebuild_type = 0x3;  // member rebuild that also moves the group's sync position
    ipc->rebuild_info.pd_nr = 2;
    ipc->rebuild_info.pd_idx[0] = 3;
    ipc->rebuild_info.pd_idx[1] = 200;  // outside the group: skipped
    // Positions are stored per drive instance, not per group index: member 3 of group 1 is
    // instance 7, so its progress is expected in pd_rebuild_pos[7].
    ipc->dg_maps[1].pds[3].instance_id = 7;
    dev->kernel_launched();
    LogCapture log;
    announce(0, 0, {}, 500);
    ASSERT_EQ(dev->poll_gpu_update(), 0);
    EXPECT_TRUE(log.contains("Controller0: Invalid rebuild PD index 200"));
    EXPECT_EQ(ipc->pd_rebuild_pos[7], 500u);
    EXPECT_EQ(ipc->dg_maps[1].sync_pos, 500u);
    uint64_t pos = 0;
    auto info = dev->fetch_rebuild_status(pos);
    ASSERT_TRUE(info);
    EXPECT_EQ(pos, 500u);
    EXPECT_EQ(info->dg_id, 1);
    // The position 500 was handed out by the fetch before, so there is nothing to report until a
    // poll brings a new one, as 600 does below.
    EXPECT_FALSE(dev->fetch_rebuild_status(pos));

    announce(0, 0, {}, 600);
    ASSERT_EQ(dev->poll_gpu_update(), 0);
    EXPECT_EQ(ipc->pd_rebuild_pos[7], 600u);
    EXPECT_TRUE(dev->fetch_rebuild_status(pos));
    EXPECT_EQ(pos, 600u);
}

TEST_F(GpuStatusTest, KernelErrorsRaiseTheLevelOnceAndNeverLowerIt) {
    struct Step {
        unsigned rc;
        uint32_t break_req;
        bool failed;
        int level;
        const char* log;  // null: no line
    };
    // The rows depend on their order, because the level carries over from one to the next. A
    // repeated 719 or 214 still returns true but logs nothing, since the level does not rise
    // again.
    const std::vector<Step> steps = {
        {0, 0, false, 0, nullptr},
        {719, 0, true, 1, "GPUDevice: unspecified launch failure, rc = 719, Non-Fatal error occurred"},
        {719, 0, true, 1, nullptr},
        {214, 0, true, 2, "GPUDevice: uncorrectable ECC error encountered, rc = 214, Fatal error occurred"},
        {214, 0, true, 2, nullptr},
    };
    for (const Step& s : steps) {
        ipc->break_req = s.break_req;
        // A new capture per step keeps an earlier step's line from satisfying, or spoiling, the
        // log check of this one.
        LogCapture log;
        EXPECT_EQ(dev->check_kernel_error(s.rc), s.failed) << s.rc;
        EXPECT_EQ(dev->gpu_error_level, s.level) << s.rc;
        if (s.log != nullptr)
            EXPECT_TRUE(log.contains(s.log)) << s.log;
        else
            EXPECT_TRUE(log.lines().empty()) << s.rc;
    }
    // Any error is fatal while a break was asked for; a freeze keeps a fatal level.
    dev->gpu_error_level = 0;
    ipc->break_req = 1;
    EXPECT_TRUE(dev->check_kernel_error(719));
    EXPECT_EQ(dev->gpu_error_level, 2);
    ipc->assert_done = 1;
    dev->mark_freezed();
    EXPECT_TRUE(dev->freezed);
    EXPECT_EQ(dev->gpu_error_level, 2);
    // From level 0 a freeze raises the level to 1; together with the check above this shows that
    // it lifts the level but does not overwrite a 2.
    dev->gpu_error_level = 0;
    dev->mark_freezed();
    EXPECT_EQ(dev->gpu_error_level, 1);
}

}  // namespace
