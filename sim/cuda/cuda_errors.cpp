// Names and texts of the runtime's errors.
#include "sim/cuda/cuda_runtime_sim.h"

namespace {

// Turns runtime error codes into their names and message texts. One constant table holds a row for
// each code, find scans it in order, and the two exported functions each return a different column
// of the row it finds. Both hand out string literals, so callers may keep the pointer and must not
// free it. Nothing here changes state, so the calls need no lock and no prior initialization.
struct ErrorText {
    cudaError_t code;
    const char* name;
    const char* text;
};

// The rows are filled by position, so code, name and text must stay in the field order of
// ErrorText. A value added to cudaError needs a row here as well, or both functions report it as
// unrecognized.
constexpr ErrorText ERRORS[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorDevicesUnavailable, "cudaErrorDevicesUnavailable", "CUDA-capable device(s) is/are busy or unavailable"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorECCUncorrectable, "cudaErrorECCUncorrectable", "uncorrectable ECC error encountered"},
    {cudaErrorUnsupportedLimit, "cudaErrorUnsupportedLimit", "limit is not supported on this architecture"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorSetOnActiveProcess, "cudaErrorSetOnActiveProcess", "cannot set while device is active in this process"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorHostMemoryAlreadyRegistered, "cudaErrorHostMemoryAlreadyRegistered",
     "part or all of the requested memory range is already mapped"},
    {cudaErrorHostMemoryNotRegistered, "cudaErrorHostMemoryNotRegistered",
     "pointer does not correspond to a registered memory region"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// A linear scan, since the codes have gaps: 3 is followed by 9, and 101 by 214. Null means that
// the value has no row, as for 5.
const ErrorText* find(cudaError_t e) {
    for (const ErrorText& t : ERRORS)
        if (t.code == e) return &t;
    return nullptr;
}

}  // namespace

extern "C" {

const char* cudaGetErrorString(cudaError_t error) {
    const ErrorText* t = find(error);
    return t != nullptr ? t->text : "unrecognized error code";
}

// Shares the fallback text of cudaGetErrorString, so an unknown code yields that sentence in place
// of an identifier, never null.
const char* cudaGetErrorName(cudaError_t error) {
    const ErrorText* t = find(error);
    return t != nullptr ? t->name : "unrecognized error code";
}

}  // extern "C"
