// Controls of the user-space kernel glue, for tests and benchmarks of the kernel-side objects.
// The glue answers CPU features from this machine unless forced, keeps the kernel log lines,
// checks FPU sections and interrupt/preemption pairs, and lets tests fail allocations, refuse
// reservations and step through sleeps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Feature answers; an empty one is answered from this machine.
struct KernelSimCpu {
    std::optional<bool> popcnt;
    std::optional<bool> avx;
    std::optional<bool> avx2;
    std::optional<bool> osxsave;
    std::optional<bool> intel;
};

struct KernelSimLogLine {
    char level;  // 'E' error, 'I' info
    std::string text;
    bool operator==(const KernelSimLogLine&) const = default;
};

// Back to this machine's answers, no forced failures, no hooks, counters and log cleared.
void kernel_sim_reset();

void kernel_sim_force_cpu(const KernelSimCpu& cpu);
// Names of the feature queries in the order they were asked ("popcnt", "avx", ...).
std::vector<std::string> kernel_sim_cpu_queries();
bool kernel_sim_machine_has_avx2();

std::vector<KernelSimLogLine> kernel_sim_log();

// FPU sections opened so far, and whether any was nested, unbalanced or left open.
uint64_t kernel_sim_fpu_sections();
bool kernel_sim_fpu_misused();

// The next `after` allocations succeed, every later one fails; a negative count never fails.
void kernel_sim_fail_allocs_after(int after);
// Allocations not freed yet.
int64_t kernel_sim_live_allocs();

// Replaces the real sleep; the hook runs on the sleeping thread.
void kernel_sim_set_msleep_hook(std::function<void(unsigned ms)> hook);
uint64_t kernel_sim_msleeps();

uint64_t kernel_sim_sub_test_calls();
// The next `times` calls of qorin_atomic_sub_test answer false whatever the count.
void kernel_sim_refuse_sub_tests(int times);

// Whether every qorin_irq_save/qorin_preempt_disable so far was undone, on every thread.
bool kernel_sim_irq_preempt_balanced();
