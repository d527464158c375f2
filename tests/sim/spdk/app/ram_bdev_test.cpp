// SPDK stand-in: RAM bdevs, through the bdev layer as a module's user sees them, with their controls.
#include "sim/spdk/app/ram_bdev.h"
#include "spdk/bdev.h"
#include "spdk/env.h"
#include "tests/sim/spdk/app/spdk_app_fixture.h"

#include <cstring>
#include <vector>

namespace {

// Runs a 64-block RAM bdev through data transfer, splitting, corruption, injected failures, held
// completions, refused submissions and hot removal. The fixture starts the application, creates
// the bdev on thread 0, then opens it on thread 1, where the descriptor, channel and buffer are
// used and released. A submission only queues the work: io_done runs in a later poll() and writes
// to a Done that must still be alive then. The submitting flag is raised around the submission
// call, so a callback that arrives inside it leaves during_submit set.
struct Done {
    int calls = 0;
    bool success = false;
    int status = 0;
    bool submitting = false;
    bool during_submit = false;
};

void io_done(spdk_bdev_io* io, bool success, void* arg)
{
    auto* d = static_cast<Done*>(arg);
    ++d->calls;
    d->success = success;
    // The status has to be copied before spdk_bdev_free_io gives the bdev_io back.
    d->status = io->internal.status;
    d->during_submit = d->during_submit || d->submitting;
    spdk_bdev_free_io(io);
}

void on_event(spdk_bdev_event_type type, spdk_bdev*, void* ctx)
{
    static_cast<std::vector<spdk_bdev_event_type>*>(ctx)->push_back(type);
}

class RamBdevTest : public SpdkAppTest {
protected:
    void SetUp() override
    {
        SpdkAppTest::SetUp();
        ASSERT_EQ(start_app(), 0);
        ASSERT_EQ(init_rc, 0);
        SimRamBdevOptions o;
        o.name = "Ram0";
        o.num_blocks = 64;
        o.block_size = 512;
        o.optimal_io_boundary = 8;
        // Starts at a value that is not 0, so the check below also fails if the lambda did not
        // run.
        int rc = 1;
        on(threads[0], [&] { rc = sim_ram_bdev_create(o); });
        ASSERT_EQ(rc, 0);
        poll();
        on(threads[1], [&] {
            ASSERT_EQ(spdk_bdev_open_ext("Ram0", true, on_event, &events, &desc), 0);
            ch = spdk_bdev_get_io_channel(desc);
            buf = static_cast<uint8_t*>(spdk_dma_zmalloc(16 * 512, 4096, nullptr));
        });
        // A failed ASSERT inside the lambda leaves only the lambda, so SetUp checks the channel
        // again here.
        ASSERT_NE(ch, nullptr);
    }

    void TearDown() override
    {
        // The channel and descriptor go back on the thread that took them, before the base class
        // stops the application. The null checks let a test release them itself.
        on(threads[1], [&] {
            spdk_dma_free(buf);
            if (ch != nullptr)
                spdk_put_io_channel(ch);
            if (desc != nullptr)
                spdk_bdev_close(desc);
        });
        SpdkAppTest::TearDown();
    }

    // Submits on thread 1; the submission's return code.
    int io(bool write, uint64_t offset, uint64_t blocks, Done* d)
    {
        int rc = 0;
        on(threads[1], [&] {
            d->submitting = true;
            rc = write ? spdk_bdev_write_blocks(desc, ch, buf, offset, blocks, io_done, d)
                       : spdk_bdev_read_blocks(desc, ch, buf, offset, blocks, io_done, d);
            d->submitting = false;
        });
        return rc;
    }

