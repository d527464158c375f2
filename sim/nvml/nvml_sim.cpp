// NVML on emulated GPUs: identity and limits come from the simulated machine's description
// (sim/gpu); settings made through NVML (clocks, modes) live in this process.
#include "sim/gpu/sim_gpu_machine.h"
#include "gpu/nvml_api.h"
#include "gpu/nvml_errors.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Bytes this process holds on a GPU through the CUDA stand-in, when that stand-in is linked.
extern "C" unsigned long long qorin_sim_cuda_bytes_allocated(const char* uuid) __attribute__((weak));

// State behind one device handle, used both for whole GPUs and for MIG devices; the handle a
// caller holds is this struct's address. The fields after gpu, apart from the MIG links, are
// settings, so a value set through one handle is not seen through another, not even between a GPU
// and its MIG devices.
struct nvmlDevice_st {
    SimGpu gpu;  // a MIG device has its own UUID and otherwise its GPU's description
    // Besides linking back to the GPU, this marks a handle as a MIG device: the copied description
    // can still say mig_enabled, so the MIG calls test this pointer as well.
    nvmlDevice_st* parent = nullptr;      // set on MIG devices
    std::vector<nvmlDevice_st*> migs;     // MIG devices of a GPU in MIG mode, by index
    unsigned locked_min = 0;  // 0: clocks not locked
    unsigned locked_max = 0;
    nvmlComputeMode_t compute_mode = NVML_COMPUTEMODE_DEFAULT;
    nvmlEnableState_t persistence = NVML_FEATURE_DISABLED;
    // Kept apart from gpu.ecc_enabled, which is reported as the current mode; a set call changes
    // just this one.
    nvmlEnableState_t ecc_pending = NVML_FEATURE_DISABLED;
};

// A GPU instance made by nvmlDeviceCreateGpuInstance; its MIG device appears with its compute instance.
struct nvmlGpuInstance_st {
    // Points into s_known, whose entries are not erased, so it stays usable across a shutdown and
    // a new init.
    nvmlDevice_st* device = nullptr;
    // Allows one compute instance per GPU instance; a second request is refused.
    bool has_compute_instance = false;
};

