// Cost of one 4 KiB I/O through the SPDK stand-in (bdev layer, RAM bdev, completion at the next
// poll) on one deterministic thread at queue depth 32, beside the bound measured in the same run:
// a memcpy of the same 4 KiB between the same buffers and the RAM bdev's memory.
#include "sim/spdk/app/ram_bdev.h"
#include "sim/spdk/app/sim_spdk_app.h"
#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev.h"
#include "spdk/env.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t BLOCK = 4096;
constexpr uint64_t BLOCKS = 262144;  // 1 GiB, beyond the caches
constexpr int QUEUE_DEPTH = 32;
constexpr int BATCH = 4096;

struct Rig {
    spdk_thread* thread = nullptr;
    spdk_bdev_desc* desc = nullptr;
    spdk_io_channel* ch = nullptr;
    std::vector<uint8_t*> bufs;
    uint8_t* memory = nullptr;
    std::mt19937_64 rng{1};
    int to_submit = 0;
    int done = 0;
    bool write = true;
    bool ok = false;

    Rig()
    {
        SimSpdkOptions o;
        o.cores = {{0, 0}};
        if (sim_spdk_init(o) != 0)
            return;
        thread = sim_spdk_thread_create("bench", 0);
        sim_spdk_set_thread(thread);
        int init = 1;
        sim_spdk_app_start(SimSpdkAppOptions{}, [&init](int rc) { init = rc; });
        sim_spdk_poll_until_idle();
        SimRamBdevOptions r;
        r.name = "Bench0";
        r.num_blocks = BLOCKS;
        r.block_size = BLOCK;
        if (init != 0 || sim_ram_bdev_create(r) != 0)
            return;
        sim_spdk_poll_until_idle();
        spdk_bdev_open_ext("Bench0", true, [](spdk_bdev_event_type, spdk_bdev*, void*) {}, nullptr, &desc);
        ch = spdk_bdev_get_io_channel(desc);
        for (int i = 0; i < QUEUE_DEPTH; ++i)
            bufs.push_back(static_cast<uint8_t*>(spdk_dma_zmalloc(BLOCK, BLOCK, nullptr)));
        uint64_t bytes = 0;
        memory = sim_ram_bdev_memory("Bench0", &bytes);
        // Every block once, so that the memory is there and reads find data.
        std::vector<uint8_t> fill(BLOCK, 0x5a);
        for (uint64_t off = 0; off < bytes; off += BLOCK)
            std::memcpy(memory + off, fill.data(), BLOCK);
        ok = ch != nullptr;
    }

    uint64_t next_block() { return rng() % BLOCKS; }

    static void io_done(spdk_bdev_io* io, bool, void* arg)
    {
        spdk_bdev_free_io(io);
        auto* buf = static_cast<uint8_t*>(arg);
        Rig& rig = instance();
        ++rig.done;
        rig.submit(buf);
    }

    void submit(uint8_t* buf)
    {
        if (to_submit == 0)
            return;
        --to_submit;
        uint64_t block = next_block();
        if (write)
            spdk_bdev_write_blocks(desc, ch, buf, block, 1, io_done, buf);
        else
            spdk_bdev_read_blocks(desc, ch, buf, block, 1, io_done, buf);
    }

    void run_batch()
    {
        to_submit = BATCH;
        done = 0;
        for (uint8_t* buf : bufs)
            submit(buf);
        while (done < BATCH)
            sim_spdk_poll_thread(thread);
    }

    static Rig& instance()
    {
        static Rig rig;
        return rig;
    }
};

// ns per 4 KiB memcpy between the I/O buffers and random blocks of the RAM bdev, measured once.
double memcpy_ns(bool write)
{
    Rig& rig = Rig::instance();
    auto start = std::chrono::steady_clock::now();
    constexpr int COPIES = 1 << 18;
    for (int i = 0; i < COPIES; ++i) {
        uint8_t* block = rig.memory + rig.next_block() * BLOCK;
        uint8_t* buf = rig.bufs[i % QUEUE_DEPTH];
        if (write)
            std::memcpy(block, buf, BLOCK);
        else
            std::memcpy(buf, block, BLOCK);
    }
    benchmark::ClobberMemory();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / COPIES;
}

void bm_ram_bdev(benchmark::State& state, bool write)
{
    Rig& rig = Rig::instance();
    if (!rig.ok) {
        state.SkipWithError("the SPDK stand-in did not start");
        return;
    }
    rig.write = write;
    double bound = memcpy_ns(write);
    auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        rig.run_batch();
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                (static_cast<double>(state.iterations()) * BATCH);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
    state.counters["io_ns"] = ns;
    state.counters["memcpy_ns"] = bound;
    state.counters["vs_memcpy"] = bound / ns;
}

BENCHMARK_CAPTURE(bm_ram_bdev, write_4k, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_ram_bdev, read_4k, false)->Unit(benchmark::kMillisecond);

}  // namespace
