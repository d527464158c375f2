// SPDK stand-in: the bdev layer's module and bdev life, and its I/O path.
#include "spdk/bdev.h"
#include "spdk/bdev_module.h"
#include "spdk/env.h"
#include "tests/sim/spdk/sim_spdk_fixture.h"
#include "tests/sim/spdk/test_bdev_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the bdev layer from both ends: as the caller that opens, submits and closes, and as the
// module that receives the I/O and decides when it completes. The helpers run their calls on a
// chosen thread through on(), and poll() lets deferred work such as examines, events and callbacks
// happen. An I/O goes from read() to the module, is fetched with pop() and ended with complete(),
// after which io_done fills a Done. The global test_modules carries the call log, the submit hook
// and the init result, so it is reset before the subsystem starts. The fixtures build on one
// another: subsystem, open bdev, small pool.
struct Events {
    std::vector<std::pair<spdk_bdev_event_type, spdk_thread*>> seen;
};

void on_event(spdk_bdev_event_type type, spdk_bdev*, void* ctx)
{
    // The current thread is kept with the event so that a test can check that it arrived on the
    // thread that opened the descriptor.
    static_cast<Events*>(ctx)->seen.emplace_back(type, spdk_get_thread());
}

// What a caller of the bdev API sees of one I/O.
struct Done {
    int calls = 0;
    bool success = false;
    spdk_thread* thread = nullptr;
    bool submitting = false;  // set around the submission call: a callback inside it is a fault
    bool during_submit = false;
};

void io_done(spdk_bdev_io* io, bool success, void* arg)
{
    auto* d = static_cast<Done*>(arg);
    ++d->calls;
    d->success = success;
    d->thread = spdk_get_thread();
    d->during_submit = d->during_submit || d->submitting;
    // The caller owns the bdev_io once it has completed and must free it. With an empty pool, this
    // is also what wakes a waiter.
    spdk_bdev_free_io(io);
}

class BdevTest : public SimSpdkTest {
protected:
    void SetUp() override
    {
        // The log, hook and init result are global and would otherwise carry over from the
        // previous test. This comes first because starting the subsystem already writes to the
        // log.
        test_modules = {};
        SimSpdkTest::SetUp();
        start_subsystem();
    }

    void start_subsystem()
    {
        int rc = 1;
        on(threads[0], [&] { sim_spdk_bdev_subsystem_init([&rc](int r) { rc = r; }); });
        poll();
        // Compares with the configured result and not with 0, so the same helper serves a start
        // that is meant to fail.
        ASSERT_EQ(rc, test_modules.init_rc);
        // Set after a failed init as well, because the modules still have to be stopped then.
        running = true;
    }

    void stop_subsystem()
    {
        bool done = false;
        on(threads[0], [&] { sim_spdk_bdev_subsystem_fini([&done] { done = true; }); });
        poll();
        // The callback writes to a local variable, so the stop has to finish within the poll()
        // above.
        EXPECT_TRUE(done);
        running = false;
    }

    void TearDown() override
    {
        // Removes the test's own submit function before the subsystem is stopped.
        test_modules.submit = nullptr;
        if (running)
            stop_subsystem();
        SimSpdkTest::TearDown();
    }

    int add(test_bdev& tb, const char* name, uint64_t blocks = 1024)
    {
        names.emplace_back(name);
        test_bdev_init(&tb, names.back().data(), blocks, 4096);
        int rc = 0;
        on(threads[0], [&] { rc = spdk_bdev_register(&tb.bdev); });
        // Registration leaves the examine to a later iteration, so polling here means that it has
        // run by the time add() returns, unless the test holds it.
        poll();
        return rc;
    }

    void remove(test_bdev& tb)
    {
        on(threads[0], [&] { spdk_bdev_unregister(&tb.bdev, nullptr, nullptr); });
        poll();
    }

