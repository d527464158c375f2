// SPDK stand-in: I/O devices and their per-thread channels.
#include "spdk/thread.h"
#include "tests/sim/spdk/sim_spdk_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A device that records where its channels are made and destroyed.
struct Device {
    // One call of create or destroy, with the SPDK thread it ran on and the channel context it was
    // given.
    struct Event {
        bool create;
        spdk_thread* thread;
        void* ctx;
    };
    std::vector<Event> events;
    // What create returns; a non-zero value makes the channel's construction fail.
    int create_rc = 0;
    std::vector<spdk_thread*> unregistered_on;
};

// Marks the context with a value that destroy looks for, and records the call before returning
// create_rc, so a failing construction is recorded too.
int create(void* io_device, void* ctx)
{
    auto* d = static_cast<Device*>(io_device);
    d->events.push_back({true, spdk_get_thread(), ctx});
    *static_cast<uint64_t*>(ctx) = 0x5eed;
    return d->create_rc;
}

// The mark must still be there, which shows that the context handed to create lasted unchanged
// until destruction.
void destroy(void* io_device, void* ctx)
{
    auto* d = static_cast<Device*>(io_device);
    EXPECT_EQ(*static_cast<uint64_t*>(ctx), 0x5eedu);
    d->events.push_back({false, spdk_get_thread(), ctx});
}

void unregistered(void* io_device) { static_cast<Device*>(io_device)->unregistered_on.push_back(spdk_get_thread()); }

// Registers dev from threads[0] before each test. Its address identifies the device in every call,
// and each test has to put its channels, unregister and poll before it ends.
class IoChannelTest : public SimSpdkTest {
protected:
    void SetUp() override
    {
        SimSpdkTest::SetUp();
        on(threads[0], [&] { spdk_io_device_register(&dev, create, destroy, sizeof(uint64_t), "dev"); });
    }

    // Returns null when no channel can be had; otherwise each call takes one reference, which
    // needs its own put on the same thread.
    spdk_io_channel* get(int t)
    {
        spdk_io_channel* ch = nullptr;
        on(threads[t], [&] { ch = spdk_get_io_channel(&dev); });
        return ch;
    }
    void put(int t, spdk_io_channel* ch)
    {
        on(threads[t], [&] { spdk_put_io_channel(ch); });
    }
    // Only starts the removal: the callback comes from a later poll, and not before the last
    // channel is gone.
    void unregister(int t)
    {
        on(threads[t], [&] { spdk_io_device_unregister(&dev, unregistered); });
    }

    Device dev;
};

TEST_F(IoChannelTest, OneCountedChannelPerThreadDestroyedLaterOnItsThread)
{
    spdk_io_channel* a = get(0);
    ASSERT_NE(a, nullptr);
    // The same channel again, now with two references, so two puts are needed below; create has
    // run once for this thread.
    EXPECT_EQ(get(0), a);
    spdk_io_channel* b = get(1);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    ASSERT_EQ(dev.events.size(), 2u);
    EXPECT_EQ(dev.events[0].thread, threads[0]);
    EXPECT_EQ(dev.events[1].thread, threads[1]);
    EXPECT_EQ(spdk_io_channel_get_thread(a), threads[0]);
    EXPECT_EQ(spdk_io_channel_get_io_device(a), &dev);
    EXPECT_EQ(spdk_io_channel_get_ctx(a), dev.events[0].ctx);
    EXPECT_EQ(spdk_io_channel_from_ctx(dev.events[0].ctx), a);

    put(0, a);
    poll();
    EXPECT_EQ(dev.events.size(), 2u);  // still one reference
    put(0, a);
    EXPECT_EQ(dev.events.size(), 2u);  // the destruction waits for the thread's next poll
    poll();
    ASSERT_EQ(dev.events.size(), 3u);
    EXPECT_FALSE(dev.events[2].create);
    EXPECT_EQ(dev.events[2].thread, threads[0]);

    // Taken again before its destruction ran, a channel lives on.
    put(1, b);
    // The put dropped the only reference and left a destruction pending. This get comes before the
    // poll, so the poll destroys nothing and the events stay at 3; the next put and poll bring the
    // fourth.
    EXPECT_EQ(get(1), b);
    poll();
    EXPECT_EQ(dev.events.size(), 3u);
    put(1, b);
    poll();
    EXPECT_EQ(dev.events.size(), 4u);
    EXPECT_EQ(sim_spdk_counts().channels, 0);
    unregister(0);
    poll();
}

