// The groups' shares of a pool: whatever the others hold, a group can always take its reserve, and
// one group alone takes everything the others' reserves leave.
#include "core/engine/fair_share.h"

#include <gtest/gtest.h>

namespace {

// Takes units for group d one at a time while allowed; how many it got.
uint32_t take_all(FairShare& s, unsigned d, uint32_t& free) {
    uint32_t got = 0;
    while (fair_may_take(&s, d, 1, free)) {
        fair_take(&s, d, 1);
        --free;
        ++got;
    }
    return got;
}

TEST(FairShareTest, EveryGroupKeepsItsReserveWhateverTheOthersHold) {
    struct Case {
        uint32_t total, groups;
        uint32_t reserve;
    };
    for (const Case c : {Case{128, 1, 0}, {128, 2, 32}, {120, 3, 20}, {4, 3, 1}, {2, 3, 0}, {4093, 8, 255}}) {
        SCOPED_TRACE(::testing::Message() << c.total << " units, " << c.groups << " groups");
        FairShare s;
        fair_init(&s, c.total, c.groups);
        EXPECT_EQ(s.reserve, c.reserve);
        uint32_t free = c.total;
        // Group 0 stalls holding all it may; so does group 1 after it; the last still gets its reserve.
        const uint32_t first = take_all(s, 0, free);
        EXPECT_EQ(first, c.total - (c.groups - 1) * c.reserve);
        for (unsigned d = 1; d < c.groups; ++d) EXPECT_GE(take_all(s, d, free), c.reserve) << d;
        EXPECT_EQ(free, 0u);
        // Everything given back: one group alone gets the same again.
        for (unsigned d = 0; d < c.groups; ++d) {
            free += s.held[d];
            fair_give(&s, d, s.held[d]);
        }
        EXPECT_EQ(s.unused, c.reserve * c.groups);
        EXPECT_EQ(take_all(s, 0, free), first);
    }
}

TEST(FairShareTest, ManyUnitsAtOnceComeOutOfTheReserveFirst) {
    FairShare s;
    fair_init(&s, 100, 2);  // reserve 25 each
    uint32_t free = 100;
    EXPECT_FALSE(fair_may_take(&s, 0, 76, free));
    ASSERT_TRUE(fair_may_take(&s, 0, 75, free));
    fair_take(&s, 0, 75);
    free -= 75;
    EXPECT_FALSE(fair_may_take(&s, 0, 1, free));
    EXPECT_TRUE(fair_may_take(&s, 1, 25, free));
    EXPECT_FALSE(fair_may_take(&s, 1, 26, free));
    // Pages a dead member keeps never come back: the pool shrinks, the reserves stay owed.
    fair_give(&s, 0, 30);
    EXPECT_EQ(s.unused, 25u);
    EXPECT_TRUE(fair_may_take(&s, 1, 25, free));
    EXPECT_FALSE(fair_may_take(&s, 0, 1, free));
}

}  // namespace