    spdk_bdev_desc* open(int t, const char* name, bool write = true, Events* events = nullptr)
    {
        // Receives the events of tests that do not look at them. It is static because events can
        // arrive long after open() has returned.
        static Events ignored;
        spdk_bdev_desc* desc = nullptr;
        int rc = 0;
        on(threads[t], [&] { rc = spdk_bdev_open_ext(name, write, on_event, events ? events : &ignored, &desc); });
        EXPECT_EQ(rc, 0) << name;
        return desc;
    }

    void close(int t, spdk_bdev_desc* desc)
    {
        on(threads[t], [&] { spdk_bdev_close(desc); });
    }

    spdk_io_channel* channel(int t, spdk_bdev_desc* desc)
    {
        spdk_io_channel* ch = nullptr;
        on(threads[t], [&] { ch = spdk_bdev_get_io_channel(desc); });
        return ch;
    }

    void put(int t, spdk_io_channel* ch)
    {
        on(threads[t], [&] { spdk_put_io_channel(ch); });
    }

    // Submits on thread t with the callback guard around the call.
    int read(int t, spdk_bdev_desc* desc, spdk_io_channel* ch, iovec* iov, int iovcnt, uint64_t offset, uint64_t num,
             Done& d)
    {
        int rc = 0;
        // The flag covers just the submission call itself. A callback that runs before the call
        // returns therefore sets during_submit.
        on(threads[t], [&] {
            d.submitting = true;
            rc = spdk_bdev_readv_blocks(desc, ch, iov, iovcnt, offset, num, io_done, &d);
            d.submitting = false;
        });
        return rc;
    }

    // The oldest I/O that the module holds on thread t.
    spdk_bdev_io* pop(int t)
    {
        spdk_bdev_io* io = nullptr;
        // A null result is reported as a failure but still returned, so a test that goes on to
        // read the I/O has to check it first.
        on(threads[t], [&] { io = test_pop(); });
        EXPECT_NE(io, nullptr);
        return io;
    }

    void complete(int t, spdk_bdev_io* io, spdk_bdev_io_status status = SPDK_BDEV_IO_STATUS_SUCCESS)
    {
        // Tests look at d.calls right after this without polling, so they expect io_done to have
        // run by the time it returns.
        on(threads[t], [&] { spdk_bdev_io_complete(io, status); });
    }

    std::vector<std::string> names = std::vector<std::string>(0);
    bool running = false;
};

TEST_F(BdevTest, ModulesStartInRegistrationOrderAndStopInReverseAfterTheBdevs)
{
    EXPECT_STREQ(test_modules.log, "init:sim_test init:sim_test_examiner ");
    test_bdev tb;
    ASSERT_EQ(add(tb, "left"), 0);
    // Empties the log so that the next comparison sees only what the stop adds.
    test_modules.log[0] = '\0';
    // sim_test's fini is asynchronous: the stop ends only after its fini_done.
    stop_subsystem();
    // The bdev was still registered, so the stop destructs it first. Then the examiner, which was
    // initialized last, is finished first.
    EXPECT_STREQ(test_modules.log, "destruct:left fini:sim_test_examiner fini:sim_test fini_done ");
}

TEST_F(BdevTest, FailedModuleInitFailsTheStartAndStillStops)
{
    // SetUp has already started the subsystem successfully, so it has to be stopped before a start
    // with another init result can be tried.
    stop_subsystem();
    test_modules = {};
    test_modules.init_rc = -EIO;
    start_subsystem();
    // Both modules log their init although the start fails, and both are expected to log their
    // fini at the stop.
    EXPECT_STREQ(test_modules.log, "init:sim_test init:sim_test_examiner ");
    test_modules.log[0] = '\0';
    stop_subsystem();
    EXPECT_STREQ(test_modules.log, "fini:sim_test_examiner fini:sim_test fini_done ");
}

