// Cost of I/O through a 512-byte emulating device beside 4 KiB I/O straight on a RAM bdev, on one
// deterministic thread of the SPDK stand-in at queue depth 32.
#include "sim/spdk/app/ram_bdev.h"
#include "sim/spdk/app/sim_spdk_app.h"
#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev.h"
#include "spdk/qorin512e/bdev_qorin512e.h"
#include "spdk/env.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr uint32_t BLOCK = 4096;
constexpr uint64_t BLOCKS = 65536;  // 256 MiB
constexpr int QUEUE_DEPTH = 32;
constexpr int BATCH = 4096;

struct Target {
    spdk_bdev_desc* desc = nullptr;
    spdk_io_channel* ch = nullptr;
    uint32_t block_size = 0;
};

struct Rig {
    spdk_thread* thread = nullptr;
    Target base, emulated;
    std::vector<uint8_t*> bufs;
    // Fixed seed, so the offsets follow the same sequence in each process.
    std::mt19937_64 rng{1};
    // The running batch.
    Target* target = nullptr;
    uint64_t blocks_per_io = 0;  // of the target
    bool write = true;
    int to_submit = 0;
    int done = 0;
    // Stays false on every early return of the constructor; callers check it before run.
    bool ok = false;

    Rig()
    {
        SimSpdkOptions o;
        o.cores = {{0, 0}};
        if (sim_spdk_init(o) != 0)
            return;
        thread = sim_spdk_thread_create("bench", 0);
        sim_spdk_set_thread(thread);
        // Starts non-zero, so a callback that never fires counts as a failed start.
        int init = 1;
        sim_spdk_app_start(SimSpdkAppOptions{}, [&init](int rc) { init = rc; });
        sim_spdk_poll_until_idle();
        if (init != 0 || !make_base("Raw0") || !make_base("Base0"))
            return;
        sim_spdk_poll_until_idle();  // the bases' examination
        if (bdev_qorin512e_create("Base0", "E0") != 0)
            return;
        sim_spdk_poll_until_idle();
        ok = open("Raw0", &base) && open("E0", &emulated);
        // Aligned and sized for the largest I/O, one 4 KiB block. The number of buffers is what
        // sets the queue depth.
        for (int i = 0; i < QUEUE_DEPTH; ++i)
            bufs.push_back(static_cast<uint8_t*>(spdk_dma_zmalloc(BLOCK, BLOCK, nullptr)));
    }

    static bool make_base(const char* name)
    {
        SimRamBdevOptions r;
        r.name = name;
        r.num_blocks = BLOCKS;
        r.block_size = BLOCK;
        if (sim_ram_bdev_create(r) != 0)
            return false;
        // Every block once, so that the memory is there and reads find data.
        uint64_t bytes = 0;
        uint8_t* memory = sim_ram_bdev_memory(name, &bytes);
        std::memset(memory, 0x5a, bytes);
        return true;
    }

    static bool open(const char* name, Target* t)
    {
        if (spdk_bdev_open_ext(name, true, [](spdk_bdev_event_type, spdk_bdev*, void*) {}, nullptr, &t->desc) != 0)
            return false;
        t->ch = spdk_bdev_get_io_channel(t->desc);
        t->block_size = spdk_bdev_get_block_size(spdk_bdev_desc_get_bdev(t->desc));
        return t->ch != nullptr;
    }

    // The callback argument carries the buffer, so the rig is reached through instance(). Freeing
    // the finished I/O first lets its memory serve the next submission.
    static void io_done(spdk_bdev_io* io, bool, void* arg)
    {
        spdk_bdev_free_io(io);
        Rig& rig = instance();
        ++rig.done;
        rig.submit(static_cast<uint8_t*>(arg));
    }

    void submit(uint8_t* buf)
    {
        // Nothing left to hand out: this buffer rests and the queue drains towards the end of the
        // batch.
        if (to_submit == 0)
            return;
        --to_submit;
        uint64_t ios = BLOCKS * BLOCK / target->block_size / blocks_per_io;
        // Picks a slot, then scales it to blocks, so offsets are multiples of the I/O size and the
        // last I/O still fits. For 4 KiB on 512-byte blocks there are 65536 slots of 8 blocks; for
        // 512 bytes, 524288 slots of 1.
        uint64_t offset = rng() % ios * blocks_per_io;
        if (write)
            spdk_bdev_write_blocks(target->desc, target->ch, buf, offset, blocks_per_io, io_done, buf);
        else
            spdk_bdev_read_blocks(target->desc, target->ch, buf, offset, blocks_per_io, io_done, buf);
    }

    // ns per I/O of `bytes` on t.
    double run(Target* t, uint32_t bytes, bool w, int batches)
    {
        target = t;
        blocks_per_io = bytes / t->block_size;
        write = w;
        auto start = std::chrono::steady_clock::now();
        for (int b = 0; b < batches; ++b) {
            to_submit = BATCH;
            done = 0;
            for (uint8_t* buf : bufs)
                submit(buf);
            // The first 32 submissions come from the loop above, the other 4064 from completions.
            // Once done reaches BATCH nothing is in flight, so the counters can be reset for the
            // next batch.
            while (done < BATCH)
                sim_spdk_poll_thread(thread);
        }
        // Elapsed time over I/Os completed, not the latency of one: with 32 in flight, a single
        // I/O takes roughly 32 times as long.
        return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
               (static_cast<double>(batches) * BATCH);
    }

    static Rig& instance()
    {
        static Rig rig;
        return rig;
    }
};

// I/Os of `bytes` through the emulating device against 4 KiB I/Os of the same kind on the raw base.
void bm_qorin512e(benchmark::State& state, uint32_t bytes, bool write)
{
    Rig& rig = Rig::instance();
    if (!rig.ok) {
        state.SkipWithError("the SPDK stand-in or the device did not start");
        return;
    }
    // Measured ahead of the state loop, so it stays out of the reported time. The bound is a 4 KiB
    // I/O even when bytes is 512.
    double bound = rig.run(&rig.base, BLOCK, write, 8);
    double total = 0;
    for (auto _ : state)
        total += rig.run(&rig.emulated, bytes, write, 1);
    double ns = total / static_cast<double>(state.iterations());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * BATCH);
    state.counters["io_ns"] = ns;
    state.counters["base_ns"] = bound;
    // Below 1 means the emulating device is slower: 500 ns against 1000 ns gives 0.5.
    state.counters["vs_base"] = bound / ns;
}

// Sizes must be whole blocks of the device and no larger than BLOCK, the size of each buffer.
BENCHMARK_CAPTURE(bm_qorin512e, write_4k_aligned, 4096, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_qorin512e, read_4k_aligned, 4096, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_qorin512e, write_512_rmw, 512, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_qorin512e, read_512_bounced, 512, false)->Unit(benchmark::kMillisecond);

}  // namespace
