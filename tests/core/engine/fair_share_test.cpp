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

// A member dies holding group 0's pages: they leave the pool for good. Every group still takes
// pages while any are free, and a need that can no longer fit is known as such.
TEST(FairShareTest, PagesKeptBackFromADeadMemberLockNoGroupOut) {
    FairShare s;
    fair_init(&s, 100, 2);  // reserve 25 each: one group holds at most 75
    uint32_t free = 100;
    EXPECT_TRUE(fair_may_ever_take(&s, 0, 75));
    EXPECT_FALSE(fair_may_ever_take(&s, 0, 76));
    ASSERT_TRUE(fair_may_take(&s, 0, 75, free));
    fair_take(&s, 0, 75);
    free -= 75;
    fair_keep(&s, 0, 75);
    EXPECT_EQ(s.held[0], 0u);
    // Group 1 holds nothing and 25 pages are free: it gets its reserve, and so could group 0.
    EXPECT_TRUE(fair_may_take(&s, 1, 1, free));
    EXPECT_TRUE(fair_may_take(&s, 0, 1, free));
    EXPECT_EQ(take_all(s, 1, free), 25u);
    EXPECT_FALSE(fair_may_take(&s, 0, 1, free)) << "nothing is free";
    // 25 pages are left in the pool: group 0 can hold its reserve of them, a larger need fails.
    EXPECT_TRUE(fair_may_ever_take(&s, 0, 25));
    EXPECT_FALSE(fair_may_ever_take(&s, 0, 26));
    EXPECT_FALSE(fair_may_ever_take(&s, 20, 6));
    fair_give(&s, 1, 25);
    free += 25;
    EXPECT_TRUE(fair_may_take(&s, 0, 25, free));
    // One group alone: only what was kept back is missing.
    FairShare one;
    fair_init(&one, 100, 1);
    fair_take(&one, 0, 40);
    fair_keep(&one, 0, 10);
    fair_give(&one, 0, 30);
    EXPECT_TRUE(fair_may_ever_take(&one, 0, 90));
    EXPECT_FALSE(fair_may_ever_take(&one, 0, 91));
    EXPECT_FALSE(fair_may_ever_take(&one, 85, 6));
}

// Kept-back pages stay out until the next launch, which shares what is left out afresh: a need no
// share can hold now may fit one then (the host tries it again), or not even then.
TEST(FairShareTest, ANeedCrowdedOutByKeptBackPagesMayFitTheNextLaunchsShares) {
    FairShare s;
    fair_init(&s, 513, 2);  // reserve 128 each
    fair_take(&s, 0, 300);
    fair_keep(&s, 0, 300);
    // 213 left: a group holds at most its reserve of 128 now, 213 - 53 = 160 with fresh reserves.
    EXPECT_TRUE(fair_may_ever_take(&s, 0, 128));
    EXPECT_FALSE(fair_may_ever_take(&s, 0, 129));
    EXPECT_TRUE(fair_may_take_afresh(&s, 0, 160));
    EXPECT_TRUE(fair_may_take_afresh(&s, 100, 60));
    EXPECT_FALSE(fair_may_take_afresh(&s, 0, 161));
    // One group alone: a fresh share is no larger.
    FairShare one;
    fair_init(&one, 100, 1);
    fair_take(&one, 0, 10);
    fair_keep(&one, 0, 10);
    EXPECT_FALSE(fair_may_ever_take(&one, 0, 91));
    EXPECT_FALSE(fair_may_take_afresh(&one, 0, 91));
}

}  // namespace