TEST_F(BdevTest, RegistrationExaminesAndKeepsNamesAndUuidsUnique)
{
    test_bdev a, b, same_name, same_uuid, nameless;
    // Pointers from data() are handed out below. A growing vector would move its strings, and a
    // short string keeps its characters inside the object, so the room is reserved up front for
    // the four names added here.
    names.reserve(8);
    names.emplace_back("b0");
    test_bdev_init(&a, names.back().data(), 64, 4096);
    on(threads[0], [&] { ASSERT_EQ(spdk_bdev_register(&a.bdev), 0); });
    EXPECT_STREQ(test_modules.log, "init:sim_test init:sim_test_examiner ");  // examined later
    poll();
    EXPECT_STREQ(test_modules.log, "init:sim_test init:sim_test_examiner examine:b0 ");
    EXPECT_EQ(sim_spdk_counts().examines_pending, 0);

    // With this set the examiner does not finish its examine, so the count stays at 1 until
    // test_release_examine() is called.
    test_modules.hold_examine = 1;
    ASSERT_EQ(add(b, "b1"), 0);
    EXPECT_EQ(sim_spdk_counts().examines_pending, 1);
    on(threads[0], [] { test_release_examine(); });
    EXPECT_EQ(sim_spdk_counts().examines_pending, 0);

    EXPECT_EQ(add(same_name, "b0"), -EEXIST);
    names.emplace_back("b2");
    test_bdev_init(&same_uuid, names.back().data(), 64, 4096);
    // The name b2 is new, so only the copied UUID can cause the refusal.
    same_uuid.bdev.uuid = a.bdev.uuid;  // a got a random one
    on(threads[0], [&] { EXPECT_EQ(spdk_bdev_register(&same_uuid.bdev), -EEXIST); });
    test_bdev_init(&nameless, nullptr, 64, 4096);
    on(threads[0], [&] { EXPECT_EQ(spdk_bdev_register(&nameless.bdev), -EINVAL); });

    char uuid[SPDK_UUID_STRING_LEN];
    ASSERT_EQ(spdk_uuid_fmt_lower(uuid, sizeof uuid, &a.bdev.uuid), 0);
    // The lower-case text of the UUID works as a second name for the bdev, and the descriptor
    // leads to the same object.
    spdk_bdev_desc* by_alias = open(1, uuid, false);
    ASSERT_NE(by_alias, nullptr);
    EXPECT_EQ(spdk_bdev_desc_get_bdev(by_alias), &a.bdev);
    close(1, by_alias);
    remove(a);
    remove(b);
    EXPECT_EQ(sim_spdk_counts().bdevs, 0);
}

TEST_F(BdevTest, UnregisterRemovesEveryDescriptorAndDestructsAfterTheLastClose)
{
    test_bdev tb;
    ASSERT_EQ(add(tb, "b0"), 0);
    Events e0, e1;
    spdk_bdev_desc* d0 = open(0, "b0", true, &e0);
    spdk_bdev_desc* d1 = open(1, "b0", false, &e1);
    struct Unregistered {
        std::vector<int> rcs;
        std::vector<spdk_thread*> threads;
        // Holds the destruct count at the moment of the callback, which shows whether the destruct
        // came before it. The -1 means that no callback has run.
        int destructs_then = -1;
        test_bdev* tb;
    } u{{}, {}, -1, &tb};
    auto cb = [](void* arg, int rc) {
        auto* u = static_cast<Unregistered*>(arg);
        u->rcs.push_back(rc);
        u->threads.push_back(spdk_get_thread());
        u->destructs_then = u->tb->destructs;
    };
    // Two descriptors are still open, so this unregistration cannot finish yet. From here on the
    // name can no longer be opened, although the bdev has not been destructed.
    on(threads[2], [&] { spdk_bdev_unregister(&tb.bdev, cb, &u); });
    on(threads[3], [&] {
        spdk_bdev_desc* again = nullptr;
        EXPECT_EQ(spdk_bdev_open_ext("b0", false, on_event, &e0, &again), -ENODEV);
        spdk_bdev_unregister(&tb.bdev, cb, &u);
    });
    poll();
    using Seen = std::vector<std::pair<spdk_bdev_event_type, spdk_thread*>>;
    EXPECT_EQ(e0.seen, (Seen{{SPDK_BDEV_EVENT_REMOVE, threads[0]}}));
    EXPECT_EQ(e1.seen, (Seen{{SPDK_BDEV_EVENT_REMOVE, threads[1]}}));
    EXPECT_EQ(u.rcs, std::vector<int>{-EBUSY});  // the second unregistration
    close(0, d0);
    poll();
    EXPECT_EQ(tb.destructs, 0);
    close(1, d1);
    poll();
    EXPECT_EQ(tb.destructs, 1);
    EXPECT_EQ(u.rcs, (std::vector<int>{-EBUSY, 0}));
    // The callback returns to the thread that asked for the unregistration, thread 2, although the
    // last close happened on thread 1.
    EXPECT_EQ(u.threads.back(), threads[2]);
    EXPECT_EQ(u.destructs_then, 1);
    // The name is free again.
    ASSERT_EQ(add(tb, "b0"), 0);
    remove(tb);
}

