// The workload's jobs. Everything of a job (its tasks, models and counters) belongs to its SPDK
// thread; the caller only hands out phases (set-up, main, final pass, teardown) and waits until
// every job has finished the phase.
#include "sim/spdk/app/workload.h"

#include "sim/spdk/app/workload_pattern.h"
#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev.h"
#include "spdk/bdev_module.h"
#include "spdk/env.h"
#include "spdk/log.h"
#include "spdk/string.h"
#include "spdk/thread.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Both values are outside what next_gen hands out, which starts at 1 and counts up. start_final
// skips units marked with either, as there is no known content to compare with.
constexpr uint64_t GEN_NONE = 0;                // never written
constexpr uint64_t GEN_UNKNOWN = ~uint64_t{0};  // a write failed: the content is unknown
constexpr uint8_t POISON = 0xa5;                // a read that moves no data cannot pass
constexpr uint8_t ABORTED_MARK = 0x3c;          // an aborted I/O's buffer, which nothing may write since

uint64_t splitmix(uint64_t x) { return sim_workload_splitmix(x); }

// The phases' rendezvous between the caller and the jobs.
struct Shared {
    std::mutex lock;
    std::condition_variable cv;
    int pending = 0;

    // Notifies while still holding the lock: the waiting caller owns this object on its stack and
    // could otherwise see 0, return and destroy the condition variable before it is notified.
    void done_one()
    {
        std::lock_guard<std::mutex> g(lock);
        --pending;
        cv.notify_all();
    }
};

struct Job;

// One bdev as one job sees it. The address is handed to spdk_bdev_open_ext as the event context,
// so the vector holding the targets must not grow after the set-up. free_units is the number of
// zeros in `busy`.
struct Target {
    Job* job = nullptr;
    uint32_t index = 0;  // in the options' list
    std::string name;
    spdk_bdev_desc* desc = nullptr;
    spdk_io_channel* ch = nullptr;
    uint32_t block_size = 0;
    uint32_t blocks_per_unit = 0;
    uint64_t first_unit = 0;  // the job's slice of the bdev, in units of io_size
    uint64_t units = 0;
    uint64_t free_units = 0;
    std::vector<uint64_t> gen;   // the model: the generation last written to each unit
    std::vector<uint8_t> busy;   // an I/O of the unit is on its way
    bool removed = false;
};

// A write in a verify workload turns into a verify_read of the same unit by the same task. A
// final_read belongs to the final pass and does not mark its unit busy.
enum class Op : uint8_t { write, read, verify_read, final_read };

// One slot of the queue depth, with at most one I/O on its way. `wait` is part of the task because
// the bdev layer links the entry into its queue and needs it to stay in place until retry is
// called.
struct Task {
    Job* job = nullptr;
    uint8_t* buf = nullptr;
    Target* target = nullptr;
    uint64_t unit = 0;
    uint64_t gen = 0;
    Op op = Op::read;
    spdk_bdev_io_wait_entry wait{};
};

// The state of one core's job. Its own thread changes it during a phase; the caller sets fields
// such as quota and final_pass between phases, when no task is running. That is why the counters
// need no lock.
struct Job {
    const SimWorkloadOptions* o = nullptr;
    Shared* shared = nullptr;
    uint32_t core = 0;
    uint32_t index = 0;
    uint32_t count = 0;
    spdk_thread* thread = nullptr;
    std::vector<Target> targets;
    std::vector<Task> tasks;
    uint64_t rng = 0;
    uint64_t next_gen = 1;
    uint64_t quota = 0;
    uint64_t issued = 0;
    uint64_t end_tick = 0;
    bool final_pass = false;
    size_t cursor_target = 0;
    uint64_t cursor_unit = 0;
    size_t next_target = 0;
    int active = 0;
    int setup_rc = 0;
    SimWorkloadJobResult result;
    std::map<std::string, uint64_t> errors;
    // Buffers of I/Os that ended ABORTED, marked and kept out of use until the job ends: a drive
    // that still writes into one after its abort shows there.
    std::vector<uint8_t*> aborted;
};

