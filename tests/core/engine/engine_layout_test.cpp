// The engine's portable code on the host: RAID layouts and their way back, legacy rotations,
// namespace translation, the P2G look-up, drive-group PRP forms, the event ring and the stripe
// range lock.
#include "core/engine/dg_prp.h"
#include "core/engine/event_ring.h"
#include "core/engine/ns_translate.h"
#include "core/engine/p2g.h"
#include "core/engine/raid_layout.h"
#include "core/engine/range_lock.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {

struct Mode {
    uint8_t raid;
    unsigned n;
};

// Where group block gb lives: (member, member block) for every copy, parity members of its row.
std::vector<std::pair<unsigned, uint64_t>> copies_of(const RaidGeom& g, uint64_t gb, const LegacyOffsetEntry* lo,
                                                     uint32_t lo_nr) {
    // The row l.r picks the rotation, l.j is the strip within the row, and l.s is the block on the
    // member.
    const BlockLoc l = raid_locate(g, gb);
    switch (g.raid) {
    // A RAID1 group has one data strip, so a group block sits at the same block number on each
    // member.
    case DGM_RAID1: {
        std::vector<std::pair<unsigned, uint64_t>> all;
        for (unsigned m = 0; m < g.n; ++m) all.emplace_back(m, gb);
        return all;
    }
    // The first copy lies in the lower half of the member, below g.stripes, and the mirror lies at
    // the same stripe in the partner's upper half.
    case DGM_RAID10: return {{l.j, l.s}, {raid10_partner(g, l.j), g.stripes + l.s}};
    case DGM_RAID0: return {{l.j, l.s}};
    // Parity modes keep one data copy. Its member depends on the row's rotation, so the caller
    // must pass the same legacy table here as to the way back.
    default: return {{raid_data_member(g, raid_rotation(g, l.r, lo, lo_nr), l.j), l.s}};
    }
}

TEST(EngineLayout, EveryBlockMapsToOneMemberBlockPerCopyAndBack) {
    const Mode modes[] = {{DGM_RAID0, 1}, {DGM_RAID0, 2}, {DGM_RAID0, 5}, {DGM_RAID1, 2}, {DGM_RAID1, 3},
                          {DGM_RAID10, 4}, {DGM_RAID10, 6}, {DGM_RAID5, 3}, {DGM_RAID5, 4}, {DGM_RAID5, 8},
                          {DGM_RAID6, 4}, {DGM_RAID6, 5}, {DGM_RAID6, 8}};
    for (const Mode& m : modes) {
        for (unsigned k : {0u, 2u, 4u}) {
            SCOPED_TRACE(testing::Message() << "raid " << int(m.raid) << " n " << m.n << " shift " << k);
            RaidGeom g;
            // D is the number of data strips in a row. RAID10 counts all n members, because each
            // one carries first copies in one half and mirrors in the other.
            const unsigned D = m.raid == DGM_RAID1 ? 1 : m.raid == DGM_RAID5 ? m.n - 1 : m.raid == DGM_RAID6 ? m.n - 2 : m.n;
            // Three full rotations of rows plus a partial one.
            const uint64_t nr_blks = uint64_t{D} * (3 * m.n + 1) << k;
            // For RAID5 with n 4 and shift 2, D is 3 and there are 13 rows of 4 stripes, so
            // nr_blks is 3 * 13 << 2 = 156 and g.stripes is 52.
            ASSERT_TRUE(raid_geom_make(m.raid, m.n, k, nr_blks, &g));
            EXPECT_EQ(g.D, D);
            EXPECT_EQ(g.stripes * D, nr_blks);
            // RAID10 members are twice as deep as the stripe count, since the mirror half follows
            // the first half.
            EXPECT_EQ(g.B, m.raid == DGM_RAID10 ? 2 * g.stripes : g.stripes);
            // Collects each (member, block) pair handed out. A failed insert means that two owners
            // claim the same place, and the final size shows whether a place was left over.
            std::set<std::pair<unsigned, uint64_t>> used;
            for (uint64_t gb = 0; gb < nr_blks; ++gb) {
                const BlockLoc l = raid_locate(g, gb);
                EXPECT_EQ(raid_group_block(g, l.s, l.j), gb);
                for (auto [member, blk] : copies_of(g, gb, nullptr, 0)) {
                    ASSERT_LT(member, g.n);
                    ASSERT_LT(blk, g.B);
                    EXPECT_TRUE(used.insert({member, blk}).second) << "block " << gb << " shares a member block";
                    // Starts at a value that no group block has, so a look-up that leaves it
                    // unwritten cannot pass for block 0.
                    uint64_t back = ~0ull;
                    EXPECT_TRUE(raid_member_block_to_group(g, member, blk, nullptr, 0, &back));
                    EXPECT_EQ(back, gb);
                }
            }
            // Modes without parity leave here, so the count at the end of the loop body is taken
            // for RAID5 and RAID6 only.
            if (!g.parity()) continue;
            // Parity rotates with the row, Q follows P, and neither holds data.
            for (uint64_t s = 0; s < g.stripes; ++s) {
                // s counts member stripes while rotation goes by row, and a row is 1 << k stripes
                // deep, hence the shift.
                const unsigned x = raid_rotation(g, s >> k, nullptr, 0);
                EXPECT_EQ(x, (s >> k) % g.n);
                EXPECT_TRUE(used.insert({raid_p_member(g, x), s}).second);
                uint64_t gb;
                // Member x holds P in this row, so there is no group block to return.
                EXPECT_FALSE(raid_member_block_to_group(g, x, s, nullptr, 0, &gb));
                EXPECT_EQ(raid_member_role(g, x, x), ROLE_P);
                if (g.npar == 2) {
                    // Q wraps around the members: with n 5, row 4 has P on member 4 and Q on
                    // member 0.
                    EXPECT_EQ(raid_member_role(g, x, (x + 1) % g.n), ROLE_Q);
                    EXPECT_TRUE(used.insert({raid_q_member(g, x), s}).second);
                }
            }
            // The D data strips and npar parity strips of a row add up to n, so together they must
            // fill all B blocks of all n members.
            EXPECT_EQ(used.size(), g.n * g.B) << "every member block of the data area is used";
        }
    }
}