namespace {

constexpr unsigned MIN_GRAPHICS_CLOCK_MHZ = 210;
constexpr unsigned GRAPHICS_CLOCK_STEP_MHZ = 15;

// Guards all the state below. The helpers in this namespace don't take it themselves and expect
// the caller to hold it; since it is not recursive, locking it again inside them would deadlock.
std::mutex s_mutex;
// Inits not yet matched by a shutdown. The machine is loaded when this leaves 0 and the device
// list is dropped when it returns to 0.
unsigned s_init_count = 0;
std::deque<nvmlDevice_st> s_known;  // stable addresses: handles stay valid across re-inits
// The GPUs of the current initialisation in index order, pointing into s_known. A handle is
// accepted only if it is reachable from here, so a GPU missing from the latest description is
// refused although its entry still exists.
std::vector<nvmlDevice_st*> s_devices;
std::deque<nvmlDevice_st> s_mig_devices;  // stable addresses, as s_known

// Handles are addresses of these elements, so the container must not move them when it grows; a
// deque that is only appended to at its end keeps that promise, where a vector would not.
std::deque<nvmlGpuInstance_st> s_gpu_instances;
constexpr unsigned MAX_MIG_DEVICES = 7;

// Makes a MIG device from a copy of the GPU's description and appends it to the GPU's list, so its
// index is the number of MIG devices that existed before. The caller holds s_mutex.
nvmlDevice_st* add_mig_device(nvmlDevice_st* gpu, const std::string& uuid) {
    nvmlDevice_st& mig = s_mig_devices.emplace_back();
    mig.gpu = gpu->gpu;
    mig.gpu.uuid = uuid;
    // The copy brought the GPU's own list of MIG UUIDs along; a MIG device has none below it.
    mig.gpu.mig_instances.clear();
    mig.parent = gpu;
    gpu->migs.push_back(&mig);
    return &mig;
}

// Rebuilds s_devices from the description while reusing entries by UUID, so a GPU seen before
// keeps its handle, settings and MIG devices. Called by nvmlInit_v2 with s_mutex held.
nvmlReturn_t load_machine() {
    std::vector<SimGpu> gpus;
    // Checked before anything is cleared, so a failed load leaves the device state as it was.
    if (sim_gpu_load_machine(gpus) != 0) return NVML_ERROR_UNKNOWN;
    s_devices.clear();
    for (SimGpu& g : gpus) {
        nvmlDevice_st* dev = nullptr;
        for (nvmlDevice_st& k : s_known)
            if (k.gpu.uuid == g.uuid) dev = &k;
        const bool fresh = dev == nullptr;
        if (fresh) {
            dev = &s_known.emplace_back();
            // Seeded only for a GPU seen for the first time; a pending mode set earlier survives a
            // later load. It must be read before g is moved from below.
            dev->ecc_pending = g.ecc_enabled ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
        }
        // Refreshes the description for known GPUs too, so changed values such as temperature
        // appear after a new init while the settings beside it stay.
        dev->gpu = std::move(g);
        // MIG devices made in this process outlive a re-initialisation, as on a real GPU.
        if (fresh)
            for (const std::string& uuid : dev->gpu.mig_instances) add_mig_device(dev, uuid);
        s_devices.push_back(dev);
    }
    return NVML_SUCCESS;
}

// Checks initialisation and the handle; the lock stays held for the caller.
nvmlReturn_t check_device(nvmlDevice_t device) {
    // Tested first: after the last shutdown the device list is empty, and a stale handle should
    // report the missing init and not a bad argument.
    if (s_init_count == 0) return NVML_ERROR_UNINITIALIZED;
    // Compares addresses without dereferencing the handle, so a null or made-up pointer ends in
    // INVALID_ARGUMENT and does not crash.
    for (nvmlDevice_st* d : s_devices) {
        if (d == device) return d->gpu.gpu_lost ? NVML_ERROR_GPU_IS_LOST : NVML_SUCCESS;
        // A MIG device is lost when its GPU is: the flag is read from d, the GPU, and not from the
        // copy in the MIG device.
        for (nvmlDevice_st* m : d->migs)
            if (m == device) return d->gpu.gpu_lost ? NVML_ERROR_GPU_IS_LOST : NVML_SUCCESS;
    }
    return NVML_ERROR_INVALID_ARGUMENT;
}

// Expands to a lock declaration and an early return, so it belongs at the top level of a function
// returning nvmlReturn_t. The lock then lasts until that function returns, and code after it may
// dereference the handle.
#define LOCK_DEVICE(device)                          \
    std::lock_guard<std::mutex> lock(s_mutex);       \
    if (nvmlReturn_t rc = check_device(device); rc != NVML_SUCCESS) return rc

// Copies the text with its terminating zero or writes nothing. A 4-character text needs length 5;
// with length 4 the result is INSUFFICIENT_SIZE and the buffer is untouched.
nvmlReturn_t copy_text(const std::string& text, char* out, unsigned length) {
    if (out == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    if (text.size() + 1 > length) return NVML_ERROR_INSUFFICIENT_SIZE;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return NVML_SUCCESS;
}

// Steps are counted down from the GPU's maximum, not up from the minimum. With a maximum of 2505,
// 990 is supported (1515 is 101 steps of 15) and 1000 is not (1505 leaves 5). The range test comes
// first so that the unsigned subtraction cannot wrap.
bool graphics_clock_supported(const SimGpu& g, unsigned mhz) {
    return mhz >= MIN_GRAPHICS_CLOCK_MHZ && mhz <= g.max_graphics_clock_mhz &&
           (g.max_graphics_clock_mhz - mhz) % GRAPHICS_CLOCK_STEP_MHZ == 0;
}

// There is no load model: the GPU runs at the top of the locked range, or at its maximum when
// unlocked.
unsigned current_graphics_clock(const nvmlDevice_st* d) {
    return d->locked_max != 0 ? d->locked_max : d->gpu.max_graphics_clock_mhz;
}

}  // namespace

extern "C" {

nvmlReturn_t nvmlInit_v2(void) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_init_count == 0) {
        // On failure the count stays 0, so no shutdown is owed and the next init tries the load
        // again.
        if (nvmlReturn_t rc = load_machine(); rc != NVML_SUCCESS) return rc;
    }
    ++s_init_count;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlShutdown(void) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_init_count == 0) return NVML_ERROR_UNINITIALIZED;
    // Only the list of current devices goes; s_known, the MIG devices and the GPU instances
    // remain, which is what lets a later init hand out the same handles.
    if (--s_init_count == 0) s_devices.clear();
    return NVML_SUCCESS;
}