TEST_F(BdevTest, OpenUnregisterByNameAndClaimRefusals)
{
    test_bdev tb;
    ASSERT_EQ(add(tb, "b0"), 0);
    on(threads[0], [&] {
        spdk_bdev_desc* desc = nullptr;
        EXPECT_EQ(spdk_bdev_open_ext("nope", false, on_event, nullptr, &desc), -ENODEV);
        // The name exists, so the refusal comes from the missing event callback.
        EXPECT_EQ(spdk_bdev_open_ext("b0", false, nullptr, nullptr, &desc), -EINVAL);
        EXPECT_EQ(spdk_bdev_unregister_by_name("nope", &test_module, nullptr, nullptr), -ENODEV);
        // The bdev belongs to test_module. Asked for with another module, it is reported as not
        // found.
        EXPECT_EQ(spdk_bdev_unregister_by_name("b0", &test_examiner, nullptr, nullptr), -ENODEV);
    });

    spdk_bdev_desc* reader = open(1, "b0", false);
    on(threads[1], [&] {
        // While the claim holds, a second claim and a new writable open are both refused with
        // -EPERM.
        EXPECT_EQ(spdk_bdev_module_claim_bdev(&tb.bdev, reader, &test_examiner), 0);
        EXPECT_EQ(spdk_bdev_module_claim_bdev(&tb.bdev, nullptr, &test_module), -EPERM);
        spdk_bdev_desc* writer = nullptr;
        EXPECT_EQ(spdk_bdev_open_ext("b0", true, on_event, nullptr, &writer), -EPERM);
    });
    // The claim made the reader's descriptor writable.
    spdk_io_channel* ch = channel(1, reader);
    Done d;
    // SPDK accepts a flush only on a writable descriptor, so a return of 0 shows that the one
    // opened read-only has changed.
    on(threads[1], [&] { EXPECT_EQ(spdk_bdev_flush_blocks(reader, ch, 0, 1, io_done, &d), 0); });
    complete(1, pop(1));
    EXPECT_EQ(d.calls, 1);
    EXPECT_TRUE(d.success);
    put(1, ch);
    on(threads[1], [&] {
        spdk_bdev_module_release_bdev(&tb.bdev);
        // The same claim that was refused above succeeds once the first has been released.
        EXPECT_EQ(spdk_bdev_module_claim_bdev(&tb.bdev, nullptr, &test_module), 0);
        spdk_bdev_module_release_bdev(&tb.bdev);
    });
    close(1, reader);
    on(threads[0], [] { EXPECT_EQ(spdk_bdev_unregister_by_name("b0", &test_module, nullptr, nullptr), 0); });
    poll();
    EXPECT_EQ(tb.destructs, 1);
}

