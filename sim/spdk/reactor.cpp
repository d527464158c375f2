// Reactor mode: one OS thread per configured core polls that core's SPDK threads on the monotonic
// clock. When a whole pass finds nothing to do it sleeps until the next timed poller is due, at most
// about a millisecond, and a message sent to one of its threads wakes it at once.
#include "sim/spdk/sim_spdk_internal.h"
#include "spdk/env.h"
#include "spdk/log.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace qorin_spdk_sim {

struct Reactor {
    uint32_t core = 0;
    std::thread os;
    std::mutex lock;
    std::condition_variable cv;
    bool wake = false;                 // under lock
    std::vector<spdk_thread*> adopted;  // under lock: new threads not yet polled
    std::atomic<bool> sleeping{false};
    std::atomic<bool> stop{false};
    std::vector<spdk_thread*> threads;  // the reactor's own
};

namespace {

constexpr uint64_t IDLE_SLEEP_TICKS = TICKS_HZ / 1000;
// As SPDK gives up on a thread that does not exit, so a leaked channel cannot hang the stop.
constexpr uint64_t EXIT_TIMEOUT_TICKS = 5 * TICKS_HZ;

void notify(Reactor* r)
{
    std::lock_guard<std::mutex> g(r->lock);
    r->wake = true;
    r->cv.notify_one();
}

void run(Reactor* r)
{
    set_reactor_core(r->core);
    uint64_t stop_seen = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(r->lock);
            r->threads.insert(r->threads.end(), r->adopted.begin(), r->adopted.end());
            r->adopted.clear();
        }
        uint64_t now = now_ticks();
        bool stopping = r->stop.load();
        if (stopping && stop_seen == 0)
            stop_seen = now;
        int work = 0;
        uint64_t next = now + IDLE_SLEEP_TICKS;
        for (spdk_thread* t : r->threads) {
            if (stopping)
                request_exit(t);
            work += poll_one(t, now);
            next = std::min(next, next_timer(t));
        }
        for (auto it = r->threads.begin(); it != r->threads.end();) {
            spdk_thread* t = *it;
            if (!try_finish_exit(t)) {
                if (!stopping || now - stop_seen < EXIT_TIMEOUT_TICKS) {
                    ++it;
                    continue;
                }
                SPDK_ERRLOG("thread %s did not exit in time, holding %s\n", spdk_thread_get_name(t),
                            exit_blockers(t).c_str());
            }
            it = r->threads.erase(it);
            destroy_thread(t);
        }
        if (stopping && r->threads.empty()) {
            std::lock_guard<std::mutex> g(r->lock);
            if (r->adopted.empty())
                return;
            continue;
        }
        if (work != 0 || runtime().options.busy_poll)
            continue;
        std::unique_lock<std::mutex> lk(r->lock);
        r->sleeping.store(true);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        bool pending = r->wake || !r->adopted.empty();
        for (spdk_thread* t : r->threads)
            pending = pending || has_messages(t);
        if (!pending) {
            uint64_t wait = next > now ? next - now : 0;
            r->cv.wait_for(lk, std::chrono::nanoseconds(std::min(wait, IDLE_SLEEP_TICKS)), [r] { return r->wake; });
        }
        r->wake = false;
        r->sleeping.store(false);
    }
}

Reactor* reactor_of(uint32_t core)
{
    for (Reactor* r : runtime().reactors)
        if (r->core == core)
            return r;
    return nullptr;
}

}  // namespace

int start_reactors()
{
    Runtime& rt = runtime();
    for (const auto& c : rt.options.cores) {
        auto* r = new Reactor;
        r->core = c.id;
        rt.reactors.push_back(r);
    }
    for (Reactor* r : rt.reactors) {
        try {
            r->os = std::thread(run, r);
        } catch (const std::system_error& e) {
            SPDK_ERRLOG("no OS thread for the reactor of core %u: %s\n", r->core, e.what());
            stop_reactors();
            return -EAGAIN;
        }
    }
    return 0;
}

void stop_reactors()
{
    Runtime& rt = runtime();
    for (Reactor* r : rt.reactors) {
        r->stop = true;
        notify(r);
    }
    for (Reactor* r : rt.reactors) {
        if (r->os.joinable())
            r->os.join();
        delete r;
    }
    rt.reactors.clear();
}

void reactor_adopt(spdk_thread* thread)
{
    Reactor* r = reactor_of(thread_core(thread));
    SIM_SPDK_CHECK(r != nullptr, "no reactor for core %u", thread_core(thread));
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->adopted.push_back(thread);
    }
    notify(r);
}

void wake_thread_reactor(spdk_thread* thread)
{
    if (runtime().options.mode != SimSpdkMode::reactors)
        return;
    Reactor* r = reactor_of(thread_core(thread));
    if (r != nullptr && r->sleeping.load())
        notify(r);
}

}  // namespace qorin_spdk_sim

extern "C" struct spdk_reactor* spdk_reactor_get(uint32_t lcore)
{
    using namespace qorin_spdk_sim;
    Runtime& rt = runtime();
    if (!rt.initialized || !rt.options.has_reactors)
        return nullptr;
    // Deterministic mode plays reactors on virtual cores: any non-null answer names one.
    static std::array<char, 1024> virtual_reactors;
    for (const auto& c : rt.options.cores)
        if (c.id == lcore)
            return reinterpret_cast<spdk_reactor*>(&virtual_reactors[lcore]);
    return nullptr;
}
