// Names every engine symbol and launches the set-up kernel once, so the CUDA build must resolve
// the whole engine at link time.
#include "core/engine/engine_api.h"

#include <cstdio>

int main() {
    size_t total = 0;
    for (int v = 0; v < EV_COUNT; ++v) total += engine_symbol(static_cast<EngineVar>(v)).size;
    cudaError_t e = engine_launch_f81(0, nullptr);
    if (e == cudaSuccess) e = cudaDeviceSynchronize();
    std::printf("engine: %zu bytes of variables, set-up launch: %s\n", total, cudaGetErrorString(e));
    return e == cudaSuccess ? 0 : 1;
}
