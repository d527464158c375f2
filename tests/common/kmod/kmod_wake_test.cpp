/*
 * Checks which queue words of a wake page move when a member queue completes or a group queue's
 * doorbell rings. Each check samples the words, runs one ring call and samples again, so it sees
 * which words changed but not how often. The route set beforehand decides which warps' words a
 * member completion reaches.
 */
#include "common/kmod/qorin_kmod_wake.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

namespace {

// The queue words a call rang (their sequences moved).
template <typename Ring>
std::set<unsigned> rung_words(QorinKmodWakePage& page, Ring ring) {
    std::vector<uint32_t> before;
    for (const WakeChannel& w : page.queue) before.push_back(w.sample());
    ring();
    std::set<unsigned> rung;
    for (unsigned i = 0; i < QORIN_WAKE_QUEUES; ++i)
        if (page.queue[i].sample() != before[i]) rung.insert(i);
    return rung;
}

// Queue ids count from 1 and words from 0, hence q - 1; an id of 0 would wrap. Ids a multiple of
// QORIN_WAKE_QUEUES apart share a word, and the set merges them.
std::set<unsigned> words_of(std::initializer_list<unsigned> dg_qids) {
    std::set<unsigned> s;
    for (unsigned q : dg_qids) s.insert((q - 1) % QORIN_WAKE_QUEUES);
    return s;
}

TEST(KmodWakePage, AMemberCompletionRingsTheWarpsThatReapItsQueue) {
    struct Case {
        uint32_t warps, member_queues, member_qid;
        std::set<unsigned> words;
    };
    std::set<unsigned> every;
    for (unsigned i = 0; i < QORIN_WAKE_QUEUES; ++i) every.insert(i);
    std::set<unsigned> odd_qids;  // 64 warps on 2 member queues: queue 1 is reaped by qids 1, 3, ..., 63
    for (unsigned q = 1; q <= 63; q += 2) odd_qids.insert((q - 1) % QORIN_WAKE_QUEUES);
    // In the third case, qids 2 and 6 both map to member queue 2, as (6 - 1) % 4 + 1 = 2.
    const std::vector<Case> cases = {
        {0, 0, 1, every},               // no route published yet
        {4, 4, 3, words_of({3})},       // one warp per member queue
        {8, 4, 2, words_of({2, 6})},    // two warps share member queue 2
        {3, 4, 4, {}},                  // no warp reaps member queue 4
        {64, 2, 1, odd_qids},
    };
    for (const Case& c : cases) {
        auto page = std::make_unique<QorinKmodWakePage>();
        page->set_route(c.warps, c.member_queues);
        EXPECT_EQ(rung_words(*page, [&] { page->ring_member_queue(c.member_qid); }), c.words)
            << c.warps << " warps, " << c.member_queues << " member queues, queue " << c.member_qid;
    }
}

TEST(KmodWakePage, AGroupDoorbellRingsItsQueuesWarpOnly) {
    auto page = std::make_unique<QorinKmodWakePage>();
    page->set_route(4, 4);
    EXPECT_EQ(rung_words(*page, [&] { page->ring_dg_queue(2); }), words_of({2}));
    // Here (QORIN_WAKE_QUEUES + 2 - 1) % QORIN_WAKE_QUEUES is 1, the word of queue 2.
    EXPECT_EQ(rung_words(*page, [&] { page->ring_dg_queue(QORIN_WAKE_QUEUES + 2); }), words_of({2}));
}

}  // namespace
