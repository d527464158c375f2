// Our declarations of the NVML subset the daemons use, with NVML's own names, values and record
// layouts. The CPU backend links the emulator (nvml_sim.cpp); the CUDA backend links the loader
// (nvml_loader.cpp), which reaches the real library at run time through these same declarations,
// so the layouts here must stay identical to the library's.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Lets C and C++ code query and configure NVIDIA GPUs by giving it the types, constants and
// C-linkage prototypes of the management library. A caller initialises the library, gets a device
// handle by index or UUID, and passes that handle to calls that write their answers through
// caller-supplied pointers. The status codes below are the result of the calls in the macro list,
// so an out parameter is meaningful only after NVML_SUCCESS. One macro list yields nearly all
// prototypes, and short aliases at the end redirect unversioned names to the versioned symbols.
typedef enum nvmlReturn_enum {
    NVML_SUCCESS = 0,
    // What NVML answers when a call comes before a successful nvmlInit or after the matching
    // shutdown.
    NVML_ERROR_UNINITIALIZED = 1,
    NVML_ERROR_INVALID_ARGUMENT = 2,
    // An ordinary answer for an optional feature the board lacks, such as fan speed on a passively
    // cooled card, so one such result need not mean the GPU has failed.
    NVML_ERROR_NOT_SUPPORTED = 3,
    NVML_ERROR_NO_PERMISSION = 4,
    NVML_ERROR_ALREADY_INITIALIZED = 5,
    NVML_ERROR_NOT_FOUND = 6,
    // A caller's buffer or array is too small. For nvmlDeviceGetSupportedGraphicsClocks the count
    // is then set to the number of entries needed, so the caller can allocate and call again.
    NVML_ERROR_INSUFFICIENT_SIZE = 7,
    NVML_ERROR_INSUFFICIENT_POWER = 8,
    NVML_ERROR_DRIVER_NOT_LOADED = 9,
    NVML_ERROR_TIMEOUT = 10,
    NVML_ERROR_IRQ_ISSUE = 11,
    NVML_ERROR_LIBRARY_NOT_FOUND = 12,
    NVML_ERROR_FUNCTION_NOT_FOUND = 13,
    NVML_ERROR_CORRUPTED_INFOROM = 14,
    NVML_ERROR_GPU_IS_LOST = 15,
    NVML_ERROR_UNKNOWN = 999
} nvmlReturn_t;

// The three handles point to structs that are never defined here, so callers can only store and
// pass them, not look inside or allocate them. The distinct struct tags make the compiler reject a
// GPU instance where a device is expected. A MIG device has no type of its own:
// nvmlDeviceGetMigDeviceHandleByIndex returns it as an nvmlDevice_t.
typedef struct nvmlDevice_st* nvmlDevice_t;
typedef struct nvmlGpuInstance_st* nvmlGpuInstance_t;
typedef struct nvmlComputeInstance_st* nvmlComputeInstance_t;

// Shared by ECC mode and persistence mode. ECC has a current and a pending value because a change
// takes effect only after a GPU reset or reboot.
typedef enum nvmlEnableState_enum { NVML_FEATURE_DISABLED = 0, NVML_FEATURE_ENABLED = 1 } nvmlEnableState_t;

// The numbers do not rise with strictness: prohibited (2) lies between the two exclusive modes.
// Compare for equality, not with < or >.
typedef enum nvmlComputeMode_enum {
    NVML_COMPUTEMODE_DEFAULT = 0,
    NVML_COMPUTEMODE_EXCLUSIVE_THREAD = 1,
    NVML_COMPUTEMODE_PROHIBITED = 2,
    NVML_COMPUTEMODE_EXCLUSIVE_PROCESS = 3
} nvmlComputeMode_t;

// Selects the clock domain for both nvmlDeviceGetClockInfo and nvmlDeviceGetMaxClockInfo, which
// report MHz, so a current clock must be compared with the maximum of the same domain.
typedef enum nvmlClockType_enum {
    NVML_CLOCK_GRAPHICS = 0,
    NVML_CLOCK_SM = 1,
    NVML_CLOCK_MEM = 2,
    NVML_CLOCK_VIDEO = 3
} nvmlClockType_t;

typedef enum nvmlTemperatureSensors_enum { NVML_TEMPERATURE_GPU = 0 } nvmlTemperatureSensors_t;