const char* status_name(int status)
{
    switch (status) {
    case SPDK_BDEV_IO_STATUS_AIO_ERROR: return "AIO_ERROR";
    case SPDK_BDEV_IO_STATUS_ABORTED: return "ABORTED";
    case SPDK_BDEV_IO_STATUS_FIRST_FUSED_FAILED: return "FIRST_FUSED_FAILED";
    case SPDK_BDEV_IO_STATUS_MISCOMPARE: return "MISCOMPARE";
    case SPDK_BDEV_IO_STATUS_NOMEM: return "NOMEM";
    case SPDK_BDEV_IO_STATUS_SCSI_ERROR: return "SCSI_ERROR";
    case SPDK_BDEV_IO_STATUS_NVME_ERROR: return "NVME_ERROR";
    case SPDK_BDEV_IO_STATUS_FAILED: return "FAILED";
    default: return "UNKNOWN";
    }
}

uint64_t next_random(Job* job)
{
    job->rng = splitmix(job->rng);
    return job->rng;
}

// The word depends on the bdev, the block, the generation, the seed and the position, so that data
// of another block or of an earlier write shows as a difference.
uint64_t block_word(const Target& t, uint64_t lba, uint64_t gen, uint64_t seed, size_t i)
{
    return sim_workload_block_word(t.index, lba, gen, seed, i);
}

// With 512-byte blocks and 4096-byte I/Os a unit is 8 blocks of 64 words. Unit 3 of a slice that
// starts at unit 10 begins at block 104. compare uses the same arithmetic, so the two must be
// changed together.
void fill(const Task* t)
{
    const Target& tg = *t->target;
    uint64_t first = (tg.first_unit + t->unit) * tg.blocks_per_unit;
    auto* words = reinterpret_cast<uint64_t*>(t->buf);
    size_t per_block = tg.block_size / 8;
    for (uint32_t b = 0; b < tg.blocks_per_unit; ++b)
        for (size_t i = 0; i < per_block; ++i)
            words[b * per_block + i] = block_word(tg, first + b, t->gen, t->job->o->seed, i);
}

// Whether the buffer holds what the model says; the first difference is logged.
bool compare(const Task* t, uint64_t gen)
{
    const Target& tg = *t->target;
    uint64_t first = (tg.first_unit + t->unit) * tg.blocks_per_unit;
    const auto* words = reinterpret_cast<const uint64_t*>(t->buf);
    size_t per_block = tg.block_size / 8;
    for (uint32_t b = 0; b < tg.blocks_per_unit; ++b) {
        for (size_t i = 0; i < per_block; ++i) {
            uint64_t want = block_word(tg, first + b, gen, t->job->o->seed, i);
            uint64_t got = words[b * per_block + i];
            if (got != want) {
                SPDK_ERRLOG("Miscompare on bdev %s block %lu (generation %lu): word %zu is 0x%016lx, not 0x%016lx\n",
                            tg.name.c_str(), static_cast<unsigned long>(first + b), static_cast<unsigned long>(gen), i,
                            static_cast<unsigned long>(got), static_cast<unsigned long>(want));
                return false;
            }
        }
    }
    return true;
}

bool start_task(Task* t);
void submit(Task* t);

// The last task to run out of work reports the phase as finished for the whole job.
void task_idle(Task* t)
{
    Job* job = t->job;
    t->target = nullptr;
    if (--job->active == 0)
        job->shared->done_one();
}

void next_step(Task* t)
{
    if (!start_task(t))
        task_idle(t);
}

void release_unit(Task* t)
{
    Target* tg = t->target;
    tg->busy[t->unit] = 0;
    ++tg->free_units;
}

// The buffer of an aborted I/O is the application's again: marked, it is kept aside and the task
// goes on with a new one (or with the same, unwatched, when there is no memory for another).
void retire_buffer(Task* t)
{
    Job* job = t->job;
    ++job->result.aborted;
    auto* fresh = static_cast<uint8_t*>(spdk_dma_zmalloc(job->o->io_size, 4096, nullptr));
    if (fresh == nullptr)
        return;
    // Marked after the replacement is known to exist, since otherwise the task goes on using this
    // buffer. teardown looks for bytes that differ from the mark and frees the buffer.
    std::memset(t->buf, ABORTED_MARK, job->o->io_size);
    job->aborted.push_back(t->buf);
    t->buf = fresh;
}