// A bdev with one open descriptor and a channel on thread 1, for the I/O path.
class BdevIoTest : public BdevTest {
protected:
    void SetUp() override
    {
        BdevTest::SetUp();
        ASSERT_EQ(add(tb, "io0"), 0);
        desc = open(1, "io0");
        ch = channel(1, desc);
        ASSERT_NE(ch, nullptr);
        // Room for 64 blocks of 4096 bytes, aligned to a block so that a test can misalign a
        // buffer on purpose by adding an offset.
        data = static_cast<uint8_t*>(spdk_dma_zmalloc(64 * 4096, 4096, nullptr));
        ASSERT_NE(data, nullptr);
    }

    // The channel and descriptor go first, since the unregistration in remove() cannot destruct
    // the bdev while a descriptor is open.
    void TearDown() override
    {
        if (ch != nullptr)
            put(1, ch);
        if (desc != nullptr)
            close(1, desc);
        spdk_dma_free(data);
        remove(tb);
        BdevTest::TearDown();
    }

    test_bdev tb;
    spdk_bdev_desc* desc = nullptr;
    spdk_io_channel* ch = nullptr;
    uint8_t* data = nullptr;
};

TEST_F(BdevIoTest, ModuleSeesTheRequestAndTheCallerItsCompletion)
{
    // One block and two blocks with a gap between them in memory, together the 3 blocks that the
    // read asks for.
    iovec iov[2] = {{data, 4096}, {data + 8192, 2 * 4096}};
    Done d;
    ASSERT_EQ(read(1, desc, ch, iov, 2, 5, 3, d), 0);
    spdk_bdev_io* io = pop(1);
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->type, SPDK_BDEV_IO_TYPE_READ);
    EXPECT_EQ(io->bdev, &tb.bdev);
    EXPECT_EQ(io->u.bdev.offset_blocks, 5u);
    EXPECT_EQ(io->u.bdev.num_blocks, 3u);
    // The module gets the caller's own array and not a copy, so the array must live until the I/O
    // completes.
    EXPECT_EQ(io->u.bdev.iovs, iov);
    EXPECT_EQ(io->u.bdev.iovcnt, 2);
    EXPECT_EQ(io->u.bdev.md_buf, nullptr);
    EXPECT_EQ(io->internal.status, SPDK_BDEV_IO_STATUS_PENDING);
    EXPECT_EQ(spdk_bdev_io_get_thread(io), threads[1]);
    complete(1, io);
    EXPECT_EQ(d.calls, 1);
    EXPECT_TRUE(d.success);
    EXPECT_EQ(d.thread, threads[1]);

    // Refusals at submission.
    spdk_bdev_desc* reader = open(1, "io0", false);
    on(threads[1], [&] {
        EXPECT_EQ(spdk_bdev_write_blocks(reader, ch, data, 0, 1, io_done, &d), -EBADF);
        // The bdev has 1024 blocks, and 1020 + 5 = 1025 is one too many.
        EXPECT_EQ(spdk_bdev_read_blocks(desc, ch, data, 1020, 5, io_done, &d), -EINVAL);
        EXPECT_EQ(spdk_bdev_unmap_blocks(desc, ch, 0, 0, io_done, &d), -EINVAL);
    });
    close(1, reader);
}

// Completes with a failure, so the test can also see that the status survives the delayed
// delivery.
void complete_at_once(spdk_io_channel*, spdk_bdev_io* io) { spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_FAILED); }

TEST_F(BdevIoTest, CompletionInsideSubmitReachesTheCallerAfterSubmitReturns)
{
    test_modules.submit = complete_at_once;
    iovec iov{data, 4096};
    Done d;
    ASSERT_EQ(read(1, desc, ch, &iov, 1, 0, 1, d), 0);
    // The module has already completed the I/O, but the caller must not hear of it before its
    // submission call has returned.
    EXPECT_EQ(d.calls, 0);
    poll();
    EXPECT_EQ(d.calls, 1);
    EXPECT_FALSE(d.during_submit);
    EXPECT_FALSE(d.success);
}

int g_nomem_left = 0;
std::vector<uint64_t> g_submitted;

