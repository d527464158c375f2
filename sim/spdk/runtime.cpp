// The stand-in runtime's set-up and teardown, its clocks, failed checks and the counts of what lives.
#include "sim/spdk/jsonrpc_internal.h"
#include "sim/spdk/sim_spdk_internal.h"
#include "spdk/log.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace qorin_spdk_sim {

Runtime& runtime()
{
    static Runtime rt;
    return rt;
}

void check_failed(const char* func, const char* format, ...)
{
    // Text longer than the buffer is cut off by vsnprintf, not written past its end.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "SPDK stand-in check failed in %s: %s\n", func, text);
    std::abort();
}

uint64_t now_ticks()
{
    Runtime& rt = runtime();
    if (rt.options.mode == SimSpdkMode::deterministic)
        return rt.fake_ticks.load(std::memory_order_relaxed);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The nanoseconds are added unscaled, which is right only while one tick is one nanosecond.
    return static_cast<uint64_t>(ts.tv_sec) * TICKS_HZ + static_cast<uint64_t>(ts.tv_nsec);
}

namespace {

int check_options(const SimSpdkOptions& o)
{
    auto bad = [](const char* why) {
        SPDK_ERRLOG("SPDK stand-in options: %s\n", why);
        return -EINVAL;
    };
    if (o.cores.empty())
        return bad("no cores");
    std::set<uint32_t> ids;
    for (const auto& c : o.cores) {
        // The limit on ids matches the array of 1024 entries that spdk_reactor_get indexes by core
        // id.
        if (c.id >= 1024 || c.node < 0 || c.node >= 128)
            return bad("core ids must be below 1024 and nodes 0..127");
        // insert gives false in second when the id was in the set already.
        if (!ids.insert(c.id).second)
            return bad("a core is listed twice");
    }
    if (o.mode == SimSpdkMode::reactors && !o.has_reactors)
        return bad("reactor mode has reactors");
    if (o.bdev_io_pool_size == 0 || o.bdev_io_cache_size > o.bdev_io_pool_size)
        return bad("the bdev_io pool must be larger than a thread's cache");
    // For example, 8192 passes, while 6000 is refused as no multiple of 4096.
    if (o.buffer_count == 0 || o.buffer_size < 4096 || o.buffer_size % 4096 != 0)
        return bad("data buffers are whole 4 KiB pages");
    return 0;
}

}  // namespace

}  // namespace qorin_spdk_sim

using namespace qorin_spdk_sim;

int sim_spdk_init(const SimSpdkOptions& options)
{
    Runtime& rt = runtime();
    if (rt.initialized)
        return -EBUSY;
    if (int rc = check_options(options))
        return rc;
    if (int rc = dma_init(options))
        return rc;
    // Stored only once the checks and the memory set-up have passed, so a failed call leaves the
    // earlier options in place. start_reactors reads its cores from this copy.
    rt.options = options;
    std::sort(rt.options.cores.begin(), rt.options.cores.end(),
              [](const SimSpdkCore& a, const SimSpdkCore& b) { return a.id < b.id; });
    rt.fake_ticks = 0;
    bdev_reset_state();
    rpc_reset();
    rt.initialized = true;
    if (rt.options.mode == SimSpdkMode::reactors) {
        // start_reactors has already stopped and freed the reactors it made when it fails, so only
        // the flag and the memory are undone here.
        if (int rc = start_reactors()) {
            rt.initialized = false;
            dma_fini();
            return rc;
        }
    }
    return 0;
}

int sim_spdk_fini()
{
    Runtime& rt = runtime();
    if (!rt.initialized)
        return 0;
    int rc = 0;
    if (rt.options.mode == SimSpdkMode::reactors) {
        stop_reactors();
    } else {
        // One thread that cannot exit does not end the loop: the others are still tried, and the
        // error is kept for the return value.
        for (spdk_thread* t : all_threads())
            if (sim_spdk_thread_exit(t) != 0)
                rc = -EBUSY;
    }
    // Counted after the threads are gone, so what they release on exit is not reported, and before
    // the resets below.
    SimSpdkCounts left = sim_spdk_counts();
    if (left.threads != 0 || left.channels != 0 || left.io_devices != 0 || left.bdevs != 0 || left.descriptors != 0 ||
        left.bdev_ios != 0) {
        SPDK_ERRLOG("SPDK stand-in stopped with %ld thread(s), %ld channel(s), %ld I/O device(s), %ld bdev(s), "
                    "%ld descriptor(s) and %ld bdev_io(s) left\n",
                    left.threads, left.channels, left.io_devices, left.bdevs, left.descriptors, left.bdev_ios);
        rc = -EBUSY;
    }
    bdev_reset_state();
    rpc_reset();
    if (dma_fini() != 0)
        rc = -EBUSY;
    rt.initialized = false;
    // The default options bring back deterministic mode, so now_ticks reads the fake clock from
    // here until the next set-up.
    rt.options = SimSpdkOptions{};
    return rc;
}

SimSpdkMode sim_spdk_mode() { return runtime().options.mode; }

uint64_t sim_spdk_clock_ticks() { return runtime().fake_ticks.load(); }

void sim_spdk_clock_advance_us(uint64_t microseconds)
{
    // Only moves the counter: timed pollers see the new time when they are next polled. In reactor
    // mode now_ticks does not read this counter.
    runtime().fake_ticks.fetch_add(microseconds * (TICKS_HZ / 1000000));
}

int sim_spdk_run_on(spdk_thread* thread, const std::function<void()>& fn)
{
    // Lives on this function's stack and is used by the message through a pointer, so the function
    // must not return before a queued message has finished with it.
    struct Call {
        const std::function<void()>* fn;
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
    } call;
    call.fn = &fn;
    auto step = [](void* arg) {
        auto* c = static_cast<Call*>(arg);
        (*c->fn)();
        std::lock_guard<std::mutex> g(c->lock);
        c->done = true;
        // Notified with the lock still held: otherwise the waiter could see done, return and
        // destroy the condition variable while it is being notified.
        c->cv.notify_all();
    };
    if (int rc = spdk_thread_send_msg(thread, step, &call))
        return rc;
    if (runtime().options.mode == SimSpdkMode::deterministic) {
        // The message runs inside the poll on this same OS thread, so done is read without the
        // lock. A poll that does no work while done is unset would mean an endless loop, hence the
        // check.
        while (!call.done)
            SIM_SPDK_CHECK(sim_spdk_poll_thread(thread) > 0 || call.done, "a message sent to thread %s never ran",
                           spdk_thread_get_name(thread));
        return 0;
    }
    std::unique_lock<std::mutex> lk(call.lock);
    // The target's reactor must be free to run the message, so calling this from that reactor's
    // own OS thread would wait forever.
    call.cv.wait(lk, [&call] { return call.done; });
    return 0;
}

void sim_spdk_post(spdk_thread* thread, std::function<void()> fn) { post_internal(thread, std::move(fn)); }

SimSpdkCounts sim_spdk_counts()
{
    // Filled by position, so the order must match the fields of SimSpdkCounts. The counters are
    // read one after another, not as one snapshot, while other threads may change them.
    return SimSpdkCounts{g_threads.load(),  g_pollers.load(), g_channels.load(),
                         g_io_devices.load(), g_bdevs.load(),   g_descs.load(),
                         g_bdev_ios.load(),   sim_spdk_live_allocs(), bdev_examines_pending()};
}
