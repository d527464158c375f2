// SPDK threads of the stand-in: a FIFO of messages and the pollers of each thread, polled either by
// a test (deterministic mode) or by the reactor of the thread's core.
#include "sim/spdk/sim_spdk_internal.h"
#include "spdk/env.h"
#include "spdk/log.h"

#include <cerrno>
#include <climits>
#include <map>

using namespace qorin_spdk_sim;

// Implements threads that own no OS thread: each is a message ring plus two lists of pollers, and
// it advances only while poll_one runs it. Senders on other OS threads push into the ring;
// poll_one sets t_current, runs a batch of messages and then the due pollers. The poller lists
// take no lock, because registering and unregistering act on the current thread. The thread map,
// the channel lists and the poller counts are guarded by the runtime lock. A thread ends in steps:
// request_exit, polling until nothing is held, try_finish_exit, then destroy_thread.
struct spdk_poller {
    spdk_poller_fn fn;
    void* arg;
    uint64_t period;    // ticks; 0 runs at every iteration
    uint64_t next_run;  // ticks, timed pollers only
    std::string name;
    spdk_thread* thread;
    bool unregistered = false;
};

// The pollers sit in std::list because the address of a node is the handle given to the caller; it
// has to survive splices and the insertion or removal of other pollers.
struct spdk_thread {
    // Enough for every message a thread can have pending in the stand-in's uses; SPDK's own message
    // pool is of the same order.
    static constexpr size_t RING_SIZE = 32768;

    uint64_t id;
    std::string name;
    uint32_t core;
    // MsgRing masks positions instead of dividing, so the size has to stay a power of two: 32768
    // gives the mask 32767.
    MsgRing ring{RING_SIZE};
    std::list<spdk_poller> active;  // period 0
    std::list<spdk_poller> timed;   // by next_run; equal times keep registration order
    // Changed under the runtime lock, since try_finish_exit and exit_blockers read it there. It
    // drops at unregistration, before the node itself leaves its list.
    long pollers = 0;               // registered and not unregistered
    bool poller_garbage = false;    // unregistered pollers wait in the lists
    std::vector<spdk_io_channel*> channels;  // under the runtime lock
    std::atomic<ThreadState> state{ThreadState::running};
};