// Logs the offset of each submission, including repeated ones, then answers the first g_nomem_left
// of them with NOMEM and holds the rest for pop().
void nomem_then_hold(spdk_io_channel* ch, spdk_bdev_io* io)
{
    g_submitted.push_back(io->u.bdev.offset_blocks);
    if (g_nomem_left > 0) {
        --g_nomem_left;
        spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_NOMEM);
        return;
    }
    test_hold(ch, io);
}

TEST_F(BdevIoTest, NomemIsSubmittedAgainWhenAnotherIoCompletes)
{
    test_modules.submit = nomem_then_hold;
    g_submitted.clear();
    iovec iov{data, 4096};
    Done held, kept;
    ASSERT_EQ(read(1, desc, ch, &iov, 1, 1, 1, held), 0);
    // Armed only after the first read is held, so the second read is the one refused while another
    // I/O is outstanding.
    g_nomem_left = 1;
    ASSERT_EQ(read(1, desc, ch, &iov, 1, 2, 1, kept), 0);
    poll();
    EXPECT_EQ(g_submitted, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(kept.calls, 0);
    complete(1, pop(1));
    EXPECT_EQ(g_submitted, (std::vector<uint64_t>{1, 2, 2}));  // resubmitted as the other completed
    complete(1, pop(1));
    EXPECT_EQ(held.calls, 1);
    EXPECT_EQ(kept.calls, 1);
    EXPECT_TRUE(kept.success);

    // With nothing else outstanding the retry comes a millisecond later.
    g_nomem_left = 1;
    ASSERT_EQ(read(1, desc, ch, &iov, 1, 3, 1, kept), 0);
    poll();
    // The log now reads 1, 2, 2, 3. The retry of block 3 becomes the fifth entry only after the
    // clock has moved by 1000 microseconds.
    EXPECT_EQ(g_submitted.size(), 4u);
    sim_spdk_clock_advance_us(1000);
    poll();
    EXPECT_EQ(g_submitted.size(), 5u);
    complete(1, pop(1));
    EXPECT_EQ(kept.calls, 2);
}

struct BufState {
    int callbacks = 0;
    bool inside_submit = false;
    bool in_submit_now = false;
    bool success = false;
    iovec seen{};
    int fill = -1;  // a read's data the module "transfers"
};
// Global because the submit hook and the buffer callback are plain functions with no argument for
// test state.
BufState g_buf;

void buffer_given(spdk_io_channel* ch, spdk_bdev_io* io, bool success)
{
    ++g_buf.callbacks;
    g_buf.inside_submit = g_buf.in_submit_now;
    g_buf.success = success;
    if (!success) {
        spdk_bdev_io_complete(io, SPDK_BDEV_IO_STATUS_FAILED);
        return;
    }
    // Kept for the test, which checks the length, alignment and address of the buffer that the
    // module would really use.
    g_buf.seen = io->u.bdev.iovs[0];
    if (g_buf.fill >= 0)
        std::memset(io->u.bdev.iovs[0].iov_base, g_buf.fill, io->u.bdev.iovs[0].iov_len);
    test_hold(ch, io);
}

void get_buf_then_hold(spdk_io_channel*, spdk_bdev_io* io)
{
    // Raised around the request so that buffer_given can tell a callback made at once from one
    // made later.
    g_buf.in_submit_now = true;
    spdk_bdev_io_get_buf(io, buffer_given, io->u.bdev.num_blocks * 4096);
    g_buf.in_submit_now = false;
}

TEST_F(BdevIoTest, GetBufAnswersAtOnceForAlignedBuffersAndLaterFromThePool)
{
    test_modules.submit = get_buf_then_hold;
    struct Case {
        const char* what;
        size_t offset;  // of the caller's buffer in data; SIZE_MAX: none
        bool write;
        bool inline_cb;
    };
    const Case cases[] = {
        {"aligned", 0, false, true},
        {"no buffer", SIZE_MAX, false, false},
        {"misaligned read", 8, false, false},
        {"misaligned write", 8, true, false},
    };
    for (const Case& c : cases) {
        g_buf = {};
        // A write must leave the buffer alone, because the caller's 0x11 is looked for in it
        // below. A read fills it with 0xab to stand for data from the device.
        g_buf.fill = c.write ? -1 : 0xab;
        std::memset(data, 0x11, 3 * 4096);
        iovec iov{c.offset == SIZE_MAX ? nullptr : data + c.offset, 2 * 4096};
        Done d;
        on(threads[1], [&] {
            auto submit = c.write ? spdk_bdev_writev_blocks : spdk_bdev_readv_blocks;
            ASSERT_EQ(submit(desc, ch, &iov, 1, 0, 2, io_done, &d), 0);
        });
        // Checked before polling: an aligned buffer needs no replacement and is answered inside
        // the submission, while the other cases still wait.
        EXPECT_EQ(g_buf.callbacks, c.inline_cb ? 1 : 0) << c.what;
        poll();
        ASSERT_EQ(g_buf.callbacks, 1) << c.what;
        EXPECT_EQ(g_buf.inside_submit, c.inline_cb) << c.what;
        EXPECT_EQ(g_buf.seen.iov_len, 2u * 4096) << c.what;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(g_buf.seen.iov_base) % 4096, 0u) << c.what;
        EXPECT_NE(spdk_vtophys(g_buf.seen.iov_base, nullptr), SPDK_VTOPHYS_ERROR) << c.what;
        if (c.write) {  // the bounce buffer carries the caller's data
            EXPECT_EQ(static_cast<uint8_t*>(g_buf.seen.iov_base)[2 * 4096 - 1], 0x11) << c.what;
        }
        complete(1, pop(1));
        EXPECT_EQ(d.calls, 1) << c.what;
        if (c.offset != SIZE_MAX && !c.write) {  // the read's data reached the caller's own buffer
            // For the misaligned read this is data[8199], the last of the 8192 bytes copied back.
            // It held 0x11 before.
            EXPECT_EQ(data[c.offset + 2 * 4096 - 1], 0xab) << c.what;
        }
    }

    // A pool that runs short makes the callback wait for a buffer.
    g_buf = {};
    // With the shortage on, polling does not bring the callback. Once it is lifted, the next
    // poll() does, without a new submission.
    sim_spdk_set_buffer_shortage(true);
    iovec none{nullptr, 4096};
    Done d;
    ASSERT_EQ(read(1, desc, ch, &none, 1, 0, 1, d), 0);
    poll();
    EXPECT_EQ(g_buf.callbacks, 0);
    sim_spdk_set_buffer_shortage(false);
    poll();
    EXPECT_EQ(g_buf.callbacks, 1);
    complete(1, pop(1));
    EXPECT_EQ(d.calls, 1);
}

