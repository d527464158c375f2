/*
 * Exports NVML's functions under their own names and passes each call through a table of pointers
 * into a library opened at run time. The first nvmlInit_v2 fills the table; the other functions
 * only read it and never trigger loading. The handle stays open, which keeps the stored pointers
 * valid.
 */
#include "gpu/nvml_loader.h"

#include "gpu/nvml_api.h"
#include "gpu/nvml_errors.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace {

struct NvmlTable {
#define QORIN_NVML_POINTER(ret, name, params, args) ret(*name) params = nullptr;
    QORIN_NVML_FUNCTIONS(QORIN_NVML_POINTER)
#undef QORIN_NVML_POINTER
    nvmlReturn_t (*nvmlInit_v2)(void) = nullptr;
    const char* (*nvmlErrorString)(nvmlReturn_t) = nullptr;
};

std::string s_library = NVML_LIBRARY_NAME;
std::once_flag s_load_once;
void* s_handle = nullptr;
NvmlTable s_table;
bool s_complete = false;  // every function of the subset was found

void load_library() {
    s_handle = dlopen(s_library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (s_handle == nullptr) return;
    s_complete = true;
// One missing symbol clears the flag for good, though the remaining lookups still run.
#define QORIN_NVML_RESOLVE(ret, name, params, args)                              \
    s_table.name = reinterpret_cast<ret(*) params>(dlsym(s_handle, #name));      \
    s_complete = s_complete && s_table.name != nullptr;
    QORIN_NVML_FUNCTIONS(QORIN_NVML_RESOLVE)
#undef QORIN_NVML_RESOLVE
    s_table.nvmlInit_v2 = reinterpret_cast<nvmlReturn_t (*)(void)>(dlsym(s_handle, "nvmlInit_v2"));
    s_complete = s_complete && s_table.nvmlInit_v2 != nullptr;
    // Left out of s_complete because nvmlErrorString has the built-in texts to fall back on.
    s_table.nvmlErrorString =
        reinterpret_cast<const char* (*)(nvmlReturn_t)>(dlsym(s_handle, "nvmlErrorString"));
}

}  // namespace

void nvml_loader_set_library(const char* path) { s_library = path; }

extern "C" {

nvmlReturn_t nvmlInit_v2(void) {
    // Concurrent first callers wait until loading ends. A failed load also uses up the flag, so
    // later calls return the same error without a retry.
    std::call_once(s_load_once, load_library);
    if (s_handle == nullptr) return NVML_ERROR_LIBRARY_NOT_FOUND;
    // A library that lacks part of the subset is refused whole, so no call fails later for it.
    if (!s_complete) return NVML_ERROR_FUNCTION_NOT_FOUND;
    return s_table.nvmlInit_v2();
}

// Works before nvmlInit_v2, and uses the library's own text even when an incomplete library was
// refused.
const char* nvmlErrorString(nvmlReturn_t result) {
    if (s_table.nvmlErrorString != nullptr) return s_table.nvmlErrorString(result);
    return qorin_nvml_error_text(result);
}

// Every other function: not loaded means not initialised.
#define QORIN_NVML_FORWARD(ret, name, params, args)       \
    ret name params {                                     \
        if (!s_complete) return NVML_ERROR_UNINITIALIZED; \
        return s_table.name args;                         \
    }
QORIN_NVML_FUNCTIONS(QORIN_NVML_FORWARD)
#undef QORIN_NVML_FORWARD

}  // extern "C"
