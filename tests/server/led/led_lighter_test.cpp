// The lighter plays stepped patterns on the indicator fields; each 125 ms sleep is held by the fake
// clock until the test releases it, so every step is looked at in turn.
#include "server/led/qorin_led_manager.h"

#include "tests/server/led/led_slot_fixture.h"
#include "tests/support/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace led_test {
namespace {

class LighterTest : public LedSlotTest {
protected:
    void SetUp() override {
        using T = qrapi::LedType;
        using S = qrapi::LedState;
        mgr->conf.special_pattern[qrapi::LP_LOCATE] = {
            {T::LT_PWR, S::LS_ON},  {T::LT_ATTN, S::LS_ON},  {T::LT_PWR, S::LS_BLINK}, {T::LT_ATTN, S::LS_BLINK},
            {T::LT_PWR, S::LS_OFF}, {T::LT_ATTN, S::LS_OFF}, {T::LT_PWR, S::LS_ON},    {T::LT_ATTN, S::LS_ON}};
        // No reset: the bytes show only what the lighter writes.
        mgr->conf.reset_pattern = qrapi::LP_NONE;
    }
    // The manager's lighter sleeps on the clock, which goes first (a member of this class).
    void TearDown() override {
        clock.release_all();
        mgr.reset();
    }
    // The fields step k of the pattern above writes.
    static Fields step(unsigned k) {
        const Fields steps[] = {{1, 0xC0}, {3, 0x40}, {2, 0xC0}, {3, 0x80}, {3, 0xC0}, {3, 0xC0}, {1, 0xC0}, {3, 0x40}};
        return steps[k % 8];
    }
    // Lets the lighter play its next step and waits until it sleeps again.
    void next_step() {
        const size_t begun = clock.sleeps().size();
        clock.release_sleeps(1);
        clock.wait_sleeps(begun + 1);
    }

    FakeClock clock;
};

TEST_F(LighterTest, PlaysEightStepsAndSlotsJoinAtTheCurrentStep) {
    const pci_bdf_t a = add_port(1, Port{.attn_byte = ATTN_BYTE_START | 0x40}), b = add_port(2);
    mgr->update_slot_info(a, -1);
    mgr->update_slot_info(b, -1);
    mgr->set_led(drive(a), qrapi::LP_LOCATE);
    EXPECT_EQ(mgr->lighter_tasks.at(a.value()), qrapi::LP_LOCATE);
    EXPECT_TRUE(register_lines().empty()) << "the lighter alone writes a playing slot";

    clock.hold_sleeps();
    mgr->_start_lighter();
    clock.wait_sleeps(1);
    EXPECT_TRUE(log.contains("LED lighter thread: started"));
    EXPECT_EQ(fields(a), step(0)) << "the first step is step 0; power on turns attention off";
    EXPECT_EQ(clock.sleeps().back(), std::chrono::milliseconds(125));

    next_step();
    EXPECT_EQ(fields(a), step(1)) << "attention on turns power off";

    mgr->set_led(drive(b), qrapi::LP_LOCATE);
    next_step();
    EXPECT_EQ(fields(a), step(2));
    EXPECT_EQ(fields(b), step(2)) << "joined at the current step, not at step 0";
    EXPECT_NE(step(2), step(0));

    for (unsigned k = 3; k < 11; ++k) {
        next_step();
        EXPECT_EQ(fields(a), step(k)) << k;
        EXPECT_EQ(fields(b), step(k)) << k;
    }
    EXPECT_EQ(byte(a, ATTN_BYTE) & ~0xC0, ATTN_BYTE_START);
    EXPECT_EQ(byte(a, PWR_BYTE) & ~0x03, PWR_BYTE_START);
}

TEST_F(LighterTest, DeletedTaskKeepsTheLastIndicatorsAndTheDestructorJoinsWithinOneStep) {
    const pci_bdf_t a = add_port(1), b = add_port(2);
    mgr->update_slot_info(a, -1);
    mgr->update_slot_info(b, -1);
    mgr->set_led(drive(a), qrapi::LP_LOCATE);
    mgr->set_led(drive(b), qrapi::LP_LOCATE);
    clock.hold_sleeps();
    mgr->_start_lighter();
    clock.wait_sleeps(1);
    next_step();
    {
        std::lock_guard<std::mutex> g(mgr->mutex);
        mgr->_del_lighter_task(a.value());
    }
    EXPECT_TRUE(log.contains("Unset (0000:00:01.0) LED locate special pettern."));
    next_step();
    EXPECT_EQ(fields(a), step(1)) << "left as the last step set it";
    EXPECT_EQ(fields(b), step(2));

    // Another pattern takes the slot out of the lighter before the manager writes it.
    mgr->set_led(drive(b, qrapi::PDS_FAILED));
    EXPECT_EQ(mgr->lighter_tasks.count(b.value()), 0u);
    EXPECT_EQ(fields(b), FAILURE);
    mgr->set_led(drive(b), qrapi::LP_LOCATE);

    // The destructor clears the run flag and waits for the lighter, asleep in its step.
    QorinLedManager* raw = mgr.get();
    const size_t begun = clock.sleeps().size();
    auto destroyed = std::async(std::launch::async, [&] { mgr.reset(); });
    while (raw->lighter_running) std::this_thread::yield();
    clock.release_sleeps(1);
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(clock.sleeps().size(), begun) << "no further step after the flag was cleared";
    EXPECT_EQ(fields(a), NORMAL);
    EXPECT_EQ(fields(b), NORMAL);
}

}  // namespace
}  // namespace led_test