// Selects which limit nvmlDeviceGetTemperatureThreshold returns, in degrees Celsius. Numeric order
// is not temperature order: shutdown is 0 although the hardware slows down before it shuts down.
typedef enum nvmlTemperatureThresholds_enum {
    NVML_TEMPERATURE_THRESHOLD_SHUTDOWN = 0,
    NVML_TEMPERATURE_THRESHOLD_SLOWDOWN = 1,
    NVML_TEMPERATURE_THRESHOLD_MEM_MAX = 2,
    NVML_TEMPERATURE_THRESHOLD_GPU_MAX = 3,
    NVML_TEMPERATURE_THRESHOLD_ACOUSTIC_MIN = 4,
    NVML_TEMPERATURE_THRESHOLD_ACOUSTIC_CURR = 5,
    NVML_TEMPERATURE_THRESHOLD_ACOUSTIC_MAX = 6
} nvmlTemperatureThresholds_t;

// Plain macros rather than an enum, because nvmlDeviceGetMigMode writes its current and pending
// modes through unsigned int pointers.
#define NVML_DEVICE_MIG_DISABLE 0
#define NVML_DEVICE_MIG_ENABLE 1

// Each reason is one bit of the 64-bit mask from nvmlDeviceGetCurrentClocksThrottleReasons, and
// several can be set at once, so test with & and not ==. For example, 0x44 is the software power
// cap (0x4) together with hardware thermal slowdown (0x40). The idle bit only says that clocks are
// low for lack of work.
#define nvmlClocksThrottleReasonGpuIdle 0x0000000000000001ULL
#define nvmlClocksThrottleReasonApplicationsClocksSetting 0x0000000000000002ULL
#define nvmlClocksThrottleReasonSwPowerCap 0x0000000000000004ULL
// The general hardware slowdown bit; 0x40 and 0x80 below tell a thermal cause from a power brake.
#define nvmlClocksThrottleReasonHwSlowdown 0x0000000000000008ULL
#define nvmlClocksThrottleReasonSyncBoost 0x0000000000000010ULL
#define nvmlClocksThrottleReasonSwThermalSlowdown 0x0000000000000020ULL
#define nvmlClocksThrottleReasonHwThermalSlowdown 0x0000000000000040ULL
#define nvmlClocksThrottleReasonHwPowerBrakeSlowdown 0x0000000000000080ULL
#define nvmlClocksThrottleReasonDisplayClockSetting 0x0000000000000100ULL

// These sizes include the terminating NUL and are meant both for the array and for the length
// argument of the matching getter.
#define NVML_DEVICE_UUID_V2_BUFFER_SIZE 96
#define NVML_DEVICE_NAME_V2_BUFFER_SIZE 96
#define NVML_DEVICE_SERIAL_BUFFER_SIZE 30
// The two bus id sizes differ because the domain is printed with eight hex digits in the longer
// form and four in the legacy one. "00000000:00:00.0" has 16 characters and needs 17 bytes with
// its NUL, too many for the 16-byte legacy buffer, while "0000:00:00.0" needs 13.
#define NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE 32
#define NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE 16

// The legacy string comes first and the longer one last, after five 4-byte integers: busId starts
// at byte 36 (16 + 20) and the record is 68 bytes. The library writes by these offsets, so
// reordering or resizing a field would corrupt what callers read.
typedef struct nvmlPciInfo_st {
    char busIdLegacy[NVML_DEVICE_PCI_BUS_ID_BUFFER_V2_SIZE];
    unsigned int domain;
    unsigned int bus;
    unsigned int device;
    // For example, 0x20B010DE splits into device 0x20B0 (value >> 16) and vendor 0x10DE (value &
    // 0xFFFF).
    unsigned int pciDeviceId;  // device id in the upper 16 bits, vendor id below
    unsigned int pciSubSystemId;
    char busId[NVML_DEVICE_PCI_BUS_ID_BUFFER_SIZE];
} nvmlPciInfo_t;

// Sizes are in bytes. Free comes before used, so positional initialisers or copies must keep that
// order.
typedef struct nvmlMemory_st {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
} nvmlMemory_t;

// Byte counts for the PCIe window through which the CPU and other devices reach GPU memory. It is
// a separate resource from the memory in nvmlMemory_t and can run out while that is still free.
typedef struct nvmlBAR1Memory_st {
    unsigned long long bar1Total;
    unsigned long long bar1Free;
    unsigned long long bar1Used;
} nvmlBAR1Memory_t;

