// The wait for what an SPDK application that ended holding a group may have left running, on a
// page in memory whose epochs the test steps as the kernel side would: which members are waited
// for, depending on what the core did between the takeover and the engine's stop, and the holder
// record that stays until the wait is over.
#include "server/dg/spdk_gone_holder.h"

#include "common/kmod/qorin_spdk_page.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr uint32_t SLOT = 3;
constexpr int CTLR = 1;

class SpdkGoneHolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        mem = std::make_unique<unsigned char[]>(QORIN_SPDK_IPC_LEN);
        page = reinterpret_cast<spdk_ipc_page*>(mem.get());
        qorin_spdk_page_reset(page, 1234);
        qorin_spdk_set_holder(page, SLOT, holder);
        for (int i : {2, 5}) page->pd_queue_epoch[i] = 7;  // live queues
    }

    std::unique_ptr<unsigned char[]> mem;
    spdk_ipc_page* page = nullptr;
    const spdk_dg_holder holder{42, 4026531836u};
    SpdkGoneHolder gone;
};

// The drained engine answered member 5 in full; only a core that ran since the takeover and still
// runs drained anything, so in every other order member 5 is waited for as well.
TEST_F(SpdkGoneHolderTest, OnlyTheCoreOfTheTakeoverStillRunningDrainedTheHoldersCommands) {
    struct Case {
        const char* what;
        uint32_t at_takeover;  // the core's epoch
        int takeover_ctlr;
        uint32_t at_gone;   // when the holder is seen gone
        uint32_t at_stop;   // when the engine has stopped
        uint32_t waited;
    } cases[] = {
        {"the same core throughout", 5, CTLR, 5, 5, 1u << 2},
        {"ended between the holder's end and the stop", 5, CTLR, 5, 6, 1u << 2 | 1u << 5},
        {"already ended when the holder is seen gone", 5, CTLR, 6, 6, 1u << 2 | 1u << 5},
        {"already restarted when the holder is seen gone", 5, CTLR, 7, 7, 1u << 2 | 1u << 5},
        {"down at the takeover", 4, CTLR, 5, 5, 1u << 2 | 1u << 5},
        {"another controller's at the takeover", 5, 0, 5, 5, 1u << 2 | 1u << 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        page->core_epoch[CTLR] = c.at_takeover;
        page->core_epoch[0] = c.at_takeover;
        const SpdkCoreMark mark = SpdkCoreMark::of(c.takeover_ctlr, page);
        page->core_epoch[CTLR] = c.at_gone;
        SpdkGoneHolder wait;
        wait.begin(1u << 2 | 1u << 5, CTLR, mark, {}, page);
        EXPECT_FALSE(wait.wait_over(SLOT, page)) << "nothing ends while the engine may run";
        page->core_epoch[CTLR] = c.at_stop;
        wait.engine_stopped(1u << 5, page);
        EXPECT_EQ(wait.members(), c.waited);
        EXPECT_FALSE(wait.wait_over(SLOT, page));
        EXPECT_EQ(qorin_spdk_holder(page, SLOT).pid, holder.pid);
    }
}

// Each member waited for ends with its queues (stepped, or down); the record of the holder goes
// with the last one, and only the wait's slot's record.
TEST_F(SpdkGoneHolderTest, TheRecordGoesWhenTheLastMemberWaitedForHasStopped) {
    qorin_spdk_set_holder(page, SLOT + 1, holder);
    page->core_epoch[CTLR] = 5;
    gone.begin(1u << 2 | 1u << 5, CTLR, SpdkCoreMark::of(CTLR, page), {}, page);
    EXPECT_TRUE(gone.waiting());
    gone.engine_stopped(0, page);
    EXPECT_EQ(gone.members(), 1u << 2 | 1u << 5);
    page->pd_queue_epoch[2] += 2;  // deleted and created again
    EXPECT_FALSE(gone.wait_over(SLOT, page));
    EXPECT_EQ(gone.members(), 1u << 5);
    EXPECT_EQ(qorin_spdk_holder(page, SLOT).pid, holder.pid);
    page->pd_queue_epoch[5] += 1;  // deleted
    EXPECT_TRUE(gone.wait_over(SLOT, page));
    EXPECT_FALSE(gone.waiting());
    EXPECT_EQ(qorin_spdk_holder(page, SLOT).pid, 0u);
    EXPECT_EQ(qorin_spdk_holder(page, SLOT + 1).pid, holder.pid);
    // Over: a later look changes nothing, not even a record written since.
    qorin_spdk_set_holder(page, SLOT, holder);
    EXPECT_TRUE(gone.wait_over(SLOT, page));
    EXPECT_EQ(qorin_spdk_holder(page, SLOT).pid, holder.pid);
}

// The group moved to another core while held (the first one ended): what the first core sent ends
// with the members' queues of that moment, which the move resets; the second core, running since,
// drained, so only the member it gave up on is waited for after that.
TEST_F(SpdkGoneHolderTest, AfterAMoveTheFirstCoresCommandsEndWithTheQueuesOfTheMove) {
    page->core_epoch[0] = 6;  // the first core, ended
    const SpdkCoreLeft left = SpdkCoreLeft::of(1u << 2 | 1u << 5, page);
    page->core_epoch[CTLR] = 5;
    const SpdkCoreMark serving = SpdkCoreMark::of(CTLR, page);
    page->pd_queue_epoch[5] += 2;  // the move's reset
    gone.begin(1u << 2 | 1u << 5, CTLR, serving, left, page);
    gone.engine_stopped(1u << 5, page);
    EXPECT_EQ(gone.members(), 1u << 2 | 1u << 5) << "member 2's queues of the move still run";
    EXPECT_FALSE(gone.wait_over(SLOT, page));
    EXPECT_EQ(gone.members(), 1u << 2);
    page->pd_queue_epoch[2] += 2;
    EXPECT_TRUE(gone.wait_over(SLOT, page));
    EXPECT_EQ(qorin_spdk_holder(page, SLOT).pid, 0u);
}

}  // namespace
