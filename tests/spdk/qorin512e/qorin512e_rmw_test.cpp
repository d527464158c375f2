// Read-modify-write under concurrency: four reactor cores read and write random runs of 1 to 64
// sectors at random 512-byte offsets of one device over a 1 MiB base. Writes in flight never share
// a sector but often share a base block; every read checks the sectors that no write touched while
// it ran, and at the end every sector holds what the model says was written last.
#include "sim/spdk/app/ram_bdev.h"
#include "sim/spdk/app/sim_spdk_app.h"
#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev.h"
#include "spdk/thread.h"
#include "tests/spdk/qorin512e/qorin512e_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr uint64_t SECTORS = (1u << 20) / SECTOR;
constexpr uint32_t CORES = 4;
constexpr uint32_t QUEUE_DEPTH = 8;
constexpr uint64_t IOS_PER_JOB = 3000;
constexpr uint64_t MAX_RUN = 64;

// What one OS thread waits for from the reactors.
struct Waiter {
    std::mutex lock;
    std::condition_variable cv;
    int pending = 0;

    void add(int n)
    {
        std::lock_guard g(lock);
        pending += n;
    }
    void done()
    {
        std::lock_guard g(lock);
        --pending;
        cv.notify_all();
    }
    void wait()
    {
        std::unique_lock g(lock);
        cv.wait(g, [this] { return pending == 0; });
    }
};

// Per sector: the generation last written << 1, with bit 0 set while a write of it is in flight.
struct Model {
    std::vector<std::atomic<uint64_t>> state = std::vector<std::atomic<uint64_t>>(SECTORS);
    std::atomic<uint64_t> next_gen{0};

    // Marks [offset, offset + count) as being written, all or nothing.
    bool claim(uint64_t offset, uint64_t count)
    {
        for (uint64_t s = offset; s < offset + count; ++s) {
            uint64_t v = state[s].load();
            if ((v & 1) != 0 || !state[s].compare_exchange_strong(v, v | 1)) {
                for (uint64_t r = offset; r < s; ++r)
                    state[r].fetch_and(~uint64_t{1});
                return false;
            }
        }
        return true;
    }
};

struct Job;

struct Slot {
    Job* job = nullptr;
    AlignedBuffer buf{MAX_RUN * SECTOR};
    bool write = false;
    uint64_t offset = 0, count = 0, gen = 0;
    uint64_t seen[MAX_RUN] = {};  // a read's model states at its submission
};

struct Job {
    Model* model = nullptr;
    Waiter* waiter = nullptr;
    spdk_thread* thread = nullptr;
    spdk_bdev_desc* desc = nullptr;
    spdk_io_channel* ch = nullptr;
    std::mt19937_64 rng;
    uint64_t left = IOS_PER_JOB;
    uint32_t inflight = 0;
    uint64_t errors = 0, miscompares = 0, writes = 0, reads_checked = 0;
    std::unique_ptr<Slot> slots[QUEUE_DEPTH];
};

void issue(Slot* slot);

void finish(Job* job)
{
    spdk_put_io_channel(job->ch);
    spdk_bdev_close(job->desc);
    job->waiter->done();
}

void io_done(spdk_bdev_io* io, bool success, void* arg)
{
    auto* slot = static_cast<Slot*>(arg);
    Job* job = slot->job;
    Model& m = *job->model;
    spdk_bdev_free_io(io);
    --job->inflight;
    if (!success)
        ++job->errors;
    if (slot->write) {
        for (uint64_t s = slot->offset; s < slot->offset + slot->count; ++s)
            m.state[s].store(slot->gen << 1);
        ++job->writes;
    } else if (success) {
        for (uint64_t i = 0; i < slot->count; ++i) {
            uint64_t s = slot->offset + i;
            if ((slot->seen[i] & 1) != 0 || m.state[s].load() != slot->seen[i])
                continue;  // written meanwhile
            ++job->reads_checked;
            if (!sector_is(slot->buf.get() + i * SECTOR, s, slot->seen[i] >> 1))
                ++job->miscompares;
        }
    }
    issue(slot);
}