typedef struct nvmlComputeInstanceProfileInfo_st {
    // The id to pass as profileId to nvmlGpuInstanceCreateComputeInstance; it is not the profile
    // index used to look this record up.
    unsigned int id;
    unsigned int sliceCount;
    unsigned int instanceCount;
    unsigned int multiprocessorCount;
    // The shared counts are engines that compute instances of the same GPU instance use in common,
    // so they must not be summed over instances.
    unsigned int sharedCopyEngineCount;
    unsigned int sharedDecoderCount;
    unsigned int sharedEncoderCount;
    unsigned int sharedJpegCount;
    unsigned int sharedOfaCount;
} nvmlComputeInstanceProfileInfo_t;

// Every function of the subset but nvmlInit_v2 and nvmlErrorString, once: X(result, name,
// parameters, argument names). The loader forwards each through this list; the emulator defines
// each by hand.
#define QORIN_NVML_FUNCTIONS(X)                                                                     \
    X(nvmlReturn_t, nvmlShutdown, (void), ())                                                       \
    X(nvmlReturn_t, nvmlDeviceGetCount_v2, (unsigned int* deviceCount), (deviceCount))            \
    X(nvmlReturn_t, nvmlDeviceGetHandleByIndex_v2, (unsigned int index, nvmlDevice_t* device),    \
      (index, device))                                                                              \
    X(nvmlReturn_t, nvmlDeviceGetHandleByUUID, (const char* uuid, nvmlDevice_t* device),          \
      (uuid, device))                                                                               \
    X(nvmlReturn_t, nvmlDeviceGetName, (nvmlDevice_t device, char* name, unsigned int length),    \
      (device, name, length))                                                                       \
    X(nvmlReturn_t, nvmlDeviceGetSerial, (nvmlDevice_t device, char* serial, unsigned int length), \
      (device, serial, length))                                                                     \
    X(nvmlReturn_t, nvmlDeviceGetUUID, (nvmlDevice_t device, char* uuid, unsigned int length),    \
      (device, uuid, length))                                                                       \
    X(nvmlReturn_t, nvmlDeviceGetPciInfo_v3, (nvmlDevice_t device, nvmlPciInfo_t* pci),           \
      (device, pci))                                                                                \
    X(nvmlReturn_t, nvmlDeviceGetCudaComputeCapability,                                            \
      (nvmlDevice_t device, int* major, int* minor), (device, major, minor))                       \
    X(nvmlReturn_t, nvmlDeviceGetMemoryInfo, (nvmlDevice_t device, nvmlMemory_t* memory),         \
      (device, memory))                                                                             \
    X(nvmlReturn_t, nvmlDeviceGetBAR1MemoryInfo, (nvmlDevice_t device, nvmlBAR1Memory_t* bar1),   \
      (device, bar1))                                                                               \
    X(nvmlReturn_t, nvmlDeviceGetTemperature,                                                      \
      (nvmlDevice_t device, nvmlTemperatureSensors_t sensor, unsigned int* temp),                  \
      (device, sensor, temp))                                                                       \
    X(nvmlReturn_t, nvmlDeviceGetTemperatureThreshold,                                             \
      (nvmlDevice_t device, nvmlTemperatureThresholds_t type, unsigned int* temp),                 \
      (device, type, temp))                                                                         \
    X(nvmlReturn_t, nvmlDeviceGetFanSpeed, (nvmlDevice_t device, unsigned int* speed),            \
      (device, speed))                                                                              \
    X(nvmlReturn_t, nvmlDeviceGetClockInfo,                                                        \
      (nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock), (device, type, clock))     \
    X(nvmlReturn_t, nvmlDeviceGetMaxClockInfo,                                                     \
      (nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock), (device, type, clock))     \
    X(nvmlReturn_t, nvmlDeviceGetSupportedGraphicsClocks,                                          \
      (nvmlDevice_t device, unsigned int memoryClockMHz, unsigned int* count,                      \
       unsigned int* clocksMHz),                                                                    \
      (device, memoryClockMHz, count, clocksMHz))                                                  \
    X(nvmlReturn_t, nvmlDeviceSetGpuLockedClocks,                                                  \
      (nvmlDevice_t device, unsigned int minGpuClockMHz, unsigned int maxGpuClockMHz),             \
      (device, minGpuClockMHz, maxGpuClockMHz))                                                    \
    X(nvmlReturn_t, nvmlDeviceResetGpuLockedClocks, (nvmlDevice_t device), (device))              \
    X(nvmlReturn_t, nvmlDeviceGetCurrentClocksThrottleReasons,                                     \
      (nvmlDevice_t device, unsigned long long* reasons), (device, reasons))                       \
    X(nvmlReturn_t, nvmlDeviceGetEccMode,                                                          \
      (nvmlDevice_t device, nvmlEnableState_t* current, nvmlEnableState_t* pending),               \
      (device, current, pending))                                                                   \
    X(nvmlReturn_t, nvmlDeviceSetEccMode, (nvmlDevice_t device, nvmlEnableState_t ecc),           \
      (device, ecc))                                                                                \
    X(nvmlReturn_t, nvmlDeviceGetComputeMode, (nvmlDevice_t device, nvmlComputeMode_t* mode),     \
      (device, mode))                                                                               \
    X(nvmlReturn_t, nvmlDeviceSetComputeMode, (nvmlDevice_t device, nvmlComputeMode_t mode),      \
      (device, mode))                                                                               \
    X(nvmlReturn_t, nvmlDeviceGetPersistenceMode, (nvmlDevice_t device, nvmlEnableState_t* mode), \
      (device, mode))                                                                               \
    X(nvmlReturn_t, nvmlDeviceSetPersistenceMode, (nvmlDevice_t device, nvmlEnableState_t mode),  \
      (device, mode))                                                                               \
    X(nvmlReturn_t, nvmlDeviceGetMigMode,                                                          \
      (nvmlDevice_t device, unsigned int* currentMode, unsigned int* pendingMode),                 \
      (device, currentMode, pendingMode))                                                          \
    X(nvmlReturn_t, nvmlDeviceGetMaxMigDeviceCount, (nvmlDevice_t device, unsigned int* count),   \
      (device, count))                                                                              \
    X(nvmlReturn_t, nvmlDeviceGetMigDeviceHandleByIndex,                                           \
      (nvmlDevice_t device, unsigned int index, nvmlDevice_t* migDevice), (device, index, migDevice)) \
    X(nvmlReturn_t, nvmlDeviceCreateGpuInstance,                                                   \
      (nvmlDevice_t device, unsigned int profileId, nvmlGpuInstance_t* gpuInstance),               \
      (device, profileId, gpuInstance))                                                            \
    X(nvmlReturn_t, nvmlGpuInstanceGetComputeInstanceProfileInfo,                                  \
      (nvmlGpuInstance_t gpuInstance, unsigned int profile, unsigned int engProfile,               \
       nvmlComputeInstanceProfileInfo_t* info),                                                    \
      (gpuInstance, profile, engProfile, info))                                                    \
    X(nvmlReturn_t, nvmlGpuInstanceCreateComputeInstance,                                          \
      (nvmlGpuInstance_t gpuInstance, unsigned int profileId,                                      \
       nvmlComputeInstance_t* computeInstance),                                                    \
      (gpuInstance, profileId, computeInstance))

