// SPDK stand-in: messages, pollers against the fake clock, thread exit, and reactors.
#include "sim/spdk/sim_spdk.h"
#include "spdk/env.h"
#include "spdk/thread.h"
#include "tests/sim/spdk/sim_spdk_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

namespace {

using ThreadTest = SimSpdkTest;

// Both vectors grow together: index i in each describes the same message.
struct Recorder {
    std::vector<int> order;
    std::vector<spdk_thread*> ran_on;
};

struct Note {
    Recorder* r;
    int value;
};

void record(void* arg)
{
    auto* n = static_cast<Note*>(arg);
    n->r->order.push_back(n->value);
    n->r->ran_on.push_back(spdk_get_thread());
}

TEST_F(ThreadTest, MessagesRunInSendingOrderOnTheirThread)
{
    Recorder r;
    std::vector<Note> notes;
    // All notes exist before the first send, because a growing vector would move them and leave
    // queued messages with dangling pointers.
    for (int i = 0; i < 40; ++i)
        notes.push_back(Note{&r, i});
    // Senders on two SPDK threads and off any, interleaved: one FIFO at the receiver.
    for (int i = 0; i < 40; ++i) {
        // Senders repeat as none, threads[1], threads[2]: i = 3 is again sent from outside any
        // SPDK thread.
        spdk_thread* sender = i % 3 == 0 ? nullptr : threads[i % 3];
        on(sender, [&] { ASSERT_EQ(spdk_thread_send_msg(threads[3], record, &notes[i]), 0); });
    }
    // Sending only queues; nothing may run before the poll.
    EXPECT_TRUE(r.order.empty());
    poll();
    ASSERT_EQ(r.order.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(r.order[i], i);
        EXPECT_EQ(r.ran_on[i], threads[3]);
    }
}

TEST_F(ThreadTest, InjectedSendFailureQueuesNothing)
{
    Recorder r;
    Note notes[3] = {{&r, 0}, {&r, 1}, {&r, 2}};
    // The next two sends fail and the third goes through, so only value 2 may be recorded.
    sim_spdk_fail_sends(2);
    EXPECT_EQ(spdk_thread_send_msg(threads[1], record, &notes[0]), -ENOMEM);
    EXPECT_EQ(spdk_thread_send_msg(threads[1], record, &notes[1]), -ENOMEM);
    EXPECT_EQ(spdk_thread_send_msg(threads[1], record, &notes[2]), 0);
    poll();
    EXPECT_EQ(r.order, std::vector<int>{2});
}

struct Counted {
    int calls = 0;
    int unregister_after = -1;  // the poller unregisters itself on this call
    spdk_poller* self = nullptr;
};

int count_poll(void* arg)
{
    auto* c = static_cast<Counted*>(arg);
    // Calls is at least 1 here, so the default of -1 never matches. Unregistering also nulls self,
    // which the tests check.
    if (++c->calls == c->unregister_after)
        spdk_poller_unregister(&c->self);
    return SPDK_POLLER_IDLE;
}

TEST_F(ThreadTest, TimedPollersFireOnceTheirPeriodHasPassed)
{
    Counted every, timed;
    spdk_poller* p_every = nullptr;
    on(threads[0], [&] {
        // Period 0 runs on every poll; the other period is 100000 us, or 100 ms.
        p_every = spdk_poller_register_named(count_poll, &every, 0, "every");
        timed.self = spdk_poller_register(count_poll, &timed, 100000);
    });
    ASSERT_NE(p_every, nullptr);
    ASSERT_NE(timed.self, nullptr);
    struct Step {
        uint64_t advance_us;
        int timed_calls;
    };
    // From registration at tick 0: due at 100 ms, then 100 ms after each run.
    const Step steps[] = {{0, 0}, {99999, 0}, {1, 1}, {50000, 1}, {50000, 2}, {250000, 3}};
    int polls = 0;
    // The polls happen at 0, 99999, 100000, 150000, 200000 and 450000 us. The last jump spans two
    // full periods yet adds one call, since a single poll runs a due poller once.
    for (const Step& s : steps) {
        sim_spdk_clock_advance_us(s.advance_us);
        sim_spdk_poll_thread(threads[0]);
        ++polls;
        EXPECT_EQ(timed.calls, s.timed_calls) << sim_spdk_clock_ticks();
        EXPECT_EQ(every.calls, polls);
    }
    // A poller must be unregistered on the thread that registered it.
    on(threads[0], [&] {
        spdk_poller_unregister(&p_every);
        spdk_poller_unregister(&timed.self);
    });
    EXPECT_EQ(p_every, nullptr);
    EXPECT_EQ(sim_spdk_counts().pollers, 0);
}

TEST_F(ThreadTest, PollerUnregistersItself)
{
    // Advancing 1000 us before each poll makes the timed poller due every time, so both periods
    // reach the third call alike. The seven polls after it would expose a poller that still ran.
    for (uint64_t period : {0u, 1000u}) {
        Counted c;
        c.unregister_after = 3;
        on(threads[2], [&] { c.self = spdk_poller_register(count_poll, &c, period); });
        for (int i = 0; i < 10; ++i) {
            sim_spdk_clock_advance_us(1000);
            sim_spdk_poll_thread(threads[2]);
        }
        EXPECT_EQ(c.calls, 3) << period;
        EXPECT_EQ(c.self, nullptr);
        EXPECT_EQ(sim_spdk_counts().pollers, 0);
    }
}

TEST_F(ThreadTest, ThreadExitWaitsForItsPollers)
{
    Counted c;
    on(threads[1], [&] { c.self = spdk_poller_register(count_poll, &c, 0); });
    // The refused exit must leave the thread usable, as the next step runs on it to unregister the
    // poller.
    EXPECT_EQ(sim_spdk_thread_exit(threads[1]), -EBUSY);
    on(threads[1], [&] { spdk_poller_unregister(&c.self); });
    EXPECT_EQ(sim_spdk_thread_exit(threads[1]), 0);
    // Fills the slot again, because TearDown exits all four threads and expects each exit to
    // succeed.
    threads[1] = sim_spdk_thread_create("t1", 1);
    EXPECT_EQ(sim_spdk_counts().threads, 4);
}

// A message that travels from thread to thread across the reactors, each hop checking where it runs.
struct PingPong {
    // The thread at ring[i] is expected to run on cores[i].
    std::vector<spdk_thread*> ring;
    std::vector<uint32_t> cores;
    // Plain fields suffice for hops_left and at: one message is in flight at a time, and each hop
    // passes them on with its send.
    int hops_left;
    size_t at = 0;
    std::atomic<int> misplaced{0};
    std::promise<void> done;
};

void hop(void* arg)
{
    auto* p = static_cast<PingPong*>(arg);
    if (spdk_get_thread() != p->ring[p->at] || spdk_env_get_current_core() != p->cores[p->at])
        ++p->misplaced;
    // The last hop sends nothing, so no message is left queued when the test is told. With 2000
    // hops, each of the four threads gets 500.
    if (--p->hops_left == 0) {
        p->done.set_value();
        return;
    }
    p->at = (p->at + 1) % p->ring.size();
    // Once this send succeeds the next hop may already be running on another core, so nothing
    // after it touches at or hops_left. A failed send breaks the chain and done is never set.
    if (spdk_thread_send_msg(p->ring[p->at], hop, p) != 0)
        ++p->misplaced;
}

// Stands outside the fixture, which starts the deterministic mode and polls by hand; here the
// reactors run the messages.
TEST(ReactorTest, FourCoresPingPongToTheEndAndStopCleanly)
{
    SimSpdkOptions options{SimSpdkMode::reactors, {{0, 0}, {1, 0}, {2, 1}, {3, 1}}};
    ASSERT_EQ(sim_spdk_init(options), 0);
    PingPong p;
    const char* const names[4] = {"r0", "r1", "r2", "r3"};
    for (uint32_t c = 0; c < 4; ++c) {
        p.ring.push_back(sim_spdk_thread_create(names[c], c));
        p.cores.push_back(c);
        ASSERT_NE(p.ring.back(), nullptr);
    }
    p.hops_left = 2000;
    auto finished = p.done.get_future();
    // Ring and cores are complete before this first message, because the hops read them from other
    // OS threads.
    ASSERT_EQ(spdk_thread_send_msg(p.ring[0], hop, &p), 0);
    // A guard against a hang, not a timing: the hops take milliseconds.
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(p.misplaced.load(), 0);
    // The test exits no thread itself, so the zero count below shows that the shutdown ended all
    // four.
    EXPECT_EQ(sim_spdk_fini(), 0);
    EXPECT_EQ(sim_spdk_counts().threads, 0);
}

}  // namespace