void record_and_hold(spdk_io_channel* ch, spdk_bdev_io* io)
{
    g_submitted.push_back(io->u.bdev.offset_blocks);
    g_submitted.push_back(io->u.bdev.num_blocks);
    test_hold(ch, io);
}

TEST_F(BdevIoTest, IoCrossingTheOptimalBoundaryIsSplit)
{
    // The boundary alone is not enough here; the test also sets the flag that asks the bdev layer
    // to split.
    tb.bdev.optimal_io_boundary = 8;
    tb.bdev.split_on_optimal_io_boundary = true;
    test_modules.submit = record_and_hold;
    // Blocks 6..17 over two buffers of 3 and 9 blocks: parts 6+2, 8+8, 16+2.
    iovec iov[2] = {{data, 3 * 4096}, {data + 3 * 4096, 9 * 4096}};
    for (bool fail_one : {false, true}) {
        g_submitted.clear();
        Done d;
        ASSERT_EQ(read(1, desc, ch, iov, 2, 6, 12, d), 0);
        EXPECT_EQ(g_submitted, (std::vector<uint64_t>{6, 2, 8, 8, 16, 2}));
        std::vector<spdk_bdev_io*> parts = {pop(1), pop(1), pop(1)};
        // The first buffer covers blocks 6 to 8 and the second 9 to 17. The part for blocks 8 to
        // 15 therefore takes the last block of the first buffer and 7 blocks of the second.
        ASSERT_EQ(parts[1]->u.bdev.iovcnt, 2);
        EXPECT_EQ(parts[1]->u.bdev.iovs[0].iov_base, data + 2 * 4096);
        EXPECT_EQ(parts[1]->u.bdev.iovs[0].iov_len, 4096u);
        EXPECT_EQ(parts[1]->u.bdev.iovs[1].iov_len, 7u * 4096);
        // In the second round only the middle part fails. The caller still gets a single callback,
        // after the last part, and it reports failure for the whole read.
        for (size_t i = 0; i < parts.size(); ++i)
            complete(1, parts[i], fail_one && i == 1 ? SPDK_BDEV_IO_STATUS_FAILED : SPDK_BDEV_IO_STATUS_SUCCESS);
        EXPECT_EQ(d.calls, 1);
        EXPECT_EQ(d.success, !fail_one);
    }
    g_submitted.clear();
    Done d;
    ASSERT_EQ(read(1, desc, ch, iov, 2, 8, 8, d), 0);  // within one segment
    EXPECT_EQ(g_submitted, (std::vector<uint64_t>{8, 8}));
    complete(1, pop(1));
}

