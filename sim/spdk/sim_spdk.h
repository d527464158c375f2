// Controls of the SPDK stand-in that no real SPDK has: the runtime's set-up, its threads and clock,
// fault injection and counts of what is alive. For tests and the stand-in's host program only; module
// code never includes this header, so it keeps compiling against a real SPDK.
#pragma once

#include "spdk/json.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct spdk_thread;
struct spdk_bdev;
struct spdk_bdev_module;

// How the stand-in's threads are run.
enum class SimSpdkMode {
    // The test creates threads on chosen cores and polls them itself, on its own OS thread; the fake
    // clock (sim_spdk_clock_advance_us) drives spdk_get_ticks and timed pollers.
    deterministic,
    // One OS thread per configured core polls that core's threads on the monotonic clock, sleeping
    // about a millisecond at a time when idle.
    reactors,
};

struct SimSpdkCore {
    uint32_t id;  // SPDK core id (below 1024)
    int node;     // its NUMA node, as numa_node_of_cpu answers
};

struct SimSpdkOptions {
    SimSpdkMode mode = SimSpdkMode::deterministic;
    std::vector<SimSpdkCore> cores{{0, 0}};
    // spdk_reactor_get answers for the configured cores; false plays an application without reactors.
    bool has_reactors = true;
    // DMA memory from the simulated machine's host-memory region (the kernel-module stand-in under
    // the platform root) instead of a private memory object of private_memory_bytes.
    bool machine_memory = false;
    // Part `memory_part` of `memory_parts` equal parts of the machine's host memory (2 MiB aligned):
    // applications that run at the same time on one machine each take a part of their own, as each
    // has hugepages of its own on a real host.
    uint32_t memory_part = 0;
    uint32_t memory_parts = 1;
    uint64_t private_memory_bytes = uint64_t{1} << 30;
    // The bdev layer's pools: bdev_ios, each thread's cache of them, and data buffers for
    // spdk_bdev_io_get_buf (DMA memory, buffer_size bytes each).
    uint32_t bdev_io_pool_size = 4096;
    uint32_t bdev_io_cache_size = 64;
    uint32_t buffer_count = 64;
    uint32_t buffer_size = 256 * 1024;
    // Reactor mode: reactors poll without ever sleeping, as SPDK's do outside interrupt mode (for
    // measurements; an idle reactor then keeps its core busy).
    bool busy_poll = false;
};

// Sets the runtime up (and starts the reactors in that mode); 0, -EINVAL for bad options (logged),
// -EBUSY when already set up, or the errno of the memory set-up.
int sim_spdk_init(const SimSpdkOptions& options);
// Exits every thread (stopping the reactors), releases the runtime's pools and its DMA memory;
// 0, or -EBUSY (logged) when something was left: a thread that cannot exit, or live channels, I/O
// devices, bdevs, descriptors, bdev_ios or DMA allocations. Safe to call when not set up.
int sim_spdk_fini();

// The mode the runtime was set up in.
SimSpdkMode sim_spdk_mode();

// A new SPDK thread on a configured core; null for an unknown core.
spdk_thread* sim_spdk_thread_create(const char* name, uint32_t core);
// Makes `thread` the calling OS thread's current SPDK thread (null: none), as SPDK's spdk_set_thread
// does for unit tests; gives the previous one. Deterministic mode only.
spdk_thread* sim_spdk_set_thread(spdk_thread* thread);
// Deterministic mode: exits and frees a thread once it holds no poller and no channel and has no
// message left, polling it for that. 0, or -EBUSY (logged) with the thread still running; reactor
// threads exit when the reactors stop (-ENOTSUP).
int sim_spdk_thread_exit(spdk_thread* thread);

// Deterministic mode: one iteration of `thread` (messages, then pollers that are due); the
// number of messages and busy pollers.
int sim_spdk_poll_thread(spdk_thread* thread);
// Polls every thread in turn until one full round does nothing; the rounds it took, or -EBUSY when
// work goes on after max_rounds (a poller that is always busy).
int sim_spdk_poll_until_idle(int max_rounds = 100000);
// Runs fn on `thread` and returns once it has run: polled here in deterministic mode, waited for
// in reactor mode. 0, or the error of sending the message.
int sim_spdk_run_on(spdk_thread* thread, const std::function<void()>& fn);