void issue(Slot* slot)
{
    Job* job = slot->job;
    if (job->left == 0) {
        if (job->inflight == 0)
            finish(job);
        return;
    }
    --job->left;
    Model& m = *job->model;
    slot->count = 1 + job->rng() % MAX_RUN;
    slot->offset = job->rng() % (SECTORS - slot->count + 1);
    slot->write = job->rng() % 2 == 0 && m.claim(slot->offset, slot->count);
    int rc;
    if (slot->write) {
        slot->gen = ++m.next_gen;
        for (uint64_t i = 0; i < slot->count; ++i)
            fill_sector(slot->buf.get() + i * SECTOR, slot->offset + i, slot->gen);
        rc = spdk_bdev_write_blocks(job->desc, job->ch, slot->buf.get(), slot->offset, slot->count, io_done, slot);
    } else {
        for (uint64_t i = 0; i < slot->count; ++i)
            slot->seen[i] = m.state[slot->offset + i].load();
        rc = spdk_bdev_read_blocks(job->desc, job->ch, slot->buf.get(), slot->offset, slot->count, io_done, slot);
    }
    ASSERT_EQ(rc, 0);
    ++job->inflight;
}

class Rmw512eTest : public testing::Test {
protected:
    void SetUp() override
    {
        SimSpdkOptions o;
        o.mode = SimSpdkMode::reactors;
        o.cores = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
        ASSERT_EQ(sim_spdk_init(o), 0);
        app = sim_spdk_thread_create("app", 0);
        ASSERT_NE(app, nullptr);
        int rc = 0;
        waiter.add(1);
        sim_spdk_run_on(app, [&] {
            rc = sim_spdk_app_start({}, [this](int r) {
                init_rc = r;
                waiter.done();
            });
        });
        ASSERT_EQ(rc, 0);
        waiter.wait();
        ASSERT_EQ(init_rc, 0);
        running = true;
    }

    void TearDown() override
    {
        if (running) {
            waiter.add(1);
            sim_spdk_run_on(app, [this] { sim_spdk_app_stop([this] { waiter.done(); }); });
            waiter.wait();
        }
        EXPECT_EQ(sim_spdk_fini(), 0);
    }

    // Calls a method on the application thread; the whole answer.
    std::string call(const std::string& method, const std::string& params)
    {
        std::string answer;
        waiter.add(1);
        sim_spdk_run_on(app, [&] {
            sim_spdk_rpc_call_local(method, params, [&](const std::string& response) {
                answer = response;
                waiter.done();
            });
        });
        waiter.wait();
        return answer;
    }

    spdk_thread* app = nullptr;
    Waiter waiter;
    int init_rc = -1;
    bool running = false;
};

TEST_F(Rmw512eTest, RandomSectorRunsOnFourCoresMatchTheModel)
{
    ASSERT_NE(call("bdev_malloc_create", R"({"name": "Base0", "num_blocks": 256, "block_size": 4096})")
                  .find(R"("result")"),
              std::string::npos);
    uint64_t bytes = 0;
    uint8_t* mem = sim_ram_bdev_memory("Base0", &bytes);
    ASSERT_EQ(bytes, SECTORS * SECTOR);
    for (uint64_t s = 0; s < SECTORS; ++s)
        fill_sector(mem + s * SECTOR, s, 0);
    ASSERT_NE(call("bdev_qorin512e_create", R"({"base_bdev_name": "Base0", "name": "E0"})").find(R"("result")"),
              std::string::npos);

    Model model;
    std::vector<std::unique_ptr<Job>> jobs;
    waiter.add(CORES);
    for (uint32_t c = 0; c < CORES; ++c) {
        auto job = std::make_unique<Job>();
        job->model = &model;
        job->waiter = &waiter;
        job->rng.seed(81 + c);
        job->thread = sim_spdk_thread_create(("job" + std::to_string(c)).c_str(), c);
        ASSERT_NE(job->thread, nullptr);
        for (auto& s : job->slots) {
            s = std::make_unique<Slot>();
            s->job = job.get();
        }
        Job* j = job.get();
        sim_spdk_run_on(j->thread, [j] {
            ASSERT_EQ(spdk_bdev_open_ext("E0", true, [](spdk_bdev_event_type, spdk_bdev*, void*) {}, nullptr, &j->desc),
                      0);
            j->ch = spdk_bdev_get_io_channel(j->desc);
            for (auto& s : j->slots)
                issue(s.get());
        });
        jobs.push_back(std::move(job));
    }
    waiter.wait();

    uint64_t writes = 0, checked = 0;
    for (const auto& j : jobs) {
        EXPECT_EQ(j->errors, 0u);
        EXPECT_EQ(j->miscompares, 0u);
        writes += j->writes;
        checked += j->reads_checked;
    }
    // Half the runs draw a write, which gives way to a run in flight over its sectors: on a loaded
    // machine more runs overlap, so only a floor well below half is certain.
    EXPECT_GT(writes, CORES * IOS_PER_JOB / 8);
    EXPECT_GT(checked, 0u);
    uint64_t wrong = 0;
    for (uint64_t s = 0; s < SECTORS; ++s)
        wrong += !sector_is(mem + s * SECTOR, s, model.state[s].load() >> 1);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
