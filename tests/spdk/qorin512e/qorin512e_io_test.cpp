// The 512-byte emulation I/O path, checked against the base's I/O log and memory: direct and
// bounced reads, read-modify-write under the range lock, unmap and flush, shortages and the base's
// failures.
#include "spdk/qorin512e/qorin512e_mempool.h"
#include "tests/spdk/qorin512e/qorin512e_fixture.h"

#include <algorithm>

namespace {

constexpr auto READ = SPDK_BDEV_IO_TYPE_READ;
constexpr auto WRITE = SPDK_BDEV_IO_TYPE_WRITE;
constexpr auto UNMAP = SPDK_BDEV_IO_TYPE_UNMAP;
constexpr auto FLUSH = SPDK_BDEV_IO_TYPE_FLUSH;

using IoLog = std::vector<SimRamIo>;

// Device E0 of 16,384 sectors over Base0 (2,048 blocks of 4 KiB), every sector at generation 0,
// open on thread 1, with the base's I/O log on.
class Io512eTest : public Qorin512eAppTest {
protected:
    static constexpr uint64_t SECTORS = 16384;

    void SetUp() override
    {
        Qorin512eAppTest::SetUp();
        if (HasFatalFailure())
            return;
        create_base("Base0", SECTORS / 8);
        fill_base("Base0");
        gens.assign(SECTORS, 0);
        ASSERT_EQ(create("Base0", "E0")["result"], "E0");
        dev = &open_device("E0", threads[1]);
        sim_ram_bdev_log_io("Base0", true);
    }

    // A buffer holding sectors [offset, offset + count) at generation `gen`, which the model records
    // once the write succeeded.
    std::unique_ptr<AlignedBuffer> data(uint64_t offset, uint64_t count, uint64_t gen)
    {
        auto buf = std::make_unique<AlignedBuffer>(count * SECTOR);
        for (uint64_t i = 0; i < count; ++i)
            fill_sector(buf->get() + i * SECTOR, offset + i, gen);
        return buf;
    }
    bool write(uint64_t offset, uint64_t count, uint64_t gen, const Device* on = nullptr)
    {
        auto buf = data(offset, count, gen);
        if (!run_io(on != nullptr ? *on : *dev, WRITE, offset, count, buf->get()))
            return false;
        std::fill(gens.begin() + offset, gens.begin() + offset + count, gen);
        return true;
    }
    // Reads the sectors and checks them against the model.
    bool read_matches(uint64_t offset, uint64_t count)
    {
        AlignedBuffer buf(count * SECTOR);
        if (!run_io(*dev, READ, offset, count, buf.get()))
            return false;
        for (uint64_t i = 0; i < count; ++i)
            if (!sector_is(buf.get() + i * SECTOR, offset + i, gens[offset + i]))
                return false;
        return true;
    }
    IoLog base_log() { return sim_ram_bdev_io_log("Base0"); }
    void clear_base_log() { sim_ram_bdev_log_io("Base0", true); }
    static IoLog sorted(IoLog log)
    {
        std::sort(log.begin(), log.end(), [](const SimRamIo& a, const SimRamIo& b) {
            return std::tie(a.offset_blocks, a.type, a.num_blocks) < std::tie(b.offset_blocks, b.type, b.num_blocks);
        });
        return log;
    }

