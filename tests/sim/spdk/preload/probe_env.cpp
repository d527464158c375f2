// The probe's stand-in for SPDK's environment library: the definitions that the preload library
// hides, which get the blocks it did not hand out. Its blocks come from the C heap, as SPDK's own
// come from DPDK's memory, and it counts what it was handed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int s_frees = 0;
int s_reallocs = 0;

}  // namespace

#define PROBE_ENV_EXPORT extern "C" __attribute__((visibility("default")))

// A block that only this library knows.
PROBE_ENV_EXPORT void* probe_env_block(size_t size) { return std::calloc(1, size); }
PROBE_ENV_EXPORT int probe_env_frees() { return s_frees; }
PROBE_ENV_EXPORT int probe_env_reallocs() { return s_reallocs; }

PROBE_ENV_EXPORT void spdk_free(void* buf)
{
    ++s_frees;
    std::free(buf);
}

PROBE_ENV_EXPORT void spdk_dma_free(void* buf)
{
    ++s_frees;
    std::free(buf);
}

PROBE_ENV_EXPORT void* spdk_realloc(void* buf, size_t size, size_t)
{
    ++s_reallocs;
    return std::realloc(buf, size);
}

PROBE_ENV_EXPORT void* spdk_dma_realloc(void* buf, size_t size, size_t, uint64_t*)
{
    ++s_reallocs;
    return std::realloc(buf, size);
}