    std::vector<spdk_bdev_event_type> events;
    spdk_bdev_desc* desc = nullptr;
    spdk_io_channel* ch = nullptr;
    uint8_t* buf = nullptr;
};

TEST_F(RamBdevTest, CompletesAtALaterPollWithTheData)
{
    ASSERT_TRUE(sim_ram_bdev_log_io("Ram0", true));
    std::memset(buf, 0x5a, 16 * 512);
    Done w;
    // Blocks 4 to 19 cross the boundaries at 8 and 16, which gives parts of 4, 8 and 4 blocks in
    // the log checked below.
    ASSERT_EQ(io(true, 4, 16, &w), 0);
    EXPECT_EQ(w.calls, 0);
    poll();
    EXPECT_EQ(w.calls, 1);
    EXPECT_TRUE(w.success);
    EXPECT_FALSE(w.during_submit);
    // Clears the written pattern, so that the 0x5a found later can only come from the read.
    std::memset(buf, 0, 16 * 512);
    Done r;
    ASSERT_EQ(io(false, 4, 16, &r), 0);
    poll();
    EXPECT_TRUE(r.success);
    EXPECT_EQ(buf[0], 0x5a);
    EXPECT_EQ(buf[16 * 512 - 1], 0x5a);
    // Split at the optimal I/O boundary of 8 blocks before the bdev received them.
    EXPECT_EQ(sim_ram_bdev_io_log("Ram0"),
              (std::vector<SimRamIo>{{SPDK_BDEV_IO_TYPE_WRITE, 4, 4},
                                     {SPDK_BDEV_IO_TYPE_WRITE, 8, 8},
                                     {SPDK_BDEV_IO_TYPE_WRITE, 16, 4},
                                     {SPDK_BDEV_IO_TYPE_READ, 4, 4},
                                     {SPDK_BDEV_IO_TYPE_READ, 8, 8},
                                     {SPDK_BDEV_IO_TYPE_READ, 16, 4}}));

    // Behind the caller's back: one byte changes, and a read shows it.
    ASSERT_TRUE(sim_ram_bdev_corrupt("Ram0", 5 * 512 + 3));
    // The bdev has 64 * 512 = 32768 bytes, so this offset is the first one past its end.
    EXPECT_FALSE(sim_ram_bdev_corrupt("Ram0", 64 * 512));
    Done again;
    // The read starts at block 5, so the changed byte, 3 bytes into that block, lands in buf[3].
    ASSERT_EQ(io(false, 5, 1, &again), 0);
    poll();
    // The operator ~ promotes to int, so the cast is needed to compare with the byte 0xa5.
    EXPECT_EQ(buf[3], static_cast<uint8_t>(~0x5a));
    EXPECT_EQ(buf[2], 0x5a);
    uint64_t bytes = 0;
    EXPECT_NE(sim_ram_bdev_memory("Ram0", &bytes), nullptr);
    EXPECT_EQ(bytes, 64u * 512);
}

TEST_F(RamBdevTest, InjectedFailuresHeldCompletionsAndRefusals)
{
    ASSERT_TRUE(sim_ram_bdev_fail_next("Ram0", SPDK_BDEV_IO_TYPE_READ, 1, SPDK_BDEV_IO_STATUS_NVME_ERROR));
    Done failed, next;
    ASSERT_EQ(io(false, 0, 1, &failed), 0);
    // The injected count is 1, so the first read uses it up and this one succeeds.
    ASSERT_EQ(io(false, 0, 1, &next), 0);
    poll();
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.status, SPDK_BDEV_IO_STATUS_NVME_ERROR);
    EXPECT_TRUE(next.success);

    ASSERT_TRUE(sim_ram_bdev_hold("Ram0", true));
    Done held;
    ASSERT_EQ(io(true, 0, 1, &held), 0);
    poll();
    EXPECT_EQ(held.calls, 0);
    ASSERT_TRUE(sim_ram_bdev_hold("Ram0", false));
    poll();
    EXPECT_EQ(held.calls, 1);

    // A refused submission sends the caller through spdk_bdev_queue_io_wait; its entry is called back
    // at the thread's next iteration, and the retry goes through.
    ASSERT_TRUE(sim_ram_bdev_refuse_next("Ram0", 1));
    Done refused;
    ASSERT_EQ(io(true, 0, 1, &refused), -ENOMEM);
    struct Retry {
        spdk_bdev_desc* desc;
        spdk_io_channel* ch;
        uint8_t* buf;
        Done* done;
        int rc = 1;
    } retry{desc, ch, buf, &refused};
    // Both entry and retry live on the stack and are used by the callback during poll(), so they
    // must stay in scope until it returns.
    spdk_bdev_io_wait_entry entry{};
    on(threads[1], [&] {
        entry.bdev = spdk_bdev_desc_get_bdev(desc);
        entry.cb_arg = &retry;
        entry.cb_fn = [](void* arg) {
            auto* r = static_cast<Retry*>(arg);
            r->rc = spdk_bdev_write_blocks(r->desc, r->ch, r->buf, 0, 1, io_done, r->done);
        };
        EXPECT_EQ(spdk_bdev_queue_io_wait(entry.bdev, ch, &entry), 0);
    });
    poll();
    EXPECT_EQ(retry.rc, 0);
    // One call in all: the refused submission did not call io_done, only the retry did.
    EXPECT_EQ(refused.calls, 1);
    EXPECT_TRUE(refused.success);

    EXPECT_FALSE(sim_ram_bdev_hold("Nope", true));
}

TEST_F(RamBdevTest, DeleteIsAHotRemoval)
{
    // The callback overwrites this with its return code, so 1 means that the deletion has not
    // finished.
    int deleted = 1;
    on(threads[0], [&] {
        ASSERT_EQ(sim_ram_bdev_delete("Ram0", [](void* arg, int rc) { *static_cast<int*>(arg) = rc; }, &deleted), 0);
    });
    poll();
    EXPECT_EQ(events, std::vector<spdk_bdev_event_type>{SPDK_BDEV_EVENT_REMOVE});
    EXPECT_EQ(deleted, 1);  // held open by our descriptor
    on(threads[1], [&] {
        spdk_put_io_channel(ch);
        spdk_bdev_close(desc);
    });
    // Nulled so that TearDown does not release the channel and descriptor a second time.
    ch = nullptr;
    desc = nullptr;
    poll();
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(result("bdev_get_bdevs"), json::array());
    on(threads[0], [&] { EXPECT_EQ(sim_ram_bdev_delete("Ram0", nullptr, nullptr), -ENODEV); });
}

}  // namespace
