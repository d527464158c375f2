// Choices of the GPU device set-up that stand on their own.
#pragma once

#include <set>

// The pause between device-selection attempts while the GPU is busy (one second; replaceable so
// tests need not wait).
extern void (*g_gpu_busy_sleep)();

// The locked-clock target: 2,100 MHz when supported, else the largest supported clock below it,
// else 2,100.
unsigned gpu_clock_target(const std::set<unsigned>& clocks);