const char* nvmlErrorString(nvmlReturn_t result) { return qorin_nvml_error_text(result); }

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* deviceCount) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_init_count == 0) return NVML_ERROR_UNINITIALIZED;
    if (deviceCount == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *deviceCount = static_cast<unsigned>(s_devices.size());
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_init_count == 0) return NVML_ERROR_UNINITIALIZED;
    if (device == nullptr || index >= s_devices.size()) return NVML_ERROR_INVALID_ARGUMENT;
    *device = s_devices[index];
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_init_count == 0) return NVML_ERROR_UNINITIALIZED;
    if (uuid == nullptr || device == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    for (nvmlDevice_st* d : s_devices) {
        if (d->gpu.uuid == uuid) {
            *device = d;
            return NVML_SUCCESS;
        }
    }
    return NVML_ERROR_NOT_FOUND;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
    LOCK_DEVICE(device);
    return copy_text(device->gpu.name, name, length);
}

nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char* serial, unsigned int length) {
    LOCK_DEVICE(device);
    // An empty serial in the description stands for a GPU that reports none.
    if (device->gpu.serial.empty()) return NVML_ERROR_NOT_SUPPORTED;
    return copy_text(device->gpu.serial, serial, length);
}

nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
    LOCK_DEVICE(device);
    return copy_text(device->gpu.uuid, uuid, length);
}

nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
    LOCK_DEVICE(device);
    if (pci == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    const SimGpu& g = device->gpu;
    std::memset(pci, 0, sizeof(*pci));
    pci->domain = g.pci_domain;
    pci->bus = g.pci_bus;
    pci->device = g.pci_device;
    pci->pciDeviceId = g.pci_device_id;
    pci->pciSubSystemId = g.pci_device_id;
    // The legacy form has room for four domain digits, so the domain is masked to 16 bits. Domain
    // 0, bus 0x3b, device 0 gives "0000:3B:00.0" here and "00000000:3B:00.0" in busId below.
    std::snprintf(pci->busIdLegacy, sizeof(pci->busIdLegacy), "%04X:%02X:%02X.0", g.pci_domain & 0xffff,
                  g.pci_bus, g.pci_device);
    std::snprintf(pci->busId, sizeof(pci->busId), "%08X:%02X:%02X.0", g.pci_domain, g.pci_bus,
                  g.pci_device);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int* major, int* minor) {
    LOCK_DEVICE(device);
    if (major == nullptr || minor == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *major = device->gpu.cc_major;
    *minor = device->gpu.cc_minor;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    LOCK_DEVICE(device);
    if (memory == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    unsigned long long used = 0;
    // The weak symbol's address is null when nothing linked defines it; without this test the call
    // would jump to null. Usage then stays 0.
    if (qorin_sim_cuda_bytes_allocated) used = qorin_sim_cuda_bytes_allocated(device->gpu.uuid.c_str());
    memory->total = device->gpu.memory_bytes;
    // Capped at the total so that the unsigned subtraction for free cannot wrap to a huge number.
    memory->used = used < memory->total ? used : memory->total;
    memory->free = memory->total - memory->used;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetBAR1MemoryInfo(nvmlDevice_t device, nvmlBAR1Memory_t* bar1) {
    LOCK_DEVICE(device);
    if (bar1 == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // Nothing is ever pinned behind BAR1 here: peer-to-peer tokens are not available.
    bar1->bar1Total = device->gpu.bar1_bytes;
    bar1->bar1Used = 0;
    bar1->bar1Free = device->gpu.bar1_bytes;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor,
                                      unsigned int* temp) {
    LOCK_DEVICE(device);
    if (temp == nullptr || sensor != NVML_TEMPERATURE_GPU) return NVML_ERROR_INVALID_ARGUMENT;
    *temp = device->gpu.temperature_c;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetTemperatureThreshold(nvmlDevice_t device, nvmlTemperatureThresholds_t type,
                                               unsigned int* temp) {
    LOCK_DEVICE(device);
    if (temp == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // There is no default case: a value outside the listed ones falls out of the switch to
    // INVALID_ARGUMENT, while the acoustic thresholds are recognised but reported as not
    // supported.
    switch (type) {
    case NVML_TEMPERATURE_THRESHOLD_SHUTDOWN: *temp = 98; return NVML_SUCCESS;
    case NVML_TEMPERATURE_THRESHOLD_SLOWDOWN: *temp = 95; return NVML_SUCCESS;
    case NVML_TEMPERATURE_THRESHOLD_MEM_MAX: *temp = 95; return NVML_SUCCESS;
    case NVML_TEMPERATURE_THRESHOLD_GPU_MAX: *temp = 90; return NVML_SUCCESS;
    case NVML_TEMPERATURE_THRESHOLD_ACOUSTIC_MIN:
    case NVML_TEMPERATURE_THRESHOLD_ACOUSTIC_CURR:
    case NVML_TEMPERATURE_THRESHOLD_ACOUSTIC_MAX: return NVML_ERROR_NOT_SUPPORTED;
    }
    return NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int* speed) {
    LOCK_DEVICE(device);
    if (speed == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *speed = device->gpu.fan_speed_pct;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
    LOCK_DEVICE(device);
    if (clock == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    switch (type) {
    case NVML_CLOCK_GRAPHICS:
    case NVML_CLOCK_SM: *clock = current_graphics_clock(device); return NVML_SUCCESS;
    case NVML_CLOCK_MEM: *clock = device->gpu.max_mem_clock_mhz; return NVML_SUCCESS;
    // The video clock follows the graphics clock at four fifths, so a lock lowers it too: locked
    // at 990 it reads 792. The memory clock is not affected by a lock.
    case NVML_CLOCK_VIDEO: *clock = current_graphics_clock(device) * 4 / 5; return NVML_SUCCESS;
    }
    return NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int* clock) {
    LOCK_DEVICE(device);
    if (clock == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    switch (type) {
    case NVML_CLOCK_GRAPHICS:
    case NVML_CLOCK_SM: *clock = device->gpu.max_graphics_clock_mhz; return NVML_SUCCESS;
    case NVML_CLOCK_MEM: *clock = device->gpu.max_mem_clock_mhz; return NVML_SUCCESS;
    // Derived from the maximum and not from the current clock, so a lock does not change it: 2505
    // gives 2004.
    case NVML_CLOCK_VIDEO: *clock = device->gpu.max_graphics_clock_mhz * 4 / 5; return NVML_SUCCESS;
    }
    return NVML_ERROR_INVALID_ARGUMENT;
}

nvmlReturn_t nvmlDeviceGetSupportedGraphicsClocks(nvmlDevice_t device, unsigned int memoryClockMHz,
                                                  unsigned int* count, unsigned int* clocksMHz) {
    LOCK_DEVICE(device);
    if (count == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    const SimGpu& g = device->gpu;
    // One memory clock is offered, the maximum; there is no clock list for another.
    if (memoryClockMHz != g.max_mem_clock_mhz) return NVML_ERROR_NOT_FOUND;
    // Highest first, in the GPU's clock steps.
    const unsigned n = g.max_graphics_clock_mhz < MIN_GRAPHICS_CLOCK_MHZ
                           ? 0
                           : (g.max_graphics_clock_mhz - MIN_GRAPHICS_CLOCK_MHZ) / GRAPHICS_CLOCK_STEP_MHZ + 1;
    // Callers can ask for the size first: a null array or too small a count gets the needed number
    // and INSUFFICIENT_SIZE, with no clock written. With a maximum of 2505 that number is (2505 -
    // 210) / 15 + 1 = 154.
    if (*count < n || clocksMHz == nullptr) {
        *count = n;
        return NVML_ERROR_INSUFFICIENT_SIZE;
    }
    for (unsigned i = 0; i < n; ++i) clocksMHz[i] = g.max_graphics_clock_mhz - i * GRAPHICS_CLOCK_STEP_MHZ;
    *count = n;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned int minGpuClockMHz,
                                          unsigned int maxGpuClockMHz) {
    LOCK_DEVICE(device);
    const SimGpu& g = device->gpu;
    // The whole range is checked before either field is written, so a refused request leaves an
    // earlier lock in place. Since 210 is the lowest value accepted, 0 stays free to mean
    // unlocked.
    if (minGpuClockMHz > maxGpuClockMHz || minGpuClockMHz < MIN_GRAPHICS_CLOCK_MHZ ||
        maxGpuClockMHz > g.max_graphics_clock_mhz)
        return NVML_ERROR_INVALID_ARGUMENT;
    // A requested clock between two supported steps runs at the step below it, as the GPU does.
    auto step_down = [&](unsigned mhz) {
        while (!graphics_clock_supported(g, mhz)) --mhz;
        return mhz;
    };
    // With a maximum of 2505, a request for 1000 counts down to 990, the first value a whole
    // number of steps below the maximum.
    device->locked_min = step_down(minGpuClockMHz);
    device->locked_max = step_down(maxGpuClockMHz);
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) {
    LOCK_DEVICE(device);
    device->locked_min = device->locked_max = 0;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device, unsigned long long* reasons) {
    LOCK_DEVICE(device);
    if (reasons == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *reasons = device->gpu.throttle_reasons;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t* current, nvmlEnableState_t* pending) {
    LOCK_DEVICE(device);
    if (current == nullptr || pending == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // Comes after the pointer check, so null outputs give INVALID_ARGUMENT even on a GPU without
    // ECC.
    if (!device->gpu.ecc_supported) return NVML_ERROR_NOT_SUPPORTED;
    *current = device->gpu.ecc_enabled ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
    *pending = device->ecc_pending;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetEccMode(nvmlDevice_t device, nvmlEnableState_t ecc) {
    LOCK_DEVICE(device);
    if (!device->gpu.ecc_supported) return NVML_ERROR_NOT_SUPPORTED;
    if (ecc != NVML_FEATURE_ENABLED && ecc != NVML_FEATURE_DISABLED) return NVML_ERROR_INVALID_ARGUMENT;
    device->ecc_pending = ecc;  // takes effect at the GPU's next reset, which never comes here
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetComputeMode(nvmlDevice_t device, nvmlComputeMode_t* mode) {
    LOCK_DEVICE(device);
    if (mode == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *mode = device->compute_mode;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetComputeMode(nvmlDevice_t device, nvmlComputeMode_t mode) {
    LOCK_DEVICE(device);
    // Any other mode value is refused and the stored mode kept.
    if (mode != NVML_COMPUTEMODE_DEFAULT && mode != NVML_COMPUTEMODE_PROHIBITED &&
        mode != NVML_COMPUTEMODE_EXCLUSIVE_PROCESS)
        return NVML_ERROR_INVALID_ARGUMENT;
    device->compute_mode = mode;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetPersistenceMode(nvmlDevice_t device, nvmlEnableState_t* mode) {
    LOCK_DEVICE(device);
    if (mode == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *mode = device->persistence;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceSetPersistenceMode(nvmlDevice_t device, nvmlEnableState_t mode) {
    LOCK_DEVICE(device);
    if (mode != NVML_FEATURE_ENABLED && mode != NVML_FEATURE_DISABLED) return NVML_ERROR_INVALID_ARGUMENT;
    device->persistence = mode;
    return NVML_SUCCESS;
}

// MIG follows the description: off (NOT_SUPPORTED for instances) unless "mig_enabled" is set.
nvmlReturn_t nvmlDeviceGetMigMode(nvmlDevice_t device, unsigned int* currentMode, unsigned int* pendingMode) {
    LOCK_DEVICE(device);
    if (currentMode == nullptr || pendingMode == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    *currentMode = *pendingMode = device->gpu.mig_enabled ? NVML_DEVICE_MIG_ENABLE : NVML_DEVICE_MIG_DISABLE;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMaxMigDeviceCount(nvmlDevice_t device, unsigned int* count) {
    LOCK_DEVICE(device);
    if (count == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    // MIG devices inherit mig_enabled from their GPU's description, so the parent test is what
    // refuses a MIG handle here.
    if (!device->gpu.mig_enabled || device->parent != nullptr) return NVML_ERROR_NOT_SUPPORTED;
    *count = MAX_MIG_DEVICES;
    return NVML_SUCCESS;
}

nvmlReturn_t nvmlDeviceGetMigDeviceHandleByIndex(nvmlDevice_t device, unsigned int index, nvmlDevice_t* migDevice) {
    LOCK_DEVICE(device);
    if (migDevice == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    if (!device->gpu.mig_enabled || device->parent != nullptr) return NVML_ERROR_NOT_SUPPORTED;
    // Indexes are dense from 0, so a caller can count up until NOT_FOUND; the range ends at the
    // number of devices made and not at MAX_MIG_DEVICES.
    if (index >= device->migs.size()) return NVML_ERROR_NOT_FOUND;
    *migDevice = device->migs[index];
    return NVML_SUCCESS;
}

// Records a GPU instance only; the GPU's MIG list grows when nvmlGpuInstanceCreateComputeInstance
// is called on it. The unnamed profile argument is ignored.
nvmlReturn_t nvmlDeviceCreateGpuInstance(nvmlDevice_t device, unsigned int, nvmlGpuInstance_t* gpuInstance) {
    LOCK_DEVICE(device);
    if (gpuInstance == nullptr) return NVML_ERROR_INVALID_ARGUMENT;
    if (!device->gpu.mig_enabled || device->parent != nullptr) return NVML_ERROR_NOT_SUPPORTED;
    // Counts MIG devices that already exist, including those from the description: with seven
    // present the request is refused.
    if (device->migs.size() >= MAX_MIG_DEVICES) return NVML_ERROR_INSUFFICIENT_SIZE;
    nvmlGpuInstance_st& gi = s_gpu_instances.emplace_back();
    gi.device = device;
    *gpuInstance = &gi;
    return NVML_SUCCESS;
}

namespace {

// Searches by address without dereferencing the argument, so a null or unknown handle yields null.
// The caller holds s_mutex.
nvmlGpuInstance_st* find_gpu_instance(nvmlGpuInstance_t gi) {
    for (nvmlGpuInstance_st& g : s_gpu_instances)
        if (&g == gi) return &g;
    return nullptr;
}

}  // namespace

nvmlReturn_t nvmlGpuInstanceGetComputeInstanceProfileInfo(nvmlGpuInstance_t gpuInstance, unsigned int profile,
                                                          unsigned int, nvmlComputeInstanceProfileInfo_t* info) {
    // LOCK_DEVICE does not fit here because the handle is a GPU instance, so the lock and the init
    // check are written out.
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_init_count == 0) return NVML_ERROR_UNINITIALIZED;
    // Profile 0 is the only one known. The lookup must succeed before gpuInstance is dereferenced
    // below.
    if (find_gpu_instance(gpuInstance) == nullptr || info == nullptr || profile != 0)
        return NVML_ERROR_INVALID_ARGUMENT;
    std::memset(info, 0, sizeof(*info));
    info->id = 0;
    info->sliceCount = 1;
    info->instanceCount = 1;
    // The single compute instance is given all the multiprocessors in the GPU's description.
    info->multiprocessorCount = static_cast<unsigned>(gpuInstance->device->gpu.sm_count);
    return NVML_SUCCESS;
}

// Second step of making a MIG device, after nvmlDeviceCreateGpuInstance: it adds the device to the
// GPU's list, where nvmlDeviceGetMigDeviceHandleByIndex then finds it.
nvmlReturn_t nvmlGpuInstanceCreateComputeInstance(nvmlGpuInstance_t gpuInstance, unsigned int profileId,
                                                  nvmlComputeInstance_t* computeInstance) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (s_init_count == 0) return NVML_ERROR_UNINITIALIZED;
    nvmlGpuInstance_st* gi = find_gpu_instance(gpuInstance);
    if (gi == nullptr || computeInstance == nullptr || profileId != 0) return NVML_ERROR_INVALID_ARGUMENT;
    if (gi->has_compute_instance) return NVML_ERROR_INSUFFICIENT_SIZE;
    gi->has_compute_instance = true;
    // "MIG-" and the GPU's UUID digits with the instance number in the last one.
    std::string uuid = "MIG-" + gi->device->gpu.uuid.substr(4);
    // The size is read before the new device is added, so the first gets 0. With two already
    // present, a GPU UUID ending in "a7" gives a MIG UUID ending in "a2". The remainder keeps the
    // index inside the 16 digits.
    uuid.back() = "0123456789abcdef"[gi->device->migs.size() % 16];
    add_mig_device(gi->device, uuid);
    *computeInstance = reinterpret_cast<nvmlComputeInstance_t>(gi);
    return NVML_SUCCESS;
}

}  // extern "C"