TEST(EngineLayout, WhichLostMembersAGroupSurvives) {
    struct Case {
        uint8_t raid;
        unsigned n;
        // A bit mask with bit i set when position i is lost. For RAID10, 0b0011 takes 0 and 1,
        // whose partners 3 and 2 remain, while 0b1001 takes both halves of one pair.
        uint32_t lost;  // positions
        bool survives;
    };
    const Case cases[] = {
        {DGM_RAID0, 3, 0b000, true},     {DGM_RAID0, 3, 0b010, false},
        {DGM_RAID1, 3, 0b011, true},     {DGM_RAID1, 3, 0b111, false},
        {DGM_RAID10, 4, 0b0011, true},   {DGM_RAID10, 4, 0b1001, false},  // 0 and 3 are a pair
        {DGM_RAID5, 4, 0b0100, true},    {DGM_RAID5, 4, 0b0101, false},
        {DGM_RAID6, 4, 0b0110, true},    {DGM_RAID6, 4, 0b1110, false},
        {DGM_RAID5, 3, 0b1001, true},  // position 3: a copyback destination, not a member
    };
    for (const Case& c : cases) {
        RaidGeom g;
        // 96 divides evenly by each data width used here (1, 2, 3 and 4), so every case gets whole
        // stripes.
        ASSERT_TRUE(raid_geom_make(c.raid, c.n, 0, 96, &g));
        EXPECT_EQ(raid_survives(g, c.lost), c.survives) << int{c.raid} << " of " << c.n << " lost " << c.lost;
    }
}

TEST(EngineLayout, ModesTheEngineDoesNotServe) {
    RaidGeom g;
    // Three members cannot be split into mirror pairs.
    EXPECT_FALSE(raid_geom_make(DGM_RAID10, 3, 0, 96, &g));
    EXPECT_FALSE(raid_geom_make(DGM_RAID5, 2, 0, 96, &g));
    EXPECT_FALSE(raid_geom_make(DGM_RAID6, 3, 0, 96, &g));
    // With 3 data strips of 32 blocks, 96 is exactly one whole row, so the size is not what gets
    // this geometry refused.
    EXPECT_FALSE(raid_geom_make(DGM_RAID5, 4, 5, 96, &g)) << "strip shift above 4";
    EXPECT_FALSE(raid_geom_make(DGM_RAID0, 33, 0, 96, &g));
    EXPECT_FALSE(raid_geom_make(9, 4, 0, 96, &g));
}

