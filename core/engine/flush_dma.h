// f7: makes every store of the calling thread visible to the host and to peer devices before a
// doorbell or completion tells them to look.
#pragma once

#include "gpu/gpu_compat.h"

__device__ __forceinline__ void f7() { __threadfence_system(); }