void io_done(spdk_bdev_io* io, bool success, void* arg)
{
    auto* t = static_cast<Task*>(arg);
    Job* job = t->job;
    // Read before the bdev_io is freed, because it may be reused after that. Freeing it before the
    // next submission also makes it available for that one.
    int status = io->internal.status;
    spdk_bdev_free_io(io);
    ++job->result.ios;
    if (!success) {
        ++job->errors[status_name(status)];
        ++job->result.errors;
    }
    if (status == SPDK_BDEV_IO_STATUS_ABORTED)
        retire_buffer(t);
    Target* tg = t->target;
    switch (t->op) {
    case Op::write:
        // A failed write may have reached none, some or all of its blocks, so the old generation
        // cannot be expected either. The unit is left out of the final pass unless a later write
        // to it succeeds.
        tg->gen[t->unit] = success ? t->gen : GEN_UNKNOWN;
        if (success && job->o->kind == SimWorkloadKind::verify) {
            // The unit stays busy through the read-back, so no other task can overwrite it in
            // between, and t->gen still names the generation to expect.
            t->op = Op::verify_read;
            std::memset(t->buf, POISON, job->o->io_size);
            submit(t);
            return;
        }
        release_unit(t);
        break;
    case Op::verify_read:
    case Op::final_read:
        // A failed read is counted as an error and not compared, since its buffer need not hold
        // the data.
        if (success && !compare(t, t->gen))
            ++job->result.miscompares;
        if (t->op == Op::verify_read)
            release_unit(t);
        break;
    case Op::read: release_unit(t); break;
    }
    next_step(t);
}

void retry(void* arg) { submit(static_cast<Task*>(arg)); }

// Sends the task's current operation; io_done continues it. When the bdev layer is short of
// bdev_ios, the task keeps its unit and tries again. Other errors end this step: they are counted,
// the unit is released, and the model stays as it was because nothing was sent.
void submit(Task* t)
{
    Target* tg = t->target;
    uint64_t offset = (tg->first_unit + t->unit) * tg->blocks_per_unit;
    int rc = t->op == Op::write
                 ? spdk_bdev_write_blocks(tg->desc, tg->ch, t->buf, offset, tg->blocks_per_unit, io_done, t)
                 : spdk_bdev_read_blocks(tg->desc, tg->ch, t->buf, offset, tg->blocks_per_unit, io_done, t);
    if (rc == 0)
        return;
    if (rc == -ENOMEM) {
        t->wait = spdk_bdev_io_wait_entry{spdk_bdev_desc_get_bdev(tg->desc), retry, t, {}};
        // Waiting is refused when a bdev_io has become available since the failed submission; the
        // retry then goes through a message to this thread instead.
        if (spdk_bdev_queue_io_wait(t->wait.bdev, tg->ch, &t->wait) == 0)
            return;
        // A bdev_io is free again already: try once more at the next iteration.
        if (spdk_thread_send_msg(spdk_get_thread(), retry, t) == 0)
            return;
    }
    Job* job = t->job;
    ++job->errors[std::string("submit: ") + spdk_strerror(-rc)];
    ++job->result.errors;
    if (t->op != Op::final_read)
        release_unit(t);
    // The next step at the next iteration, so that a bdev refusing everything cannot deepen the stack.
    if (spdk_thread_send_msg(spdk_get_thread(), [](void* arg) { next_step(static_cast<Task*>(arg)); }, t) != 0)
        task_idle(t);
}

// A stop request ends the main phase in either mode. Otherwise one limit applies, the I/O quota or
// the time, as sim_workload_run insists on exactly one of them. The final pass does not ask here
// and runs to its end.
bool main_over(Job* job)
{
    if (job->o->stop != nullptr && job->o->stop->load(std::memory_order_relaxed))
        return true;
    if (job->o->ios != 0)
        return job->issued >= job->quota;
    return spdk_get_ticks() >= job->end_tick;
}

// Goes round the bdevs and remembers where to go on, so that the load is spread evenly: with three
// targets and the second removed, the picks are first, third, first. Null means that no remaining
// target has a free unit, and the task then rests until the phase ends.
Target* pick_target(Job* job)
{
    for (size_t n = 0; n < job->targets.size(); ++n) {
        Target* tg = &job->targets[job->next_target];
        job->next_target = (job->next_target + 1) % job->targets.size();
        if (!tg->removed && tg->free_units > 0)
            return tg;
    }
    return nullptr;
}