TEST(EngineLayout, Raid10HalvesHoldTheMirrors) {
    RaidGeom g;
    ASSERT_TRUE(raid_geom_make(DGM_RAID10, 4, 1, 64, &g));  // 16 stripes, B 32
    // Group block 6: strip 3 of row 0 -> member 3 block 0; its mirror member 0 block 16.
    const auto c = copies_of(g, 6, nullptr, 0);
    EXPECT_EQ(c[0], (std::pair<unsigned, uint64_t>{3, 0}));
    EXPECT_EQ(c[1], (std::pair<unsigned, uint64_t>{0, 16}));
    uint64_t gb = 0;
    // Block 17 is in the upper half: 17 - 16 gives stripe 1 of the strip mirrored from member 3.
    // With 2 blocks per strip that is 3 * 2 + 1 = 7.
    ASSERT_TRUE(raid_member_block_to_group(g, 0, 17, nullptr, 0, &gb));
    EXPECT_EQ(gb, 7u);
}

TEST(EngineLayout, LegacyRotationsFollowTheirEntriesAndTransformedBoundary) {
    RaidGeom g;
    ASSERT_TRUE(raid_geom_make(DGM_RAID5, 4, 0, 3ull * 256 * 8, &g));
    // An entry covers groups of 256 stripes, with its end exclusive: stripe 1023 is in group 3 and
    // gets (3 + 1) % 4 = 0, while stripe 1024 is in group 4 and keeps its plain rotation.
    const LegacyOffsetEntry lo[] = {
        {2, 4, 1, 0, 0},              // stripe groups 2..3 rotate one further
        {5, 6, 3, 0, 5 * 256 + 100},  // group 5 already transformed below stripe 1380
    };
    struct Case {
        uint64_t row;
        unsigned x;
    } cases[] = {{0, 0}, {511, 3}, {512, 1}, {513, 2}, {1023, 0}, {1024, 0},
                 {5 * 256 + 99, 3}, {5 * 256 + 100, (5 * 256 + 100 + 3) % 4}, {6 * 256, 0}};
    // Row 1379 is below the second entry's boundary and keeps 1379 % 4 = 3. Row 1380 is at the
    // boundary, so the offset 3 is added to 1380 % 4 = 0.
    for (const Case& c : cases) EXPECT_EQ(raid_rotation(g, c.row, lo, 2), c.x) << "row " << c.row;
    // With strip shift 2 a row spans 4 allocator stripes: row 128 starts at stripe 512 (group 2).
    ASSERT_TRUE(raid_geom_make(DGM_RAID5, 4, 2, 3ull * 256 * 32, &g));
    // The entry is chosen by stripe but the rotation counts rows. Row 127 starts at stripe 508,
    // still in group 1, so no offset applies and 127 % 4 = 3 stands.
    EXPECT_EQ(raid_rotation(g, 127, lo, 2), 3u);
    EXPECT_EQ(raid_rotation(g, 128, lo, 2), (128u + 1) % 4);
    // The way back uses the same rotation.
    uint64_t gb = 0;
    // Row 128 has rotation 1 through the table. Without the table the way back would read the row
    // with rotation 0.
    const unsigned m = raid_data_member(g, raid_rotation(g, 128, lo, 2), 1);
    ASSERT_TRUE(raid_member_block_to_group(g, m, 128 * 4 + 2, lo, 2, &gb));
    // A row holds 3 * 4 = 12 group blocks, so this is row 128, then one strip of 4, then block 2
    // within the strip.
    EXPECT_EQ(gb, 128 * 12 + 4 + 2u);
}

// Builds an entry from (first group stripe, stripe count) pairs laid end to end in the namespace.
// The list must fit the entry's arrays, as the loop does not check.
NSRangeList direct_entry(uint32_t D, std::vector<std::pair<uint64_t, uint64_t>> ranges) {
    NSRangeList e{};
    uint64_t s = 0;
    e.range_nr = static_cast<uint32_t>(ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        e.start[i] = s;
        e.end[i] = s + ranges[i].second * D;
        // start and end are in namespace blocks but delta is in stripes. The range {100, 2} starts
        // at block 12, stripe 4, so its delta is 96.
        e.delta[i] = ranges[i].first - s / D;
        s = e.end[i];
    }
    e.block_num = s;
    return e;
}

