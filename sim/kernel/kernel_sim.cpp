// User-space version of the kernel module's glue for the kernel-side objects.
#include "sim/kernel/kernel_sim.h"

#include "kernel/kernel_glue.h"

#include <atomic>
#include <chrono>
#include <cpuid.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

// Kept for tests that look at the lines; bounded so long runs cannot grow it without end.
constexpr size_t LOG_KEEP = 4096;

// One state for the whole process, shared by the glue and its controls. The mutex guards the CPU
// answers, the query list, the log and the hook; the counters and switches are atomics, so they
// are used without it. A negative allocs_left means allocations are not limited.
struct SimState {
    std::mutex mutex;
    KernelSimCpu cpu;
    std::vector<std::string> cpu_queries;
    std::deque<KernelSimLogLine> log;
    std::function<void(unsigned)> msleep_hook;
    std::atomic<uint64_t> fpu_sections{0};
    std::atomic<bool> fpu_misused{false};
    std::atomic<int> allocs_left{-1};
    std::atomic<int64_t> live_allocs{0};
    std::atomic<uint64_t> msleeps{0};
    std::atomic<uint64_t> sub_test_calls{0};
    std::atomic<int> sub_test_refusals{0};
    std::atomic<bool> irq_preempt_unbalanced{false};
};

// Built on first use, so a glue call made while other static objects are still being constructed
// finds it ready.
SimState& state()
{
    static SimState s;
    return s;
}

// Nesting belongs to a thread: sections open on two threads at once are not mistaken for a nested
// one. The checks below read the calling thread's own depth, and kernel_sim_reset does not touch
// these.
thread_local int t_fpu_depth = 0;
thread_local int t_irq_depth = 0;
thread_local int t_preempt_depth = 0;

// Read once through CPUID. A leaf the processor does not offer leaves its flags false.
struct MachineCpu {
    bool popcnt = false, avx = false, avx2 = false, osxsave = false, intel = false;
    MachineCpu()
    {
        unsigned a, b, c, d;
        // The vendor text comes in the order EBX, EDX, ECX, four characters each with the first in
        // the lowest byte: 0x756e6547 is "Genu".
        if (__get_cpuid(0, &a, &b, &c, &d))
            intel = b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e;  // "GenuineIntel"
        if (__get_cpuid(1, &a, &b, &c, &d)) {
            popcnt = c & bit_POPCNT;
            avx = c & bit_AVX;
            osxsave = c & bit_OSXSAVE;
        }
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d))
            avx2 = b & bit_AVX2;
    }
};

const MachineCpu& machine()
{
    static const MachineCpu m;
    return m;
}

// The two member pointers name the same feature in the forced set and in the machine's own. The
// query is recorded whether or not the answer is forced.
bool answer(const char* name, std::optional<bool> KernelSimCpu::*forced, bool MachineCpu::*real)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.cpu_queries.emplace_back(name);
    return (s.cpu.*forced).value_or(machine().*real);
}

// Formats before taking the lock, into a buffer that cuts a line after 511 characters. The caller
// keeps ownership of the va_list and ends it.
void log_line(char level, const char* format, va_list args)
{
    char buf[512];
    vsnprintf(buf, sizeof buf, format, args);
    auto& s = state();
    std::lock_guard lock(s.mutex);
    // At the limit the oldest line makes room, so the log holds the most recent ones.
    if (s.log.size() == LOG_KEEP)
        s.log.pop_front();
    s.log.push_back({level, buf});
}

void* sim_alloc(size_t align, size_t size, bool zero)
{
    auto& s = state();
    int left = s.allocs_left.load();
    // Each allocation takes one unit of the allowance by compare-and-swap, so concurrent callers
    // cannot share one. With 2 left, two calls succeed; the count then stays at 0 and later calls
    // get null. A failed exchange reloads left.
    while (left >= 0) {
        if (left == 0)
            return nullptr;
        if (s.allocs_left.compare_exchange_weak(left, left - 1))
            break;
    }
    // aligned_alloc is given a multiple of the alignment: 100 bytes at 64 become 128. A size of 0
    // rounds to 0 and is served with one alignment unit.
    size_t rounded = (size + align - 1) / align * align;
    void* p = std::aligned_alloc(align, rounded ? rounded : align);
    if (!p)
        return nullptr;
    // Memory that is not zeroed on purpose carries a pattern, so reliance on zeroes shows.
    std::memset(p, zero ? 0 : 0xa5, rounded);
    s.live_allocs++;
    return p;
}

