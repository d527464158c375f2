// Internal records of the SPDK stand-in's runtime, shared by its sources.
#pragma once

#include "sim/spdk/sim_spdk.h"
#include "spdk/bdev_module.h"
#include "spdk/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorin_spdk_sim {

// A violated rule of the SPDK API (a completion on a foreign thread, a double free): a message on
// standard error, then the process aborts, as SPDK's own assertions do in a debug build.
[[noreturn]] void check_failed(const char* func, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define SIM_SPDK_CHECK(cond, ...)                                      \
    do {                                                               \
        if (__builtin_expect(!(cond), 0))                              \
            ::qorin_spdk_sim::check_failed(__func__, __VA_ARGS__);     \
    } while (0)

// Bounded queue of messages, many producers and one consumer (the thread's poller), lock-free.
class MsgRing {
public:
    explicit MsgRing(size_t capacity);  // a power of two
    bool push(spdk_msg_fn fn, void* ctx);
    bool pop(spdk_msg_fn* fn, void** ctx);
    bool empty() const;

private:
    struct Cell {
        std::atomic<size_t> seq;
        spdk_msg_fn fn;
        void* ctx;
    };
    std::unique_ptr<Cell[]> cells;
    size_t mask;
    alignas(64) std::atomic<size_t> head{0};  // next slot a producer claims
    alignas(64) std::atomic<size_t> tail{0};  // next slot the consumer reads
};

enum class ThreadState { running, exiting, exited };

struct Reactor;

// The runtime's settings and what it holds, one per process.
struct Runtime {
    std::mutex lock;  // threads, I/O devices and their channel lists
    SimSpdkOptions options;
    bool initialized = false;
    std::vector<Reactor*> reactors;  // one per core in reactor mode
    std::atomic<uint64_t> fake_ticks{0};
};
Runtime& runtime();

inline constexpr uint64_t TICKS_HZ = 1000000000;  // ticks are nanoseconds in both modes
uint64_t now_ticks();

// The calling OS thread's current SPDK thread and, on a reactor, its core.
spdk_thread* current_thread();
uint32_t current_reactor_core();
void set_reactor_core(uint32_t core);

// Runtime-internal messages: never subject to injected send failures; a full ring is a failed check.
void send_internal(spdk_thread* thread, spdk_msg_fn fn, void* ctx);
// The same for a closure (allocated: not for I/O paths).
void post_internal(spdk_thread* thread, std::function<void()> fn);

// One iteration of `thread` on the calling OS thread at time `now`; messages and busy pollers run.
int poll_one(spdk_thread* thread, uint64_t now);
// Earliest tick at which a timed poller of `thread` is due (UINT64_MAX: none).
uint64_t next_timer(spdk_thread* thread);
// Whether `thread` has messages waiting.
bool has_messages(const spdk_thread* thread);
// An exiting thread becomes exited once it holds no poller, no channel and no message.
bool try_finish_exit(spdk_thread* thread);
void destroy_thread(spdk_thread* thread);
ThreadState thread_state(const spdk_thread* thread);
void request_exit(spdk_thread* thread);
// Names what keeps an exiting thread alive, for the log.
std::string exit_blockers(spdk_thread* thread);
uint32_t thread_core(const spdk_thread* thread);
// All live threads, in id order (for fini and polling).
std::vector<spdk_thread*> all_threads();
// The live thread with the smallest id above `after_id`, or null; the caller holds the runtime lock.
spdk_thread* next_thread_locked(uint64_t after_id);
// A thread's channels, under the runtime lock.
std::vector<spdk_io_channel*>& thread_channels(spdk_thread* thread);

// Reactor mode.
int start_reactors();
void stop_reactors();
void reactor_adopt(spdk_thread* thread);  // hands a new thread to its core's reactor
void wake_thread_reactor(spdk_thread* thread);

// Counters of live objects.
extern std::atomic<long> g_threads, g_pollers, g_channels, g_io_devices, g_bdevs, g_descs, g_bdev_ios;

// DMA memory.
int dma_init(const SimSpdkOptions& options);  // the region of the machine or a private one
int dma_fini();                               // -EBUSY while allocations are live
// Runtime-internal DMA allocations, not counted as the modules' own.
void* dma_alloc_internal(size_t size, size_t align);
void dma_free_internal(void* buf);

// The bdev layer's pools and state, set up and dropped with the subsystem.
void bdev_reset_state();
long bdev_examines_pending();
// I/O device of the bdev layer's per-thread state (bdev_io cache and io_wait queue).
void* bdev_mgmt_io_device();

}  // namespace qorin_spdk_sim