TEST(EngineNamespace, DirectFlatAndAbsentTables) {
    // Three ranges of a group of stripe width 3: stripes {10,4}, {100,2}, {50,3}.
    NSRangeList e = direct_entry(3, {{10, 4}, {100, 2}, {50, 3}});
    ASSERT_EQ(ns_kind(&e, nullptr), NS_DIRECT);
    NsExtent out[4];
    uint64_t covered = 0;
    // Blocks 10..19 cross from range 0 (blocks 0..11) into range 1 (12..17) and range 2.
    int n = ns_translate(&e, nullptr, NS_DIRECT, 3, 10, 10, out, 4, &covered);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(covered, 10u);
    // The group block is the namespace block plus delta * D: 10 + 10 * 3 = 40. The next two
    // extents follow as 12 + 96 * 3 = 300 and 18 + 44 * 3 = 150.
    EXPECT_EQ(out[0].gblock, 40u);
    EXPECT_EQ(out[0].blocks, 2u);
    EXPECT_EQ(out[1].gblock, 300u);
    // page is the extent's offset within the request, which equals the blocks covered by the
    // extents before it: 2 here, then 2 + 6 = 8.
    EXPECT_EQ(out[1].page, 2u);
    EXPECT_EQ(out[1].blocks, 6u);
    EXPECT_EQ(out[2].gblock, 150u);
    EXPECT_EQ(out[2].page, 8u);
    // Too few extents: the caller goes on from what was covered.
    n = ns_translate(&e, nullptr, NS_DIRECT, 3, 10, 10, out, 1, &covered);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(covered, 2u);
    // The ranges hold (4 + 2 + 3) * 3 = 27 blocks, so block 26 is the last one and the request
    // runs one block over.
    EXPECT_EQ(ns_translate(&e, nullptr, NS_DIRECT, 3, 26, 2, out, 4, &covered), -1) << "past the last range";

    // Flat: one element per 256 stripes; elements may move a group backwards.
    NSRangeList f{};
    f.block_num = 3 * 256 * 3;
    // Each element is a signed shift in units of 256 stripes, here 768 blocks, stored in an
    // unsigned word. Block 768 falls in the second element and moves back to group block 0.
    const uint32_t flat[] = {7, static_cast<uint32_t>(-1), 2};
    ASSERT_EQ(ns_kind(&f, flat), NS_FLAT);
    n = ns_translate(&f, flat, NS_FLAT, 3, 767, 2, out, 4, &covered);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(out[0].gblock, 767u + 7 * 768);
    EXPECT_EQ(out[1].gblock, 768u - 768);
    EXPECT_EQ(out[1].page, 1u);
    // Consecutive elements that stay contiguous in the group form one extent.
    const uint32_t joined[] = {4, 4, 4};
    n = ns_translate(&f, joined, NS_FLAT, 3, 700, 200, out, 4, &covered);
    ASSERT_EQ(n, 1);
    // Blocks 700 to 899 cross the element boundary at 768, but both sides shift by 4 * 768, so
    // nothing separates them in the group.
    EXPECT_EQ(out[0].blocks, 200u);

    NSRangeList absent{};
    EXPECT_EQ(ns_kind(&absent, nullptr), NS_ABSENT);
    absent.range_nr = 9;
    EXPECT_EQ(ns_kind(&absent, nullptr), NS_ABSENT) << "more ranges than the entry holds";
}

