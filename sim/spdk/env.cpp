// The stand-in's environment: configured virtual cores with their NUMA nodes, the current core and
// the tick clock.
#include "numa.h"
#include "sim/spdk/sim_spdk_internal.h"
#include "spdk/env.h"

#include <cerrno>

using namespace qorin_spdk_sim;

namespace {

// Answers core, NUMA and clock queries from the runtime's configuration and state. The first and
// next core follow the order of the configured list, a node is looked up by core id, and the
// current core is the running reactor's or else the current thread's.
const SimSpdkCore* find_core(uint32_t id)
{
    for (const auto& c : runtime().options.cores)
        if (c.id == id)
            return &c;
    return nullptr;
}

}  // namespace

extern "C" uint64_t spdk_get_ticks(void) { return now_ticks(); }

extern "C" uint64_t spdk_get_ticks_hz(void) { return TICKS_HZ; }

extern "C" uint32_t spdk_env_get_first_core(void)
{
    const auto& cores = runtime().options.cores;
    return cores.empty() ? UINT32_MAX : cores.front().id;
}

extern "C" uint32_t spdk_env_get_next_core(uint32_t prev_core)
{
    // Takes the first larger id, so the list must ascend: with cores 1, 3, 5, prev_core 3 gives 5,
    // and 5 ends the walk.
    for (const auto& c : runtime().options.cores)
        if (c.id > prev_core)
            return c.id;
    return UINT32_MAX;
}

extern "C" uint32_t spdk_env_get_core_count(void) { return static_cast<uint32_t>(runtime().options.cores.size()); }

extern "C" uint32_t spdk_env_get_current_core(void)
{
    uint32_t core = current_reactor_core();
    if (core != SPDK_ENV_LCORE_ID_ANY)
        return core;
    spdk_thread* t = current_thread();
    return t != nullptr ? thread_core(t) : SPDK_ENV_LCORE_ID_ANY;
}

extern "C" int numa_node_of_cpu(int cpu)
{
    // The sign is checked before the cast, which would turn -1 into UINT32_MAX.
    const SimSpdkCore* c = cpu >= 0 ? find_core(static_cast<uint32_t>(cpu)) : nullptr;
    if (c == nullptr) {
        errno = EINVAL;
        return -1;
    }
    return c->node;
}