namespace qorin_spdk_sim {

std::atomic<long> g_threads{0}, g_pollers{0};

namespace {

// Messages handled per iteration before the pollers run, as SPDK batches them.
constexpr int MSG_BATCH = 8;

// The ordering by id is relied on: all_threads returns it, and next_thread_locked searches by it.
std::map<uint64_t, spdk_thread*> s_threads;  // under the runtime lock
// Ids start at 1, so next_thread_locked(0) finds the first thread.
std::atomic<uint64_t> s_next_id{1};
// Number of coming spdk_thread_send_msg calls that fail with -ENOMEM. send_internal does not look
// at it.
std::atomic<int> s_failing_sends{0};
thread_local spdk_thread* t_current = nullptr;
thread_local uint32_t t_reactor_core = SPDK_ENV_LCORE_ID_ANY;

// One microsecond is 1000 ticks, so a period of 5 becomes 5000.
uint64_t us_to_ticks(uint64_t us) { return us * (TICKS_HZ / 1000000); }

// Puts a timed poller at its place in the due order.
void insert_timed(spdk_thread* t, std::list<spdk_poller>::iterator it, std::list<spdk_poller>& from)
{
    // Passing entries with an equal time puts the poller behind them: with 10, 20 and 20 queued,
    // another 20 goes last. The poller may already be in this list with a next_run that was just
    // changed, so its own node is stepped over and not compared. The other nodes must be in order.
    auto pos = t->timed.begin();
    while (pos != t->timed.end() && (pos == it || pos->next_run <= it->next_run))
        ++pos;
    t->timed.splice(pos, from, it);
}

void drop_garbage(spdk_thread* t)
{
    // Called by poll_one after both of its loops, because erasing the current node of the active
    // list during the walk would invalidate the iterator.
    if (!t->poller_garbage)
        return;
    t->active.remove_if([](const spdk_poller& p) { return p.unregistered; });
    t->timed.remove_if([](const spdk_poller& p) { return p.unregistered; });
    t->poller_garbage = false;
}

}  // namespace

MsgRing::MsgRing(size_t capacity) : cells(new Cell[capacity]), mask(capacity - 1)
{
    // A cell whose seq equals a position is free for the producer of that position, so at first
    // cell i awaits position i.
    for (size_t i = 0; i < capacity; ++i)
        cells[i].seq.store(i, std::memory_order_relaxed);
}

bool MsgRing::push(spdk_msg_fn fn, void* ctx)
{
    // The cell's seq tells its state for position pos: equal means free, smaller means last lap's
    // message is still unread, larger means another producer took the position. In a ring of 4,
    // position 5 maps to cell 1, where seq 5 is free, 2 is full and 6 is taken.
    size_t pos = head.load(std::memory_order_relaxed);
    for (;;) {
        Cell& c = cells[pos & mask];
        size_t seq = c.seq.load(std::memory_order_acquire);
        auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
        if (diff == 0) {
            // On failure the exchange loads the current head into pos, so the loop retries with a
            // fresh position.
            if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                c.fn = fn;
                c.ctx = ctx;
                // Publishes the cell. The release order makes fn and ctx visible to a consumer
                // that reads this seq with acquire; stored earlier, it would expose a half-written
                // message.
                c.seq.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;  // full
        } else {
            pos = head.load(std::memory_order_relaxed);
        }
    }
}

bool MsgRing::pop(spdk_msg_fn* fn, void** ctx)
{
    // Only one consumer may call this, as tail is advanced without an exchange. A position that is
    // claimed but not yet published reads as empty, even if later ones are ready, which keeps the
    // messages in order.
    size_t pos = tail.load(std::memory_order_relaxed);
    Cell& c = cells[pos & mask];
    if (c.seq.load(std::memory_order_acquire) != pos + 1)
        return false;
    *fn = c.fn;
    *ctx = c.ctx;
    // Frees the cell for the next lap: position 1 in a ring of 4 leaves seq 5. fn and ctx must be
    // copied out first, since a producer may overwrite them from here on.
    c.seq.store(pos + mask + 1, std::memory_order_release);
    tail.store(pos + 1, std::memory_order_relaxed);
    return true;
}

bool MsgRing::empty() const
{
    size_t pos = tail.load(std::memory_order_relaxed);
    return cells[pos & mask].seq.load(std::memory_order_acquire) != pos + 1;
}

spdk_thread* current_thread() { return t_current; }
uint32_t current_reactor_core() { return t_reactor_core; }
void set_reactor_core(uint32_t core) { t_reactor_core = core; }
uint32_t thread_core(const spdk_thread* thread) { return thread->core; }
ThreadState thread_state(const spdk_thread* thread) { return thread->state.load(); }
bool has_messages(const spdk_thread* thread) { return !thread->ring.empty(); }

std::vector<spdk_io_channel*>& thread_channels(spdk_thread* thread) { return thread->channels; }

std::vector<spdk_thread*> all_threads()
{
    // The snapshot lets callers poll the threads without the lock, which polling may take itself.
    // It does not keep the threads alive.
    std::lock_guard<std::mutex> g(runtime().lock);
    std::vector<spdk_thread*> out;
    for (auto& [id, t] : s_threads)
        out.push_back(t);
    return out;
}

spdk_thread* next_thread_locked(uint64_t after_id)
{
    // The search is strictly above after_id, so a walk can continue even if the thread visited
    // last has been removed meanwhile.
    auto it = s_threads.upper_bound(after_id);
    return it != s_threads.end() ? it->second : nullptr;
}

static bool push_and_wake(spdk_thread* t, spdk_msg_fn fn, void* ctx)
{
    if (!t->ring.push(fn, ctx))
        return false;
    // Pairs with the reactor's fence between announcing its sleep and looking at the rings.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    wake_thread_reactor(t);
    return true;
}

void send_internal(spdk_thread* thread, spdk_msg_fn fn, void* ctx)
{
    // An exiting thread still accepts messages; only an exited one is refused.
    SIM_SPDK_CHECK(thread != nullptr && thread->state.load() != ThreadState::exited,
                   "internal message to a thread that is gone");
    SIM_SPDK_CHECK(push_and_wake(thread, fn, ctx), "message ring of thread %s is full", thread->name.c_str());
}

void post_internal(spdk_thread* thread, std::function<void()> fn)
{
    // The message type is a plain function and a pointer, so the closure travels on the heap and
    // is deleted by the message after it has run.
    auto* call = new std::function<void()>(std::move(fn));
    send_internal(
        thread,
        [](void* arg) {
            auto* f = static_cast<std::function<void()>*>(arg);
            (*f)();
            delete f;
        },
        call);
}

uint64_t next_timer(spdk_thread* thread)
{
    // The list is sorted by next_run, so the first live entry is the earliest. Unregistered ones
    // are passed over, or a caller would wait for a poller that will not run.
    for (const auto& p : thread->timed)
        if (!p.unregistered)
            return p.next_run;
    return UINT64_MAX;
}

int poll_one(spdk_thread* t, uint64_t now)
{
    // Restored at the end, so a call made while another thread is current leaves that thread
    // current again.
    spdk_thread* previous = t_current;
    t_current = t;
    int work = 0;
    spdk_msg_fn fn;
    void* ctx;
    // The limit keeps a flood of messages from starving the pollers: of 20 waiting messages, 8 run
    // now and 12 stay for later iterations.
    for (int i = 0; i < MSG_BATCH && t->ring.pop(&fn, &ctx); ++i) {
        fn(ctx);
        ++work;
    }
    // New pollers appended while iterating run in this same pass, as SPDK's do.
    for (auto& p : t->active)
        if (!p.unregistered && p.fn(p.arg) > 0)
            ++work;
    while (!t->timed.empty()) {
        auto it = t->timed.begin();
        if (it->unregistered) {
            t->timed.erase(it);
            continue;
        }
        if (it->next_run > now)
            break;
        // The callback may unregister its own poller. That only marks the node, so it can still be
        // read below.
        if (it->fn(it->arg) > 0)
            ++work;
        if (!it->unregistered) {
            // Counted from now and not from the missed due time, so late polls are not made up
            // for: a poller of period 1000 due at 5000 and polled at 7300 runs once and is next
            // due at 8300.
            it->next_run = now + it->period;
            insert_timed(t, it, t->timed);
        }
    }
    drop_garbage(t);
    t_current = previous;
    return work;
}

void request_exit(spdk_thread* thread)
{
    ThreadState expected = ThreadState::running;
    // The exchange starts from running only, so a thread that is already exiting or exited keeps
    // its state.
    thread->state.compare_exchange_strong(expected, ThreadState::exiting);
}

bool try_finish_exit(spdk_thread* t)
{
    // A running thread yields false and an exited one true, so the call can be repeated.
    if (t->state.load() != ThreadState::exiting)
        return t->state.load() == ThreadState::exited;
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        if (t->pollers != 0 || !t->channels.empty() || !t->ring.empty())
            return false;
    }
    t->state = ThreadState::exited;
    return true;
}