// Runs fn on `thread` later, in order with its other messages (never refused by injected send
// failures). From any OS thread.
void sim_spdk_post(spdk_thread* thread, std::function<void()> fn);

// The fake clock of deterministic mode, in ticks of spdk_get_ticks_hz().
uint64_t sim_spdk_clock_ticks();
void sim_spdk_clock_advance_us(uint64_t microseconds);

// The next `count` spdk_thread_send_msg calls fail with -ENOMEM and queue nothing (0: none).
void sim_spdk_fail_sends(int count);
// While set, the data-buffer pool acts empty: spdk_bdev_io_get_buf waits for a buffer.
void sim_spdk_set_buffer_shortage(bool shortage);

// The next `after` DMA allocations succeed, every later one fails; negative never fails.
void sim_spdk_fail_allocs_after(int after);
long sim_spdk_live_allocs();

// Bdev subsystem start (each module's module_init in registration order; the first failure fails
// the start) and stop (every bdev unregistered, then module_fini in reverse order, waiting for
// async_fini modules). Run on the current SPDK thread; done(rc) follows on it.
void sim_spdk_bdev_subsystem_init(std::function<void(int rc)> done);
void sim_spdk_bdev_subsystem_fini(std::function<void()> done);

// Whether the bdev subsystem has started and is not stopping.
bool sim_spdk_bdev_subsystem_running();
// The registered bdev modules, in registration order.
std::vector<spdk_bdev_module*> sim_spdk_bdev_modules();
// Calls fn for every registered bdev that is not being removed, in registration order, with the
// module that claims it (null: none); the bdev cannot be destructed during the call. On an SPDK
// thread.
void sim_spdk_for_each_bdev(const std::function<void(spdk_bdev* bdev, spdk_bdev_module* claim)>& fn);
// The next `count` submissions to `bdev` (spdk_bdev_read_blocks and the like) fail with -ENOMEM as
// if no bdev_io were left on the submitting thread: the caller's spdk_bdev_queue_io_wait is accepted
// and its entry called back at that thread's next iteration.
void sim_spdk_bdev_refuse_submissions(spdk_bdev* bdev, int count);

// A JSON text as SPDK's parser lays it out: the values, and the decoded strings and numbers' texts
// they point into.
struct SimSpdkJson {
    std::vector<spdk_json_val> values;
    std::vector<char> storage;
};
// Parses one JSON text (white space only after it) as the JSON-RPC server parses a request: 0,
// -EINVAL for text that is no valid JSON (UTF-8 included), or -ENOMEM.
int sim_spdk_json_parse(std::string_view text, SimSpdkJson* out);

// Calls `method` in-process as a request with id 1 and `params_json` (empty: none) would, on the
// current SPDK thread; done(response) follows with the whole JSON-RPC response object once the method
// has answered, on the thread that answered.
void sim_spdk_rpc_call_local(std::string_view method, std::string_view params_json,
                             std::function<void(const std::string& response)> done);
// spdk_rpc_server_accept with the amount of work it did (connections, requests, answers), so that the
// application's poller can tell SPDK_POLLER_BUSY from SPDK_POLLER_IDLE.
int sim_spdk_rpc_poll();
// The registered methods allowed in any state of `state_mask` (0: all), in registration order.
std::vector<std::string> sim_spdk_rpc_methods(uint32_t state_mask);

// What is alive now, so a test can check that a teardown left nothing.
struct SimSpdkCounts {
    long threads;
    long pollers;
    long channels;
    long io_devices;
    long bdevs;
    long descriptors;
    long bdev_ios;          // taken from the pool and not freed
    long dma_allocations;   // the modules' own, not the runtime's pools
    long examines_pending;  // examine calls without their examine_done
};
SimSpdkCounts sim_spdk_counts();