// Null returns before the count changes, so live_allocs stays the number of blocks handed out and
// not yet freed.
void sim_free(void* p)
{
    if (!p)
        return;
    state().live_allocs--;
    std::free(p);
}

// Given the depth after a decrement: below zero, an undo came without its opening call. The flag
// stays set until a reset, so later balanced pairs do not hide it.
void note_unbalanced(int depth)
{
    if (depth < 0)
        state().irq_preempt_unbalanced = true;
}

}  // namespace

// live_allocs is left out, because blocks still held by callers will be freed later and counted
// down then.
void kernel_sim_reset()
{
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.cpu = {};
        s.cpu_queries.clear();
        s.log.clear();
        s.msleep_hook = nullptr;
    }
    s.fpu_sections = 0;
    s.fpu_misused = false;
    s.allocs_left = -1;
    s.msleeps = 0;
    s.sub_test_calls = 0;
    s.sub_test_refusals = 0;
    s.irq_preempt_unbalanced = false;
}

void kernel_sim_force_cpu(const KernelSimCpu& cpu)
{
    std::lock_guard lock(state().mutex);
    state().cpu = cpu;
}

std::vector<std::string> kernel_sim_cpu_queries()
{
    std::lock_guard lock(state().mutex);
    return state().cpu_queries;
}

// AVX2 instructions need the operating system to save the wide registers too, hence the osxsave
// condition.
bool kernel_sim_machine_has_avx2() { return machine().avx && machine().avx2 && machine().osxsave; }

std::vector<KernelSimLogLine> kernel_sim_log()
{
    std::lock_guard lock(state().mutex);
    return {state().log.begin(), state().log.end()};
}

uint64_t kernel_sim_fpu_sections() { return state().fpu_sections; }
// The flag records misuse already seen; the depth adds a section this thread still has open.
bool kernel_sim_fpu_misused() { return state().fpu_misused || t_fpu_depth != 0; }
void kernel_sim_fail_allocs_after(int after) { state().allocs_left = after; }
int64_t kernel_sim_live_allocs() { return state().live_allocs; }

void kernel_sim_set_msleep_hook(std::function<void(unsigned)> hook)
{
    std::lock_guard lock(state().mutex);
    state().msleep_hook = std::move(hook);
}

uint64_t kernel_sim_msleeps() { return state().msleeps; }
uint64_t kernel_sim_sub_test_calls() { return state().sub_test_calls; }
void kernel_sim_refuse_sub_tests(int times) { state().sub_test_refusals = times; }

bool kernel_sim_irq_preempt_balanced()
{
    return !state().irq_preempt_unbalanced && t_irq_depth == 0 && t_preempt_depth == 0;
}