std::string exit_blockers(spdk_thread* t)
{
    std::lock_guard<std::mutex> g(runtime().lock);
    return std::to_string(t->pollers) + " poller(s), " + std::to_string(t->channels.size()) + " channel(s)" +
           (t->ring.empty() ? "" : ", messages");
}

void destroy_thread(spdk_thread* t)
{
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        // Removed from the map before the delete, so no lookup under the lock can return a freed
        // thread.
        s_threads.erase(t->id);
    }
    // Pollers still registered die with the thread; those unregistered earlier were already
    // subtracted.
    g_pollers -= t->pollers;
    delete t;
    --g_threads;
}

}  // namespace qorin_spdk_sim

spdk_thread* sim_spdk_thread_create(const char* name, uint32_t core)
{
    Runtime& rt = runtime();
    SIM_SPDK_CHECK(rt.initialized, "the stand-in is not set up (sim_spdk_init)");
    bool known = false;
    for (const auto& c : rt.options.cores)
        known = known || c.id == core;
    if (!known) {
        SPDK_ERRLOG("core %u is not one of the application's cores\n", core);
        return nullptr;
    }
    auto* t = new spdk_thread;
    t->id = s_next_id++;
    // Without a name the id supplies one, such as thread3.
    t->name = name != nullptr ? name : "thread" + std::to_string(t->id);
    t->core = core;
    {
        std::lock_guard<std::mutex> g(rt.lock);
        s_threads[t->id] = t;
    }
    ++g_threads;
    // Comes after the fields and the map entry are set, since the reactor may poll the thread from
    // another OS thread.
    if (rt.options.mode == SimSpdkMode::reactors)
        reactor_adopt(t);
    return t;
}

spdk_thread* sim_spdk_set_thread(spdk_thread* thread)
{
    SIM_SPDK_CHECK(runtime().options.mode == SimSpdkMode::deterministic,
                   "a reactor's threads are only entered by their reactor");
    spdk_thread* previous = t_current;
    t_current = thread;
    return previous;
}

int sim_spdk_poll_thread(spdk_thread* thread)
{
    SIM_SPDK_CHECK(runtime().options.mode == SimSpdkMode::deterministic, "reactors poll their own threads");
    int work = poll_one(thread, now_ticks());
    // An exiting thread may become exited here, but it is not destroyed.
    try_finish_exit(thread);
    return work;
}