// The params argument already carries its parentheses, so X(nvmlReturn_t, nvmlShutdown, (void),
// ()) becomes "nvmlReturn_t nvmlShutdown(void);". The args column is ignored here, since only a
// forwarding call needs bare argument names.
#define QORIN_NVML_DECLARE(ret, name, params, args) ret name params;
// Expanded inside the extern "C" block, which keeps the symbol names unmangled. A signature
// changed in the list changes this prototype too, so definitions must follow it.
QORIN_NVML_FUNCTIONS(QORIN_NVML_DECLARE)
#undef QORIN_NVML_DECLARE

nvmlReturn_t nvmlInit_v2(void);
// Returns text instead of a status, unlike the entries of the list. The string belongs to the
// library and must not be freed.
const char* nvmlErrorString(nvmlReturn_t result);

// The unversioned names, as the library's header maps them.
#define nvmlInit nvmlInit_v2
// The preprocessor matches whole identifiers, so a name already ending in _v2 is left alone, while
// a short name becomes the versioned symbol wherever it appears after this point.
#define nvmlDeviceGetCount nvmlDeviceGetCount_v2
#define nvmlDeviceGetHandleByIndex nvmlDeviceGetHandleByIndex_v2
// The _v3 call must stay paired with the nvmlPciInfo_t layout above, which holds both bus id
// strings.
#define nvmlDeviceGetPciInfo nvmlDeviceGetPciInfo_v3

#ifdef __cplusplus
}
#endif