    std::vector<uint64_t> gens;
    Device* dev = nullptr;
};

TEST_F(Io512eTest, BaseIosOfReadsWritesUnmapsAndFlushes)
{
    struct Case {
        const char* what;
        spdk_bdev_io_type type;
        uint64_t offset, count;
        IoLog base;
    };
    const Case cases[] = {
        {"read of one whole base block, on the request's buffer", READ, 8, 8, {{READ, 1, 1}}},
        {"read inside base block 0, through a bounce buffer", READ, 3, 2, {{READ, 0, 1}}},
        {"read across two base blocks", READ, 7, 2, {{READ, 0, 2}}},
        {"write inside base block 0: one pre-read", WRITE, 3, 2, {{READ, 0, 1}, {WRITE, 0, 1}}},
        {"write across blocks 0 and 1: both pre-read", WRITE, 7, 2, {{READ, 0, 1}, {READ, 1, 1}, {WRITE, 0, 2}}},
        {"write of block 0: no pre-read", WRITE, 0, 8, {{WRITE, 0, 1}}},
        {"write of a block's start", WRITE, 8, 3, {{READ, 1, 1}, {WRITE, 1, 1}}},
        {"write to a block's end", WRITE, 21, 3, {{READ, 2, 1}, {WRITE, 2, 1}}},
        {"write with whole blocks between its partial ends", WRITE, 30, 20,
         {{READ, 3, 1}, {READ, 6, 1}, {WRITE, 3, 4}}},
        {"flush of the covering blocks", FLUSH, 3, 18, {{FLUSH, 0, 3}}},
    };
    uint64_t gen = 0;
    for (const Case& c : cases) {
        clear_base_log();
        if (c.type == WRITE) {
            EXPECT_TRUE(write(c.offset, c.count, ++gen)) << c.what;
        } else if (c.type == READ) {
            EXPECT_TRUE(read_matches(c.offset, c.count)) << c.what;
        } else {
            EXPECT_TRUE(run_io(*dev, c.type, c.offset, c.count, nullptr)) << c.what;
        }
        EXPECT_EQ(base_log(), c.base) << c.what;
        EXPECT_EQ(first_wrong_sector("Base0", gens), -1) << c.what;
    }
}

// Sectors beside an unmap keep their data: only the base blocks that it covers wholly go.
TEST_F(Io512eTest, UnmapLeavesPartialBaseBlocksAlone)
{
    EXPECT_TRUE(run_io(*dev, UNMAP, 3, 18, nullptr));
    EXPECT_EQ(base_log(), (IoLog{{UNMAP, 1, 1}}));
    std::fill(gens.begin() + 8, gens.begin() + 16, ZEROED);
    EXPECT_EQ(first_wrong_sector("Base0", gens), -1);

    clear_base_log();
    EXPECT_TRUE(run_io(*dev, UNMAP, 19, 12, nullptr));  // no whole base block
    EXPECT_EQ(base_log(), IoLog{});
    EXPECT_EQ(first_wrong_sector("Base0", gens), -1);
}

// The bdev layer splits a 4 MiB write at 512 base blocks; each part keeps within the bounce buffers
// and lock context of one I/O, and the data arrives whole.
TEST_F(Io512eTest, FourMiBUnalignedWriteAndRead)
{
    EXPECT_TRUE(write(3, 8192, 1));
    EXPECT_EQ(sorted(base_log()),
              (IoLog{{READ, 0, 1}, {WRITE, 0, 512}, {WRITE, 512, 512}, {READ, 1024, 1}, {WRITE, 1024, 1}}));
    EXPECT_EQ(first_wrong_sector("Base0", gens), -1);
    clear_base_log();
    EXPECT_TRUE(read_matches(3, 8192));
    EXPECT_EQ(sorted(base_log()), (IoLog{{READ, 0, 512}, {READ, 512, 512}, {READ, 1024, 1}}));

    // An I/O that still reaches the module above 512 base blocks is refused whole.
    spdk_bdev* b = find_bdev("E0");
    b->split_on_optimal_io_boundary = false;
    clear_base_log();
    EXPECT_FALSE(write(3, 8192, 2));
    EXPECT_EQ(base_log(), IoLog{});
    EXPECT_EQ(log.count(SPDK_LOG_ERROR, "qorin512e: I/O of 1025 base blocks exceeds the limit of 512"), 1u);
    b->split_on_optimal_io_boundary = true;
    EXPECT_EQ(first_wrong_sector("Base0", gens), -1);
}

// A write that shares a base block with a write in progress starts its read-modify-write only after
// that one completed; a write on another block does not wait.
TEST_F(Io512eTest, WritesSharingABaseBlockTakeTurns)
{
    Device& other = open_device("E0", threads[2]);
    sim_ram_bdev_hold("Base0", true);
    auto a = data(3, 2, 1), b = data(5, 2, 2), c = data(16, 2, 3);
    IoDone da, db, dc;
    ASSERT_EQ(submit(*dev, WRITE, 3, 2, a->get(), &da), 0);
    ASSERT_EQ(submit(other, WRITE, 5, 2, b->get(), &db), 0);
    ASSERT_EQ(submit(other, WRITE, 16, 2, c->get(), &dc), 0);
    poll();
    EXPECT_EQ(base_log(), (IoLog{{READ, 0, 1}, {READ, 2, 1}}));
    sim_ram_bdev_hold("Base0", false);
    poll();
    EXPECT_EQ(base_log(),
              (IoLog{{READ, 0, 1}, {READ, 2, 1}, {WRITE, 0, 1}, {WRITE, 2, 1}, {READ, 0, 1}, {WRITE, 0, 1}}));
    for (IoDone* d : {&da, &db, &dc})
        EXPECT_TRUE(d->calls == 1 && d->success);
    std::fill(gens.begin() + 3, gens.begin() + 5, 1);
    std::fill(gens.begin() + 5, gens.begin() + 7, 2);
    std::fill(gens.begin() + 16, gens.begin() + 18, 3);
    EXPECT_EQ(first_wrong_sector("Base0", gens), -1);
}

// A base that refuses for lack of memory: the step waits in the base channel's queue and is
// submitted again, so every I/O still succeeds with the base I/Os of an unrefused one.
TEST_F(Io512eTest, RefusedBaseSubmissionsWaitAndRetry)
{
    struct Case {
        spdk_bdev_io_type type;
        uint64_t offset, count;
        IoLog base;
    };
    const Case cases[] = {
        {READ, 8, 8, {{READ, 1, 1}}},
        {READ, 3, 2, {{READ, 0, 1}}},
        {WRITE, 7, 2, {{READ, 0, 1}, {READ, 1, 1}, {WRITE, 0, 2}}},
        {WRITE, 0, 8, {{WRITE, 0, 1}}},
        {UNMAP, 64, 8, {{UNMAP, 8, 1}}},
        {FLUSH, 0, 8, {{FLUSH, 0, 1}}},
    };
    uint64_t gen = 0;
    for (const Case& c : cases) {
        clear_base_log();
        sim_ram_bdev_refuse_next("Base0", 2);
        if (c.type == WRITE)
            EXPECT_TRUE(write(c.offset, c.count, ++gen)) << c.type << " " << c.offset;
        else if (c.type == READ)
            EXPECT_TRUE(read_matches(c.offset, c.count)) << c.type << " " << c.offset;
        else
            EXPECT_TRUE(run_io(*dev, c.type, c.offset, c.count, nullptr)) << c.type;
        EXPECT_EQ(base_log(), c.base) << c.type << " " << c.offset;
    }
    EXPECT_EQ(log.count(SPDK_LOG_ERROR, "No memory, start to queue io.\n"), 4u);  // unmap and flush, twice each
    std::fill(gens.begin() + 64, gens.begin() + 72, ZEROED);
    EXPECT_EQ(first_wrong_sector("Base0", gens), -1);
}

// A write whose head pre-read fails while its tail pre-read is still outstanding completes once,
// failed, after the tail's is back; its bounce buffers and lock context all return.
TEST_F(Io512eTest, FailuresOfTheBase)
{
    sim_ram_bdev_hold("Base0", true);
    sim_ram_bdev_fail_next("Base0", READ, 1);
    auto buf = data(7, 2, 1);
    IoDone done;
    ASSERT_EQ(submit(*dev, WRITE, 7, 2, buf->get(), &done), 0);
    poll();
    EXPECT_EQ(done.calls, 0);
    sim_ram_bdev_hold("Base0", false);
    poll();
    EXPECT_EQ(done.calls, 1);
    EXPECT_FALSE(done.success);
    EXPECT_EQ(base_log(), (IoLog{{READ, 0, 1}, {READ, 1, 1}}));
    EXPECT_EQ(node("E0")->lock.pool->free, static_cast<int32_t>(QORIN512E_LOCK_CTXS));
    std::vector<iovec> all(QORIN512E_MEMPOOL_BUFS);
    for (uint32_t k = 0; k < QORIN512E_MEMPOOL_BUFS; k += 512)
        ASSERT_EQ(qorin512e_mempool_alloc(&all[k], 512), 0) << k;
    qorin512e_mempool_free(all.data(), static_cast<int>(all.size()));

    // A failed base read or write fails the I/O, and the block is free for the next write.
    sim_ram_bdev_fail_next("Base0", READ, 1);
    EXPECT_FALSE(read_matches(3, 2));
    sim_ram_bdev_fail_next("Base0", WRITE, 1);
    EXPECT_FALSE(write(3, 2, 2));
    EXPECT_TRUE(write(3, 2, 3));
    EXPECT_EQ(first_wrong_sector("Base0", gens), -1);
}

// The device's function table with a step in front of its submission that alters the I/O, as
// requests that the stand-in's bdev layer does not make would arrive.
const spdk_bdev_fn_table* s_original;
spdk_bdev_fn_table s_shimmed;
void (*s_alter)(spdk_bdev_io* io);

void shimmed_submit(spdk_io_channel* ch, spdk_bdev_io* io)
{
    s_alter(io);
    s_original->submit_request(ch, io);
}

TEST_F(Io512eTest, MetadataAndUnknownTypes)
{
    spdk_bdev* b = find_bdev("E0");
    s_original = b->fn_table;
    s_shimmed = *s_original;
    s_shimmed.submit_request = shimmed_submit;
    b->fn_table = &s_shimmed;

    static uint8_t md[8];
    s_alter = [](spdk_bdev_io* io) { io->u.bdev.md_buf = md; };
    EXPECT_TRUE(write(0, 8, 1));
    EXPECT_TRUE(log.contains(SPDK_LOG_WARN, "qorin512e does not support MD.\n"));
    EXPECT_EQ(base_log(), (IoLog{{WRITE, 0, 1}}));

    clear_base_log();
    s_alter = [](spdk_bdev_io* io) { io->type = SPDK_BDEV_IO_TYPE_RESET; };
    EXPECT_FALSE(run_io(*dev, FLUSH, 0, 8, nullptr));
    EXPECT_TRUE(log.contains(SPDK_LOG_ERROR, "qorin512e: unknown I/O type 5\n"));
    EXPECT_EQ(base_log(), IoLog{});
    b->fn_table = s_original;
    EXPECT_EQ(first_wrong_sector("Base0", gens), -1);
}

// With every lock context of the device held by writes that wait for the base, one more write
// completes with NOMEM; the bdev layer keeps it and submits it again once a write completed.
class LockContexts512eTest : public Io512eTest {
protected:
    void SetUp() override
    {
        options.bdev_io_pool_size = 8400;  // 4,097 writes and 4,096 base writes in flight
        Io512eTest::SetUp();
    }
};

TEST_F(LockContexts512eTest, AllTakenGivesNomemAndTheRetrySucceeds)
{
    sim_ram_bdev_hold("Base0", true);
    const uint64_t writes = QORIN512E_LOCK_CTXS + 1;
    auto buf = data(0, 8, 1);
    std::vector<IoDone> done(writes);
    for (uint64_t k = 0; k < QORIN512E_LOCK_CTXS; ++k)
        ASSERT_EQ(submit(*dev, WRITE, k * 8 % SECTORS, 8, buf->get(), &done[k]), 0) << k;
    poll();
    EXPECT_EQ(node("E0")->lock.pool->free, 0);
    EXPECT_EQ(log.count(SPDK_LOG_ERROR, "bdev_qorin512e_write FAILED"), 0u);

    ASSERT_EQ(submit(*dev, WRITE, 0, 8, buf->get(), &done.back()), 0);
    poll();
    EXPECT_EQ(done.back().calls, 0);
    EXPECT_EQ(log.count(SPDK_LOG_ERROR, "bdev_qorin512e_write FAILED"), 1u);
    // Writes beyond the base's 2,048 blocks share a block with an earlier one and wait in the lock.
    EXPECT_EQ(base_log().size(), SECTORS / 8);

    sim_ram_bdev_hold("Base0", false);
    poll();
    for (uint64_t k = 0; k < writes; ++k)
        ASSERT_TRUE(done[k].calls == 1 && done[k].success) << k;
    IoLog base = base_log();
    EXPECT_EQ(base.size(), writes);
    EXPECT_EQ(std::count(base.begin(), base.end(), SimRamIo{WRITE, 0, 1}), 3);
}

}  // namespace