int sim_spdk_poll_until_idle(int max_rounds)
{
    SIM_SPDK_CHECK(runtime().options.mode == SimSpdkMode::deterministic, "reactors poll their own threads");
    for (int round = 1; round <= max_rounds; ++round) {
        int work = 0;
        bool queued = false;
        for (spdk_thread* t : all_threads()) {
            if (t->state.load() != ThreadState::exited)
                work += sim_spdk_poll_thread(t);
        }
        // A message that a poller sent during this round still has to run.
        for (spdk_thread* t : all_threads())
            queued = queued || (t->state.load() != ThreadState::exited && !t->ring.empty());
        // Idle needs a whole round without work, so messages handled in round 1 give a result of 2
        // at the earliest. Timers that are not due do not count, while a poller that keeps
        // reporting work leads to -EBUSY.
        if (work == 0 && !queued)
            return round;
    }
    return -EBUSY;
}

int sim_spdk_thread_exit(spdk_thread* thread)
{
    if (runtime().options.mode == SimSpdkMode::reactors) {
        SPDK_ERRLOG("reactor threads exit when the reactors stop (sim_spdk_fini)\n");
        return -ENOTSUP;
    }
    request_exit(thread);
    // Lets the thread finish what it was sent, as an exiting SPDK thread still handles messages.
    for (int i = 0; i < 1000 && poll_one(thread, now_ticks()) > 0; ++i) {
    }
    if (!try_finish_exit(thread)) {
        SPDK_ERRLOG("thread %s cannot exit: it still holds %s\n", thread->name.c_str(), exit_blockers(thread).c_str());
        // Back to running, so the caller can release what is still held and try again.
        thread->state = ThreadState::running;
        return -EBUSY;
    }
    destroy_thread(thread);
    return 0;
}

void sim_spdk_fail_sends(int count) { s_failing_sends = count; }

extern "C" struct spdk_thread* spdk_get_thread(void) { return t_current; }

extern "C" uint64_t spdk_thread_get_id(const struct spdk_thread* thread) { return thread->id; }

extern "C" const char* spdk_thread_get_name(const struct spdk_thread* thread) { return thread->name.c_str(); }

extern "C" int spdk_thread_send_msg(const struct spdk_thread* thread, spdk_msg_fn fn, void* ctx)
{
    auto* t = const_cast<spdk_thread*>(thread);
    if (t->state.load() == ThreadState::exited)
        return -EIO;
    int failing = s_failing_sends.load(std::memory_order_relaxed);
    // Each failing send takes one from the count by exchange, so concurrent senders cannot share a
    // failure. After sim_spdk_fail_sends(2), two sends return -ENOMEM and the third is queued.
    while (failing > 0) {
        if (s_failing_sends.compare_exchange_weak(failing, failing - 1))
            return -ENOMEM;
    }
    return push_and_wake(t, fn, ctx) ? 0 : -ENOMEM;
}

extern "C" struct spdk_poller* spdk_poller_register_named(spdk_poller_fn fn, void* arg, uint64_t period_microseconds,
                                                          const char* name)
{
    spdk_thread* t = t_current;
    if (t == nullptr) {
        SPDK_ERRLOG("poller %s registered off an SPDK thread\n", name != nullptr ? name : "");
        return nullptr;
    }
    if (t->state.load() == ThreadState::exited) {
        SPDK_ERRLOG("thread %s has exited, no new poller %s\n", t->name.c_str(), name != nullptr ? name : "");
        return nullptr;
    }
    std::list<spdk_poller>& list = period_microseconds == 0 ? t->active : t->timed;
    list.push_back(spdk_poller{fn, arg, us_to_ticks(period_microseconds), 0, name != nullptr ? name : "", t});
    auto it = std::prev(list.end());
    if (period_microseconds != 0) {
        // The node was appended with next_run 0, so the due time is set before it is moved to its
        // place. The splice keeps its address, which is returned as the handle.
        it->next_run = now_ticks() + it->period;
        insert_timed(t, it, list);
    }
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        ++t->pollers;
    }
    ++g_pollers;
    return &*it;
}

extern "C" struct spdk_poller* spdk_poller_register(spdk_poller_fn fn, void* arg, uint64_t period_microseconds)
{
    return spdk_poller_register_named(fn, arg, period_microseconds, nullptr);
}

extern "C" void spdk_poller_unregister(struct spdk_poller** ppoller)
{
    spdk_poller* p = *ppoller;
    if (p == nullptr)
        return;
    *ppoller = nullptr;
    SIM_SPDK_CHECK(p->thread == t_current, "poller %s unregistered on another thread than its own",
                   p->name.c_str());
    SIM_SPDK_CHECK(!p->unregistered, "poller %s unregistered twice", p->name.c_str());
    // The node is only marked, because this may run inside the poller's own callback while
    // poll_one still uses it; poll_one erases it later.
    p->unregistered = true;
    p->thread->poller_garbage = true;
    {
        std::lock_guard<std::mutex> g(runtime().lock);
        --p->thread->pollers;
    }
    --g_pollers;
}