bool start_main(Task* t)
{
    Job* job = t->job;
    if (main_over(job))
        return false;
    Target* tg = pick_target(job);
    if (tg == nullptr)
        return false;
    // Starts at a random unit and takes the next free one: with 4 units, a start at 2, and 2 and 3
    // busy, it takes 0. The loop ends because pick_target returned a target with at least one free
    // unit. Two I/Os on one unit at once would make its expected content ambiguous.
    uint64_t u = next_random(job) % tg->units;
    while (tg->busy[u])
        u = (u + 1) % tg->units;
    tg->busy[u] = 1;
    --tg->free_units;
    t->target = tg;
    t->unit = u;
    SimWorkloadKind kind = job->o->kind;
    bool write = kind == SimWorkloadKind::verify || kind == SimWorkloadKind::randwrite ||
                 (kind == SimWorkloadKind::randrw && (next_random(job) & 1) != 0);
    // Counts operations started, not I/Os: a verify write and its read-back use up one of the
    // quota but add two to result.ios.
    ++job->issued;
    if (write) {
        t->op = Op::write;
        t->gen = job->next_gen++;
        fill(t);
    } else {
        t->op = Op::read;
    }
    submit(t);
    return true;
}

// The final pass reads every unit whose content the model knows.
bool start_final(Task* t)
{
    // The job's tasks share one cursor, so each known unit is handed out once. The cursor moves
    // past a unit before its read is submitted, and no busy mark is needed because the final pass
    // writes nothing.
    Job* job = t->job;
    while (job->cursor_target < job->targets.size()) {
        Target* tg = &job->targets[job->cursor_target];
        if (tg->removed || job->cursor_unit == tg->units) {
            ++job->cursor_target;
            job->cursor_unit = 0;
            continue;
        }
        uint64_t u = job->cursor_unit++;
        if (tg->gen[u] == GEN_NONE || tg->gen[u] == GEN_UNKNOWN)
            continue;
        t->target = tg;
        t->unit = u;
        t->gen = tg->gen[u];
        t->op = Op::final_read;
        std::memset(t->buf, POISON, job->o->io_size);
        submit(t);
        return true;
    }
    return false;
}

bool start_task(Task* t) { return t->job->final_pass ? start_final(t) : start_main(t); }

void on_event(spdk_bdev_event_type type, spdk_bdev*, void* ctx)
{
    auto* tg = static_cast<Target*>(ctx);
    if (type == SPDK_BDEV_EVENT_REMOVE) {
        // Its descriptor is closed at the teardown, once no I/O of the job is on its way.
        SPDK_NOTICELOG("Workload: bdev %s removed\n", tg->name.c_str());
        // From here on pick_target and start_final pass over this bdev. I/Os already sent still
        // come back through io_done, where failed ones are counted as errors.
        tg->removed = true;
    }
}

// Set-up problems are the same for every job: the first one tells them.
#define LOG_ONCE(job, ...)             \
    do {                               \
        if ((job)->index == 0)         \
            SPDK_ERRLOG(__VA_ARGS__);  \
    } while (0)

// Opens the bdev and gives the job its slice. After an error the descriptor may remain open;
// teardown closes whatever was set.
int setup_target(Job* job, Target* tg)
{
    const SimWorkloadOptions& o = *job->o;
    bool write = o.kind != SimWorkloadKind::randread;
    int rc = spdk_bdev_open_ext(tg->name.c_str(), write, on_event, tg, &tg->desc);
    if (rc != 0) {
        LOG_ONCE(job, "Workload: cannot open bdev %s: %s\n", tg->name.c_str(), spdk_strerror(-rc));
        // Null tells teardown that there is nothing to close.
        tg->desc = nullptr;
        return rc;
    }
    spdk_bdev* bdev = spdk_bdev_desc_get_bdev(tg->desc);
    tg->block_size = spdk_bdev_get_block_size(bdev);
    // The second condition is for fill and compare, which treat a block as whole 64-bit words.
    if (o.io_size % tg->block_size != 0 || tg->block_size % 8 != 0) {
        LOG_ONCE(job, "Workload: I/O size %u is no multiple of the block size %u of bdev %s\n", o.io_size,
                    tg->block_size, tg->name.c_str());
        return -EINVAL;
    }
    tg->blocks_per_unit = o.io_size / tg->block_size;
    uint64_t units = spdk_bdev_get_num_blocks(bdev) / tg->blocks_per_unit;
    // Slices do not overlap, so each job's model describes units that no other job writes. With
    // 1000 blocks of 512 bytes and 4096-byte I/Os there are 125 units; of 4 jobs, three get 31 and
    // the last gets 32, starting at unit 93.
    uint64_t share = units / job->count;
    tg->first_unit = share * job->index;
    tg->units = job->index + 1 == job->count ? units - tg->first_unit : share;
    if (share == 0) {
        LOG_ONCE(job, "Workload: bdev %s has %lu I/O units, too few for %u jobs\n", tg->name.c_str(),
                    static_cast<unsigned long>(units), job->count);
        return -EINVAL;
    }
    tg->free_units = tg->units;
    tg->gen.assign(tg->units, GEN_NONE);
    tg->busy.assign(tg->units, 0);
    tg->ch = spdk_bdev_get_io_channel(tg->desc);
    if (tg->ch == nullptr) {
        LOG_ONCE(job, "Workload: no I/O channel of bdev %s\n", tg->name.c_str());
        return -ENOMEM;
    }
    return 0;
}