extern "C" {

bool qorin_cpu_has_popcnt(void) { return answer("popcnt", &KernelSimCpu::popcnt, &MachineCpu::popcnt); }
bool qorin_cpu_has_avx(void) { return answer("avx", &KernelSimCpu::avx, &MachineCpu::avx); }
bool qorin_cpu_has_avx2(void) { return answer("avx2", &KernelSimCpu::avx2, &MachineCpu::avx2); }
bool qorin_cpu_has_osxsave(void) { return answer("osxsave", &KernelSimCpu::osxsave, &MachineCpu::osxsave); }
bool qorin_cpu_is_intel(void) { return answer("intel", &KernelSimCpu::intel, &MachineCpu::intel); }

// A nested section counts as a section too, besides setting the misuse flag.
void qorin_fpu_begin(void)
{
    if (t_fpu_depth++ != 0)
        state().fpu_misused = true;
    state().fpu_sections++;
}

// The depth must come back to exactly 0: ending an inner section leaves 1 and an end without a
// begin leaves -1, and both are flagged.
void qorin_fpu_end(void)
{
    if (--t_fpu_depth != 0)
        state().fpu_misused = true;
}

// Of the allocators here, the only one that returns zeroed memory.
void* qorin_kzalloc(size_t size) { return sim_alloc(16, size, true); }
// Slab objects of this size are naturally aligned to a cache line; vmalloc is page aligned.
void* qorin_kmalloc_node(size_t size, int) { return sim_alloc(64, size, false); }
void* qorin_vmalloc(size_t size) { return sim_alloc(4096, size, false); }
void* qorin_vmalloc_node(size_t size, int) { return sim_alloc(4096, size, false); }
void qorin_kfree(void* ptr) { sim_free(ptr); }
void qorin_vfree(void* ptr) { sim_free(ptr); }
void* qorin_memset(void* ptr, int value, size_t size) { return std::memset(ptr, value, size); }

// The hook is copied under the lock and called after its release, so it may itself use controls
// that take the mutex, such as reading the log or replacing the hook. With a hook set, no real
// time is slept.
void qorin_msleep(unsigned int ms)
{
    auto& s = state();
    s.msleeps++;
    std::function<void(unsigned)> hook;
    {
        std::lock_guard lock(s.mutex);
        hook = s.msleep_hook;
    }
    if (hook)
        hook(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int qorin_pr_err(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_line('E', format, args);
    va_end(args);
    return 0;
}

int qorin_pr_info(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    log_line('I', format, args);
    va_end(args);
    return 0;
}

// User space cannot mask interrupts or preemption; the pairs are only checked.
void qorin_irq_save(uint64_t* flags)
{
    *flags = static_cast<uint64_t>(t_irq_depth++);
}

// flags holds the depth from before the matching save, so restores must run in reverse order.
// After two saves gave 0 and 1, restoring the 0 first leaves depth 1, which differs and is
// flagged.
void qorin_irq_restore(uint64_t* flags)
{
    note_unbalanced(--t_irq_depth);
    if (static_cast<uint64_t>(t_irq_depth) != *flags)
        state().irq_preempt_unbalanced = true;
}

void qorin_preempt_disable(void) { t_preempt_depth++; }
void qorin_preempt_enable(void) { note_unbalanced(--t_preempt_depth); }

void qorin_atomic_set_u64(uint64_t* ptr, uint64_t value) { __atomic_store_n(ptr, value, __ATOMIC_SEQ_CST); }
uint64_t qorin_atomic_read_u64(uint64_t* ptr) { return __atomic_load_n(ptr, __ATOMIC_SEQ_CST); }

// True when the exchange happened. The strong form does not fail spuriously, and the value found
// on failure goes only into the local copy of old_value.
bool qorin_atomic_cmpxchg_u64(uint64_t* ptr, uint64_t old_value, uint64_t new_value)
{
    return __atomic_compare_exchange_n(ptr, &old_value, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

void qorin_atomic_set_u32(uint32_t* ptr, uint32_t value) { __atomic_store_n(ptr, value, __ATOMIC_SEQ_CST); }
uint32_t qorin_atomic_inc_return_u32(uint32_t* ptr) { return __atomic_add_fetch(ptr, 1, __ATOMIC_SEQ_CST); }
void qorin_atomic_set_s32(int32_t* ptr, int32_t value) { __atomic_store_n(ptr, value, __ATOMIC_SEQ_CST); }
int32_t qorin_atomic_read_s32(int32_t* ptr) { return __atomic_load_n(ptr, __ATOMIC_SEQ_CST); }
void qorin_atomic_inc_s32(int32_t* ptr) { __atomic_add_fetch(ptr, 1, __ATOMIC_SEQ_CST); }

// Subtracts n unless that would take the count below zero. Calls are counted before the forced
// refusals, so refused ones are included.
bool qorin_atomic_sub_test(int32_t* ptr, int32_t n)
{
    auto& s = state();
    s.sub_test_calls++;
    int refusals = s.sub_test_refusals.load();
    // Each forced refusal is used up by exactly one call, also when several threads compete for
    // the last one.
    while (refusals > 0) {
        if (s.sub_test_refusals.compare_exchange_weak(refusals, refusals - 1))
            return false;
    }
    // From 5, subtracting 3 leaves 2; a second 3 would give -1, so it answers false and the count
    // stays 2. A failed exchange, which the weak form allows even without a change, reloads cur,
    // so the check is repeated on the current value.
    int32_t cur = __atomic_load_n(ptr, __ATOMIC_SEQ_CST);
    do {
        if (cur - n < 0)
            return false;
    } while (!__atomic_compare_exchange_n(ptr, &cur, cur - n, true, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    return true;
}

}  // extern "C"
