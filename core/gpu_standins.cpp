// The engine's device variables of gpu_status_vars.h, until the engine provides them.
#include "core/gpu_status_vars.h"

__device__ uint32_t lba_alert_pd_qp_id;
__device__ uint64_t lba_alert_slba;
__device__ uint32_t lba_alert_nlb;
__device__ uint32_t rcmd_pool_used;
__device__ uint8_t pjob_pool[QORIN_PJOB_POOL_BYTES];
__device__ char* globalPrintfBuffer;
__device__ char* printfBufferPtr;
__device__ int printfBufferLength;