void setup(Job* job)
{
    uint64_t units = 0;
    for (Target& tg : job->targets) {
        if (int rc = setup_target(job, &tg)) {
            job->setup_rc = rc;
            break;
        }
        units += tg.units;
    }
    // Each task keeps one unit busy, so fewer units than tasks would leave some tasks without work
    // from the start.
    if (job->setup_rc == 0 && units < job->o->queue_depth) {
        LOG_ONCE(job, "Workload: %lu I/O units per job are fewer than the queue depth %u\n",
                    static_cast<unsigned long>(units), job->o->queue_depth);
        job->setup_rc = -EINVAL;
    }
    for (Task& t : job->tasks) {
        if (job->setup_rc != 0)
            break;
        t.buf = static_cast<uint8_t*>(spdk_dma_zmalloc(job->o->io_size, 4096, nullptr));
        if (t.buf == nullptr) {
            SPDK_ERRLOG("Workload: no DMA memory for I/O buffers on core %u\n", job->core);
            job->setup_rc = -ENOMEM;
        }
    }
    // Reported after a failure too, or the caller would wait for this job without end; the failure
    // itself travels in setup_rc.
    job->shared->done_one();
}

void run_phase(Job* job)
{
    // Set to the full number before the first task starts. A task can go idle within next_step,
    // and counting up one by one would let `active` reach 0 and end the phase while other tasks
    // have yet to start.
    job->active = static_cast<int>(job->tasks.size());
    for (Task& t : job->tasks)
        next_step(&t);
}

void teardown(Job* job)
{
    // Runs after a failed set-up as well, so the channels and descriptors are checked for null. No
    // I/O is on its way by now, and each channel is given back before its descriptor is closed.
    for (Task& t : job->tasks)
        spdk_dma_free(t.buf);
    for (uint8_t* b : job->aborted) {
        for (uint32_t i = 0; i < job->o->io_size; ++i) {
            if (b[i] != ABORTED_MARK) {
                // Counts buffers, not bytes: the first changed byte settles it.
                ++job->result.aborted_written;
                break;
            }
        }
        spdk_dma_free(b);
    }
    job->aborted.clear();
    for (Target& tg : job->targets) {
        if (tg.ch != nullptr)
            spdk_put_io_channel(tg.ch);
        if (tg.desc != nullptr)
            spdk_bdev_close(tg.desc);
    }
    job->shared->done_one();
}

// Hands each job `step` on its thread and waits until all have finished it.
void phase(std::vector<std::unique_ptr<Job>>& jobs, Shared& shared, void (*step)(Job*))
{
    {
        // Set before the first job is posted, since a job may finish before the last one has been
        // handed its step.
        std::lock_guard<std::mutex> g(shared.lock);
        shared.pending = static_cast<int>(jobs.size());
    }
    for (auto& job : jobs) {
        Job* j = job.get();
        sim_spdk_post(j->thread, [j, step] { step(j); });
    }
    // In this mode the caller itself drives the SPDK threads, so it has to poll until the jobs
    // report; blocking on the condition variable would stop them as well.
    if (sim_spdk_mode() == SimSpdkMode::deterministic) {
        for (;;) {
            {
                std::lock_guard<std::mutex> g(shared.lock);
                if (shared.pending == 0)
                    break;
            }
            // Time moves on with the polling, faster when nothing is to be done (retry timers).
            bool idle = sim_spdk_poll_until_idle(1) == 1;
            // An idle round moves the simulated clock by 1000 us, a busy one by 1 us. Time must
            // move even when idle, or a timed workload and pending timers would not come to an
            // end.
            sim_spdk_clock_advance_us(idle ? 1000 : 1);
        }
        return;
    }
    std::unique_lock<std::mutex> lk(shared.lock);
    shared.cv.wait(lk, [&shared] { return shared.pending == 0; });
}

}  // namespace