TEST_F(BdevIoTest, CompletionOnAForeignThreadIsCaught)
{
    iovec iov{data, 4096};
    Done d;
    ASSERT_EQ(read(1, desc, ch, &iov, 1, 0, 1, d), 0);
    spdk_bdev_io* io = pop(1);
    // The death test runs the wrong completion in a child process. In this process the I/O is
    // still pending, so it is completed properly afterwards.
    EXPECT_DEATH(complete(2, io), "spdk_bdev_io_complete on thread t2 for an I/O of thread t1");
    complete(1, io);
}

class BdevIoPoolTest : public BdevIoTest {
protected:
    void SetUp() override
    {
        // The sizes have to be set before the base SetUp, which starts the environment and the
        // subsystem with them.
        options.bdev_io_pool_size = 4;
        options.bdev_io_cache_size = 2;
        BdevIoTest::SetUp();
    }
};

struct Waiter {
    spdk_bdev_io_wait_entry entry;
    int woken = 0;
};

TEST_F(BdevIoPoolTest, EmptyPoolRefusesAndWakesTheWaiterWhenAnIoIsFreed)
{
    Waiter w;
    // The entry is handed to the bdev layer by address, so w must stay alive until it has been
    // woken.
    w.entry = {&tb.bdev, [](void* arg) { ++static_cast<Waiter*>(arg)->woken; }, &w, {}};
    on(threads[1], [&] { EXPECT_EQ(spdk_bdev_queue_io_wait(&tb.bdev, ch, &w.entry), -EINVAL); });  // cache not empty
    iovec iov{data, 4096};
    Done d[5];
    // Four reads use up the pool of 4, including the 2 that the thread may cache. The fifth is
    // refused, and only then is waiting allowed.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(read(1, desc, ch, &iov, 1, 0, 1, d[i]), 0);
    EXPECT_EQ(sim_spdk_counts().bdev_ios, 4);
    EXPECT_EQ(read(1, desc, ch, &iov, 1, 0, 1, d[4]), -ENOMEM);
    on(threads[1], [&] { EXPECT_EQ(spdk_bdev_queue_io_wait(&tb.bdev, ch, &w.entry), 0); });
    poll();
    EXPECT_EQ(w.woken, 0);
    complete(1, pop(1));  // its callback frees the bdev_io, which wakes the waiter
    EXPECT_EQ(w.woken, 1);
    EXPECT_EQ(read(1, desc, ch, &iov, 1, 0, 1, d[4]), 0);
    // Three of the first four reads are left, plus the one submitted after the wake-up.
    for (int i = 0; i < 4; ++i)
        complete(1, pop(1));
    EXPECT_EQ(sim_spdk_counts().bdev_ios, 0);
}

}  // namespace
