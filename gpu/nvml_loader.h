// The CUDA backend's NVML: the functions of nvml_api.h forwarded to the real library, which is
// loaded at the first nvmlInit_v2. Without the library every call answers
// NVML_ERROR_LIBRARY_NOT_FOUND (nvmlInit_v2) or NVML_ERROR_UNINITIALIZED (the others).
#pragma once

inline constexpr const char* NVML_LIBRARY_NAME = "libnvidia-ml.so.1";

// Loads `path` instead of the default library; only before the first nvmlInit_v2 (tests use it).
void nvml_loader_set_library(const char* path);
