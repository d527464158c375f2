// NVML's error texts, for the emulator and for the loader while the real library is not loaded.
#pragma once

#include "gpu/nvml_api.h"

const char* qorin_nvml_error_text(nvmlReturn_t result);