TEST(EngineP2G, BucketsAndOverflowChains) {
    auto table = std::make_unique<P2GStruct>();
    P2GSlot* s = table->slots;
    // Both addresses are page aligned, so their low 12 bits are free to carry a 24-bit link, low
    // half beside the page and high half beside the GPU address. Link 0x1234 is stored as 0x234
    // and 0x1.
    auto put = [&](uint32_t slot, uint64_t page, uint64_t gpu, uint32_t link) {
        s[slot].page_link_lo = page | (link & 0xFFF);
        s[slot].gpu_link_hi = gpu | (link >> 12);
    };
    // Three pages in bucket 5 (4 GiB apart): the bucket, overflow 0, overflow 0x1234.
    put(5, 0x5000, 0xA000, 0);
    // Links count from the first overflow slot, so link 0 in the bucket above is a real link to
    // this slot. Only P2G_LINK_END ends a chain.
    put(P2G_BUCKETS + 0, 0x100005000ull, 0xB000, 0x1234);
    put(P2G_BUCKETS + 0x1234, 0x200005000ull, 0xC000, P2G_LINK_END);
    put(7, 0x7000, 0xD000, P2G_LINK_END);
    EXPECT_EQ(p2g_lookup(s, 0x5000), 0xA000u);
    EXPECT_EQ(p2g_lookup(s, 0x100005010ull), 0xB010u) << "the offset in the page is kept";
    EXPECT_EQ(p2g_lookup(s, 0x200005000ull), 0xC000u);
    EXPECT_EQ(p2g_lookup(s, 0x300005000ull), 0u) << "end of the chain";
    EXPECT_EQ(p2g_lookup(s, 0x7000), 0xD000u);
    EXPECT_EQ(p2g_lookup(s, 0x8000), 0u) << "empty bucket";
    // Zero is also the answer for "not found". An unused slot holds page 0 and GPU address 0, so
    // page 0 gives 0 whether or not the slot counts as a match.
    EXPECT_EQ(p2g_lookup(s, 0), 0u);
}

TEST(EnginePrp, FormsAndRefusals) {
    std::vector<uint64_t> list(512);
    // Every entry is a different aligned page, so a wrong index shows up as a wrong address.
    for (size_t k = 0; k < list.size(); ++k) list[k] = 0x100000 + k * 0x1000;
    const uint64_t list_phys = 0x9000;
    // Stands in for reading the list from memory: just one page can be reached, and any other
    // address gives null, which must come back as ST_DATA_TRANSFER.
    auto at = [&](uint64_t phys) -> const uint64_t* {
        if ((phys & ~0xFFFull) != list_phys) return nullptr;
        return list.data() + (phys & 0xFFF) / 8;
    };
    uint64_t pages[DG_MAX_PAGES];
    EXPECT_EQ(dg_prp_pages(0x1000, 0, 1, at, pages), ST_OK);
    EXPECT_EQ(pages[0], 0x1000u);
    // With two pages PRP2 is the second page itself. From three pages on it points to a list.
    EXPECT_EQ(dg_prp_pages(0x1000, 0x5000, 2, at, pages), ST_OK);
    EXPECT_EQ(pages[1], 0x5000u);
    // The largest transfer: PRP1 gives one page and a full list page gives the other 512.
    EXPECT_EQ(dg_prp_pages(0x1000, list_phys, 513, at, pages), ST_OK);
    EXPECT_EQ(pages[512], list[511]);
    // From entry 500 there are 12 entries left in the list page, which with PRP1 makes 13 pages. A
    // 14th would need an entry beyond the page.
    EXPECT_EQ(dg_prp_pages(0x1000, list_phys + 8 * 500, 13, at, pages), ST_OK) << "a list may start inside its page";
    EXPECT_EQ(pages[1], list[500]);

    struct Bad {
        const char* what;
        uint64_t prp1, prp2;
        uint32_t n;
        uint16_t st;
    } bad[] = {
        {"more than 513 pages", 0x1000, list_phys, 514, ST_INVALID_FIELD},
        {"offset in PRP1", 0x1200, 0, 1, ST_PRP_OFFSET},
        {"offset in the second page", 0x1000, 0x5008, 2, ST_PRP_OFFSET},
        {"misaligned list", 0x1000, list_phys + 4, 3, ST_PRP_OFFSET},
        {"a list that would chain", 0x1000, list_phys + 8 * 500, 14, ST_INVALID_FIELD},
        {"a list out of reach", 0x1000, 0x77000, 3, ST_DATA_TRANSFER},
        {"no pages", 0x1000, 0, 0, ST_INVALID_FIELD},
    };
    for (const Bad& b : bad) EXPECT_EQ(dg_prp_pages(b.prp1, b.prp2, b.n, at, pages), b.st) << b.what;
    list[3] = 0x123400;  // an entry with an offset
    list[4] = 0x123410;
    // Six pages read list entries 0 to 4, so both spoiled entries are within reach. They are
    // spoiled only now because the cases above need a clean list.
    EXPECT_EQ(dg_prp_pages(0x1000, list_phys, 6, at, pages), ST_PRP_OFFSET);
}