bool sim_workload_kind_from(std::string_view text, SimWorkloadKind* kind)
{
    // Compares with the names that sim_workload_kind_name gives, so the spelling is kept in one
    // place; a new kind has to be added to this list too. For unknown text `*kind` is left
    // unchanged.
    for (SimWorkloadKind k : {SimWorkloadKind::verify, SimWorkloadKind::randread, SimWorkloadKind::randwrite,
                              SimWorkloadKind::randrw}) {
        if (text == sim_workload_kind_name(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

const char* sim_workload_kind_name(SimWorkloadKind kind)
{
    switch (kind) {
    case SimWorkloadKind::verify: return "verify";
    case SimWorkloadKind::randread: return "randread";
    case SimWorkloadKind::randwrite: return "randwrite";
    case SimWorkloadKind::randrw: return "randrw";
    }
    return "?";
}

uint64_t SimWorkloadResult::error_count() const
{
    uint64_t n = 0;
    for (const auto& [status, count] : errors)
        n += count;
    return n;
}

// The return value tells of bad options and failed set-up. I/O errors and miscompares do not
// change it: a caller has to look at `result` for those.
int sim_workload_run(const SimWorkloadOptions& o, SimWorkloadResult* result)
{
    *result = SimWorkloadResult{};
    // The last condition refuses both limits together as well as neither: with ios 1000 and
    // seconds 0 the two sides differ and the options pass; with ios 1000 and seconds 5 they are
    // equal and are refused.
    if (o.bdevs.empty() || o.queue_depth == 0 || o.io_size == 0 || (o.ios == 0) == (o.seconds <= 0)) {
        SPDK_ERRLOG("Workload: bdevs, a queue depth, an I/O size and either I/Os or a time are needed\n");
        return -EINVAL;
    }
    Shared shared;
    std::vector<std::unique_ptr<Job>> jobs;
    uint32_t count = spdk_env_get_core_count();
    for (uint32_t core = spdk_env_get_first_core(); core != UINT32_MAX; core = spdk_env_get_next_core(core)) {
        auto job = std::make_unique<Job>();
        job->o = &o;
        job->shared = &shared;
        job->core = core;
        job->index = static_cast<uint32_t>(jobs.size());
        job->count = count;
        // The index gives each job its own random sequence, and the same seed with the same cores
        // repeats it.
        job->rng = splitmix(o.seed + job->index);
        job->result.core = core;
        std::string name = "workload_core" + std::to_string(core);
        job->thread = sim_spdk_thread_create(name.c_str(), core);
        if (job->thread == nullptr)
            return -ENOMEM;
        for (uint32_t i = 0; i < o.bdevs.size(); ++i) {
            job->targets.emplace_back();
            job->targets.back().job = job.get();
            job->targets.back().index = i;
            job->targets.back().name = o.bdevs[i];
        }
        job->tasks.resize(o.queue_depth);
        for (Task& t : job->tasks)
            t.job = job.get();
        jobs.push_back(std::move(job));
    }
    phase(jobs, shared, setup);
    int rc = 0;
    // Keeps the first job's error if several failed.
    for (auto& job : jobs)
        rc = rc != 0 ? rc : job->setup_rc;
    if (rc == 0) {
        uint64_t start = spdk_get_ticks();
        for (auto& job : jobs) {
            // The remainder goes to the first jobs: 10 I/Os over 4 jobs give 3, 3, 2 and 2.
            job->quota = o.ios / count + (job->index < o.ios % count ? 1 : 0);
            job->end_tick = start + static_cast<uint64_t>(o.seconds * static_cast<double>(spdk_get_ticks_hz()));
        }
        phase(jobs, shared, run_phase);
        result->seconds = static_cast<double>(spdk_get_ticks() - start) / static_cast<double>(spdk_get_ticks_hz());
        // Taken before the final pass, whose reads go into the same job counters. Subtracting this
        // sum from the overall total further down leaves the reads of the final pass.
        for (auto& job : jobs)
            result->ios += job->result.ios;
        if (o.kind == SimWorkloadKind::verify) {
            // Called on the caller's thread between two phases, while the jobs have no I/O on its
            // way, so the stored data may be changed here for the final pass to find.
            if (o.before_final_pass)
                o.before_final_pass();
            for (auto& job : jobs)
                job->final_pass = true;
            phase(jobs, shared, run_phase);
        }
    }
    // Also needed after a failed set-up, to release what the jobs did acquire. aborted_written is
    // counted in this phase, so the results are collected after it.
    phase(jobs, shared, teardown);
    for (auto& job : jobs) {
        if (sim_spdk_mode() == SimSpdkMode::deterministic)
            sim_spdk_thread_exit(job->thread);
        result->final_ios += job->result.ios;
        result->miscompares += job->result.miscompares;
        result->aborted += job->result.aborted;
        result->aborted_written += job->result.aborted_written;
        for (const auto& [status, n] : job->errors)
            result->errors[status] += n;
        result->jobs.push_back(job->result);
    }
    result->final_ios -= result->ios;
    // Bytes of the main phase, with failed I/Os included, because io_done counts those in `ios`
    // too.
    result->bytes = result->ios * o.io_size;
    return rc;
}

std::string sim_workload_report(const SimWorkloadOptions& o, const SimWorkloadResult& r)
{
    std::string bdevs;
    for (const std::string& b : o.bdevs)
        bdevs += (bdevs.empty() ? "" : ",") + b;
    char line[256];
    std::snprintf(line, sizeof line, "Workload %s on %s: %zu job(s), queue depth %u, I/O size %u bytes, seed %lu\n",
                  sim_workload_kind_name(o.kind), bdevs.c_str(), r.jobs.size(), o.queue_depth, o.io_size,
                  static_cast<unsigned long>(o.seed));
    std::string out = line;
    for (const SimWorkloadJobResult& j : r.jobs) {
        // A job's counters cover the final pass as well, so after a verify run these lines can add
        // up to more I/Os than the total below, which holds the main phase.
        std::snprintf(line, sizeof line, "  core %u: %lu I/Os, %lu errors, %lu miscompares\n", j.core,
                      static_cast<unsigned long>(j.ios), static_cast<unsigned long>(j.errors),
                      static_cast<unsigned long>(j.miscompares));
        out += line;
    }
    // Both rates are 0 when no time has passed, as can happen on a simulated clock. 2000 I/Os of
    // 4096 bytes in 0.5 s make 4000 IOPS and 15.625 MiB/s.
    double iops = r.seconds > 0 ? static_cast<double>(r.ios) / r.seconds : 0;
    double mibs = r.seconds > 0 ? static_cast<double>(r.bytes) / r.seconds / (1024.0 * 1024.0) : 0;
    std::snprintf(line, sizeof line, "Total: %lu I/Os in %.3f s, %.0f IOPS, %.2f MiB/s, %lu errors, %lu miscompares\n",
                  static_cast<unsigned long>(r.ios), r.seconds, iops, mibs,
                  static_cast<unsigned long>(r.error_count()), static_cast<unsigned long>(r.miscompares));
    out += line;
    if (o.kind == SimWorkloadKind::verify) {
        std::snprintf(line, sizeof line, "Final pass: %lu reads\n", static_cast<unsigned long>(r.final_ios));
        out += line;
    }
    // One line per status or submission error, in the map's alphabetical order, so that equal
    // results give equal reports.
    for (const auto& [status, n] : r.errors) {
        std::snprintf(line, sizeof line, "  errors %s: %lu\n", status.c_str(), static_cast<unsigned long>(n));
        out += line;
    }
    if (r.aborted > 0) {
        std::snprintf(line, sizeof line, "Aborted I/Os: %lu, %lu of their buffers written since\n",
                      static_cast<unsigned long>(r.aborted), static_cast<unsigned long>(r.aborted_written));
        out += line;
    }
    return out;
}
