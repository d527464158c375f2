// The store of the core's reports: take-out by group and by type mask, counters of the
// consistency-check types, and what each clear leaves.
#include "server/controller/core_status.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each test fills its own CoreStatus with small hand-built messages, so nothing carries over from
// one test to the next. Events enter by append, losses by inc_dropped_event and rebuild states by
// update_rebuild_status. A pop both returns and removes, which is why several checks pop twice and
// expect the second result to be empty. The pos and pd_idx values act as tags that show which
// entries came out and in which order.
qrapi::GdevDGEvent dg_event(uint32_t dg, qrapi::GdevEventType type, uint64_t pos = 0) {
    qrapi::GdevDGEvent e;
    e.set_dg_id(dg);
    e.set_event_type(type);
    e.set_pos(pos);
    return e;
}

qrapi::GdevPDEvent pd_event(uint32_t dg, uint32_t pd_idx) {
    qrapi::GdevPDEvent e;
    e.set_dg_id(dg);
    e.set_pd_idx(pd_idx);
    e.set_event_type(qrapi::GEVT_PD_CMD_ERROR);
    return e;
}

qrcore::GdevRebuildStatus rebuild(int32_t dg, uint32_t type, uint64_t pos) {
    qrcore::GdevRebuildStatus s;
    s.set_dg_id(dg);
    s.set_rebuild_type(type);
    s.set_rebuild_pos(pos);
    return s;
}

std::vector<uint64_t> positions(const std::list<qrapi::GdevDGEvent>& events) {
    std::vector<uint64_t> out;
    for (const auto& e : events) out.push_back(e.pos());
    return out;
}

TEST(CoreStatus, EventsAreTakenOutOnceByGroupInArrivalOrder) {
    CoreStatus s;
    s.append_dg_event(dg_event(3, qrapi::GEVT_URE_FAIL, 1));
    // Group 4 sits between the two entries of group 3, so the pop has to pick by group, keep 1
    // before 2, and leave this entry for its own pop.
    s.append_dg_event(dg_event(4, qrapi::GEVT_URE_FAIL, 9));
    s.append_dg_event(dg_event(3, qrapi::GEVT_STRIPE_FAIL, 2));  // a later reply
    EXPECT_EQ(positions(s.pop_dg_events(3)), (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(s.pop_dg_events(3).empty());
    EXPECT_EQ(s.pop_dg_events(4).size(), 1u);

    s.append_pd_event(pd_event(5, 0));
    s.append_pd_event(pd_event(6, 5));
    s.append_pd_event(pd_event(5, 7));
    auto taken = s.pop_pd_events(5);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken.front().pd_idx(), 0u);
    EXPECT_EQ(taken.back().pd_idx(), 7u);
    EXPECT_TRUE(s.pop_pd_events(5).empty());
}

TEST(CoreStatus, ConsistencyCheckTypesCountDeliveredAndDroppedEvents) {
    using Counts = CoreStatus::EventCounts;
    CoreStatus s;
    s.append_dg_event(dg_event(1, qrapi::GEVT_CC_FORCE_RESYNCED));
    // This type is in neither expected result: it was appended, not dropped, and it is no
    // consistency-check type.
    s.append_dg_event(dg_event(1, qrapi::GEVT_URE_FAIL));
    s.inc_dropped_event(qrapi::GEVT_CC_FORCE_RESYNCED, 7);
    s.inc_dropped_event(qrapi::GEVT_PD_CMD_ERROR, 3);
    s.inc_dropped_event(qrapi::GEVT_PD_CMD_ERROR, 2);
    // One appended event plus 7 dropped ones make 8; the dropped PD errors stay out of this
    // counter.
    EXPECT_EQ(s.pop_cc_event_counter(), (Counts{{qrapi::GEVT_CC_FORCE_RESYNCED, 8}}));
    // Dropped counts add up per type, 3 + 2 = 5 here, and popping the check counter first has not
    // used up the 7.
    EXPECT_EQ(s.pop_dropped_events(), (Counts{{qrapi::GEVT_CC_FORCE_RESYNCED, 7}, {qrapi::GEVT_PD_CMD_ERROR, 5}}));
    EXPECT_TRUE(s.pop_cc_event_counter().empty());
    EXPECT_TRUE(s.pop_dropped_events().empty());
}

TEST(CoreStatus, RebuildStatusIsTakenOnlyByAMatchingMask) {
    CoreStatus s;
    s.update_rebuild_status(rebuild(2, 0x01, 100));
    s.update_rebuild_status(rebuild(2, 0x01, 200));  // replaces the older one
    qrcore::GdevRebuildStatus out;
    // A status of type 0x01 shares no bit with mask 0x10, so the pop returns -2 and must leave the
    // status stored for the 0x6F pop below.
    EXPECT_EQ(s.pop_rebuild_status(2, 0x10, out), -2);
    EXPECT_EQ(s.pop_rebuild_status(7, 0x6F, out), -2);
    ASSERT_EQ(s.pop_rebuild_status(2, 0x6F, out), 0);
    EXPECT_EQ(out.rebuild_pos(), 200u);
    EXPECT_EQ(s.pop_rebuild_status(2, 0x6F, out), -2);
}

TEST(CoreStatus, EachClearLeavesTheOtherKind) {
    CoreStatus s;
    s.update_rebuild_status(rebuild(1, 0x10, 5));
    s.append_dg_event(dg_event(1, qrapi::GEVT_CC_REPAIRED));
    s.append_pd_event(pd_event(1, 0));
    s.inc_dropped_event(qrapi::GEVT_CC_REPAIRED, 1);
    s.clear_events();
    EXPECT_TRUE(s.pop_dg_events(1).empty());
    EXPECT_TRUE(s.pop_pd_events(1).empty());
    EXPECT_TRUE(s.pop_dropped_events().empty());
    EXPECT_TRUE(s.pop_cc_event_counter().empty()) << "counters of a pass are never charged to a later check";
    qrcore::GdevRebuildStatus out;
    EXPECT_EQ(s.pop_rebuild_status(1, 0x10, out), 0);

    // The pop above has removed the status, so the opposite clear needs a new one.
    s.update_rebuild_status(rebuild(1, 0x10, 5));
    s.append_dg_event(dg_event(1, qrapi::GEVT_URE_FAIL));
    s.clear_rebuild_status();
    EXPECT_EQ(s.pop_rebuild_status(1, 0x10, out), -2);
    EXPECT_EQ(s.pop_dg_events(1).size(), 1u);
}

}  // namespace