TEST(EngineEvents, RingPublishesInTurnsAndCountsWhatDoesNotFit) {
    auto ring = std::make_unique<LBAEvent[]>(LBA_EVENT_RING);
    EventRing r{};
    event_ring_reset(&r);
    LBAEventDesc desc{};
    LBAEvent e{};
    e.type = 9;
    // The last argument says whether the host has released the descriptor. Even when it has,
    // publishing without new events returns false.
    EXPECT_FALSE(event_ring_publish(&r, &desc, true)) << "nothing new";
    for (int i = 0; i < 3; ++i) event_ring_add(&r, ring.get(), e);
    ASSERT_TRUE(event_ring_publish(&r, &desc, true));
    EXPECT_EQ(desc.first, 0u);
    EXPECT_EQ(desc.count, 3u);
    EXPECT_EQ(desc.rebuild_pos, ~0ull);
    // Until the host clears its flag the descriptor stays; the ring keeps the published events.
    e.type = 10;
    // Three places are still taken by the published events, so the last three of these adds find
    // no room and are counted as dropped under their type.
    for (uint32_t i = 0; i < LBA_EVENT_RING; ++i) event_ring_add(&r, ring.get(), e);
    EXPECT_FALSE(event_ring_publish(&r, &desc, false));
    EXPECT_EQ(desc.count, 3u);
    // The host's release frees the first three events, so the new run begins at index 3 and holds
    // what fitted behind them.
    ASSERT_TRUE(event_ring_publish(&r, &desc, true));
    EXPECT_EQ(desc.first, 3u);
    EXPECT_EQ(desc.count, LBA_EVENT_RING - 3);
    EXPECT_EQ(desc.dropped[10], 3u);
    // The index is taken modulo the ring size because a run may pass the end. Here it lands on the
    // last slot.
    EXPECT_EQ(ring[(desc.first + desc.count - 1) % LBA_EVENT_RING].type, 10);
    ASSERT_FALSE(event_ring_publish(&r, &desc, true));
    EXPECT_EQ(desc.dropped[10], 3u) << "an empty publication leaves the last descriptor";
}

TEST(EngineLocks, OverlappingHoldersGoInTicketOrder) {
    auto t = std::make_unique<RangeLockTable>();
    range_lock_reset(t.get());
    const LockRange a[] = {{0, 10}}, b[] = {{20, 30}, {5, 6}}, c[] = {{12, 18}}, d[] = {{25, 26}};
    // Tickets follow the order of the enter calls, and declarators in one declaration are
    // initialised left to right, so a comes before b.
    const uint32_t ta = range_lock_enter(t.get(), a, 1), tb = range_lock_enter(t.get(), b, 2);
    const uint32_t tc = range_lock_enter(t.get(), c, 1), td = range_lock_enter(t.get(), d, 1);
    EXPECT_TRUE(range_lock_granted(t.get(), ta));
    EXPECT_FALSE(range_lock_granted(t.get(), tb)) << "its second range overlaps the first holder";
    EXPECT_TRUE(range_lock_granted(t.get(), tc));
    // Nobody granted holds 25 to 26, but b asked earlier for 20 to 30. Letting d pass would allow
    // later arrivals to keep b waiting.
    EXPECT_FALSE(range_lock_granted(t.get(), td)) << "waits behind an earlier waiter";
    const uint32_t gen = t->generation;
    range_lock_leave(t.get(), ta);
    // Leaving changes the generation, which shows a waiter that its grant may have changed.
    EXPECT_NE(t->generation, gen);
    EXPECT_TRUE(range_lock_granted(t.get(), tb));
    // b has moved from waiter to holder and still overlaps d, so d must wait until b leaves too.
    EXPECT_FALSE(range_lock_granted(t.get(), td));
    range_lock_leave(t.get(), tb);
    EXPECT_TRUE(range_lock_granted(t.get(), td));
}

}  // namespace