TEST_F(IoChannelTest, FailedConstructorGivesNoChannel)
{
    dev.create_rc = -1;
    EXPECT_EQ(get(2), nullptr);
    EXPECT_EQ(sim_spdk_counts().channels, 0);
    dev.create_rc = 0;
    spdk_io_channel* ch = get(2);
    ASSERT_NE(ch, nullptr);
    put(2, ch);
    unregister(2);
    poll();
    // The callback runs on the thread that unregistered, threads[2], not on threads[0], which
    // registered the device.
    EXPECT_EQ(dev.unregistered_on, std::vector<spdk_thread*>{threads[2]});
}

TEST_F(IoChannelTest, UnregisterCompletesOnTheCallerAfterTheLastChannel)
{
    spdk_io_channel* ch = get(1);
    unregister(0);
    EXPECT_EQ(get(2), nullptr);  // no new channel of an unregistered device
    poll();
    EXPECT_TRUE(dev.unregistered_on.empty());
    put(1, ch);
    poll();
    // One creation and one destruction, both for ch: the refused get on threads[2] never reached
    // create.
    ASSERT_EQ(dev.events.size(), 2u);
    EXPECT_EQ(dev.events[1].thread, threads[1]);
    EXPECT_EQ(dev.unregistered_on, std::vector<spdk_thread*>{threads[0]});
    EXPECT_EQ(sim_spdk_counts().io_devices, 0);
}

// State of one iteration, passed as its context to visit and visited_all; it must outlive the poll
// that completes the iteration.
struct Visit {
    std::vector<spdk_thread*> visited;
    bool on_own_thread = true;
    // Null matches no visited thread, so by default the iteration goes through all the channels.
    spdk_thread* stop_on = nullptr;
    int stop_status = 0;
    std::vector<std::pair<spdk_thread*, int>> completions;
};

void visit(spdk_io_channel_iter* i)
{
    auto* v = static_cast<Visit*>(spdk_io_channel_iter_get_ctx(i));
    spdk_io_channel* ch = spdk_io_channel_iter_get_channel(i);
    v->visited.push_back(spdk_get_thread());
    v->on_own_thread = v->on_own_thread && spdk_io_channel_get_thread(ch) == spdk_get_thread();
    // Every visit must call this, or the iteration neither moves on nor completes. A non-zero
    // status ends it early and is handed to visited_all.
    spdk_for_each_channel_continue(i, spdk_get_thread() == v->stop_on ? v->stop_status : 0);
}

void visited_all(spdk_io_channel_iter* i, int status)
{
    auto* v = static_cast<Visit*>(spdk_io_channel_iter_get_ctx(i));
    v->completions.emplace_back(spdk_get_thread(), status);
}

TEST_F(IoChannelTest, ForEachChannelVisitsEachOnItsThreadAndCompletesOnTheCaller)
{
    spdk_io_channel* chs[3] = {get(0), get(1), get(2)};
    struct Case {
        int stop_on;  // -1: none
        int status;
        size_t visits;
    };
    // The second case stops on threads[1] with -5: threads[0] and threads[1] are visited,
    // threads[2] is not, and the completion carries -5.
    for (Case c : {Case{-1, 0, 3}, Case{1, -5, 2}}) {
        Visit v;
        if (c.stop_on >= 0) {
            v.stop_on = threads[c.stop_on];
            v.stop_status = c.status;
        }
        // The caller holds no channel itself, so a completion on threads[3] shows that control
        // came back to it rather than staying on the last visited thread.
        on(threads[3], [&] { spdk_for_each_channel(&dev, visit, &v, visited_all); });
        // The call only starts the iteration; the visits and the completion happen in the poll.
        EXPECT_TRUE(v.visited.empty());
        poll();
        std::vector<spdk_thread*> expected(threads, threads + c.visits);
        EXPECT_EQ(v.visited, expected);
        EXPECT_TRUE(v.on_own_thread);
        ASSERT_EQ(v.completions.size(), 1u);
        EXPECT_EQ(v.completions[0], std::make_pair(threads[3], c.status));
    }
    // A channel released while the iteration is on its way is skipped.
    Visit v;
    on(threads[3], [&] { spdk_for_each_channel(&dev, visit, &v, visited_all); });
    // Released after the iteration began but before any visit, so only threads[1] and threads[2]
    // are visited.
    put(0, chs[0]);
    poll();
    EXPECT_EQ(v.visited, (std::vector<spdk_thread*>{threads[1], threads[2]}));
    put(1, chs[1]);
    put(2, chs[2]);
    unregister(3);
    poll();
}

}  // namespace
