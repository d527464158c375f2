// Data through the drive-group module on reactor threads: random ranges written on two VDs of a DG
// without parity (the application's buffers go to the engine as they are) and of a DG with parity
// that is not optimal (bounce pages both ways), read back and compared.
#include "tests/spdk/bdev_qorin/bdev_qorin_io_fixture.h"

#include <random>

namespace {

constexpr uint64_t REGION = 96;  // blocks of each VD that one thread owns
constexpr int WRITES = 40;
constexpr uint32_t MAX_BLOCKS = 24;  // ranges may cross the 512-block split boundary

// One thread's work: random writes into its own regions, then a read of the regions, one I/O at a
// time, driven by the completions on the thread.
struct Worker {
    int id = 0;
    std::vector<VdUser*> users;  // one per VD
    uint8_t* buf = nullptr;      // MAX_BLOCKS blocks of DMA memory
    std::mt19937 rng;
    std::map<std::pair<size_t, uint64_t>, uint32_t> shadow;  // (VD, block) -> tag written
    int writes_left = WRITES;
    size_t vd = 0;
    uint64_t lba = 0, blocks = 0;
    bool reading = false;
    uint64_t read_at = 0;  // next read, over all regions
    int miscompares = 0;
    int failures = 0;
    std::atomic<bool> done{false};

    uint64_t base() const { return static_cast<uint64_t>(id) * REGION + 500; }

    static void fill(uint8_t* block, uint32_t tag, uint64_t lba)
    {
        auto* w = reinterpret_cast<uint32_t*>(block);
        for (int i = 0; i < 1024; ++i)
            w[i] = tag ^ static_cast<uint32_t>(lba * 2654435761u) ^ static_cast<uint32_t>(i);
    }

    void next()
    {
        if (!reading && writes_left-- > 0) {
            vd = rng() % users.size();
            blocks = 1 + rng() % MAX_BLOCKS;
            lba = base() + rng() % (REGION - blocks + 1);
            for (uint64_t k = 0; k < blocks; ++k)
                fill(buf + k * 4096,
                     (static_cast<uint32_t>(id) << 24) | (static_cast<uint32_t>(writes_left) << 8) |
                         static_cast<uint32_t>(k),
                     lba + k);
            VdUser* u = users[vd];
            if (spdk_bdev_write_blocks(u->desc, u->ch, buf, lba, blocks, on_done, this) != 0)
                finish_with_failure();
            return;
        }
        reading = true;
        if (read_at == users.size() * REGION) {
            done = true;
            return;
        }
        vd = read_at / REGION;
        lba = base() + read_at % REGION;
        blocks = std::min<uint64_t>(MAX_BLOCKS, REGION - read_at % REGION);
        read_at += blocks;
        std::memset(buf, 0xee, blocks * 4096);
        VdUser* u = users[vd];
        if (spdk_bdev_read_blocks(u->desc, u->ch, buf, lba, blocks, on_done, this) != 0)
            finish_with_failure();
    }

    void finish_with_failure()
    {
        ++failures;
        done = true;
    }

    static void on_done(spdk_bdev_io* io, bool success, void* arg)
    {
        auto* w = static_cast<Worker*>(arg);
        spdk_bdev_free_io(io);
        if (!success) {
            w->finish_with_failure();
            return;
        }
        for (uint64_t k = 0; k < w->blocks; ++k) {
            const auto key = std::make_pair(w->vd, w->lba + k);
            if (!w->reading) {
                w->shadow[key] =
                    *reinterpret_cast<uint32_t*>(w->buf + k * 4096) ^ static_cast<uint32_t>((w->lba + k) * 2654435761u);
                continue;
            }
            std::vector<uint8_t> expected(4096, 0);
            auto it = w->shadow.find(key);
            if (it != w->shadow.end())
                fill(expected.data(), it->second, w->lba + k);
            if (std::memcmp(expected.data(), w->buf + k * 4096, 4096) != 0)
                ++w->miscompares;
        }
        w->next();
    }
};

class DataTest : public DataPathTest {
protected:
    void SetUp() override
    {
        start(SimSpdkMode::reactors);
        describe_dg(0, 2, 0, {2048, 2048});
        describe_dg(1, 2, SPDK_DG_FLAG_PARITY, {2048, 2048});
        ASSERT_EQ(take_over(0), 0);
        ASSERT_EQ(take_over(1), 0);
        start_engine(0);
        start_engine(1);
        for (uint32_t core = 0; core < 4; ++core)
            threads.push_back(core == 0 ? init : thread_on(core, "io" + std::to_string(core)));
    }

    // `n` threads at once on every VD of both DGs.
    void run(int n)
    {
        std::vector<std::unique_ptr<Worker>> workers;
        for (int i = 0; i < n; ++i) {
            auto w = std::make_unique<Worker>();
            w->id = i;
            w->rng.seed(static_cast<unsigned>(1000 * n + i));
            for (const char* name : {"qdg0n1", "qdg0n2", "qdg1n1", "qdg1n2"})
                w->users.push_back(&open(name, threads[i]));
            w->buf = dma(MAX_BLOCKS);
            workers.push_back(std::move(w));
        }
        for (auto& w : workers)
            on(threads[w->id], [&] { w->next(); });
        settle_until([&] {
            for (auto& w : workers)
                if (!w->done)
                    return false;
            return true;
        });
        for (auto& w : workers) {
            EXPECT_EQ(w->failures, 0) << w->id;
            EXPECT_EQ(w->miscompares, 0) << w->id;
            EXPECT_FALSE(w->shadow.empty());
            for (VdUser* u : w->users)
                close(*u);
        }
        // Channels go on their threads; then every tracker and page is back.
        EXPECT_TRUE(wait_until([] { return pools_full(0) && pools_full(1); }));
    }

    std::vector<spdk_thread*> threads;
};

TEST_F(DataTest, TwoThreadsDirectAndBounce) { run(2); }

TEST_F(DataTest, FourThreadsDirectAndBounce) { run(4); }

}  // namespace
