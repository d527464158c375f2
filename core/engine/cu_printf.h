// Device side of the printf buffer the host reads (cudaPrintfGetString): a ring of 256-byte
// records; the pointer only grows, the record lies at (pointer - start) mod length.
#pragma once

#include "core/engine/device_vars.h"
#include "gpu/gpu_compat.h"

#include <cstdint>

// globalPrintfBuffer (start; null without a buffer), printfBufferPtr (next record, unwrapped) and
// printfBufferLength are defined with the other device variables.

inline constexpr unsigned CUPRINTF_RECORD = 256;
inline constexpr uint16_t CUPRINTF_MAGIC = 0xC811;

// One record of up to four 32-bit arguments: header, each argument's length and value, then the
// format text. Silently nothing without a buffer.
__device__ inline void cu_printf_record(const char* format, const uint32_t* args, unsigned nargs) {
    const uint64_t start = reinterpret_cast<uint64_t>(gpu_load_volatile(&globalPrintfBuffer));
    const int length = gpu_load_volatile(&printfBufferLength);
    if (start == 0 || length < static_cast<int>(CUPRINTF_RECORD)) return;
    const uint64_t at = atomicAdd(reinterpret_cast<unsigned long long*>(&printfBufferPtr),
                                  static_cast<unsigned long long>(CUPRINTF_RECORD));
    uint8_t* rec = reinterpret_cast<uint8_t*>(start + (at - start) % static_cast<uint64_t>(length));
    const unsigned fmt_off = 8 + 16 * nargs;
    unsigned n = 0;
    while (format[n] != 0 && fmt_off + n < CUPRINTF_RECORD - 1) ++n;
    for (unsigned i = 0; i < n; ++i) rec[fmt_off + i] = static_cast<uint8_t>(format[i]);
    rec[fmt_off + n] = 0;
    for (unsigned k = 0; k < nargs; ++k) {
        *reinterpret_cast<int32_t*>(rec + 8 + 16 * k) = 4;
        *reinterpret_cast<uint64_t*>(rec + 16 + 16 * k) = args[k];
    }
    reinterpret_cast<uint16_t*>(rec)[1] = static_cast<uint16_t>(fmt_off);
    reinterpret_cast<uint16_t*>(rec)[2] = static_cast<uint16_t>(blockIdx.x);
    reinterpret_cast<uint16_t*>(rec)[3] = static_cast<uint16_t>(gpu_linear_thread_id());
    __threadfence_system();
    // The magic goes last, so the host never takes a half-written record for a whole one.
    gpu_store_volatile(reinterpret_cast<uint16_t*>(rec), CUPRINTF_MAGIC);
}
