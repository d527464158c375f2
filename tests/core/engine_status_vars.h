// Further engine variables of the CPU backend's direct view (see engine_device_vars.h): those of the
// alert, diagnostic-report and printf-buffer code.
#pragma once

#include "tests/core/engine_device_vars.h"
#include "core/wire/gpu_records.h"

#include <cstdint>

inline constexpr size_t QORIN_PJOB_POOL_BYTES = sizeof(DiagReport::pjob_pool);

extern __device__ uint32_t lba_alert_pd_qp_id;
extern __device__ uint64_t lba_alert_slba;
extern __device__ uint32_t lba_alert_nlb;
extern __device__ uint32_t rcmd_pool_used;
extern __device__ uint8_t pjob_pool[QORIN_PJOB_POOL_BYTES];
extern __device__ char* globalPrintfBuffer;
extern __device__ char* printfBufferPtr;
extern __device__ int printfBufferLength;
