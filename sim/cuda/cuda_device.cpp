// Devices of the CPU stand-in: which emulated GPUs this process sees, their properties, limits and
// flags, the current device and the error state.
#include "sim/cuda/cuda_sim_internal.h"
#include "sim/cuda/sim_cuda_control.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qorin_cuda_sim {
namespace {

// Serialises initialisation, reset, exit release and the holdings count. device_count and
// device_at do not take it, so their callers run runtime_init first.
std::mutex s_init_mutex;
// Set once initialisation was attempted, even if it failed; s_init_error then holds the answer for
// later calls.
bool s_initialised = false;
bool s_release_set = false;  // release_at_exit is registered
cudaError_t s_init_error = cudaSuccess;
std::vector<std::unique_ptr<Device>> s_devices;
thread_local cudaError_t t_last_error = cudaSuccess;
// Each thread has its own current device and starts on ordinal 0.
thread_local int t_current = 0;

void fill_properties(Device& d) {
    cudaDeviceProp& p = d.prop;
    std::memset(&p, 0, sizeof(p));
    // The copy stops one byte short of the array, and the memset above left that byte zero, so an
    // overlong name is cut but still terminated.
    std::strncpy(p.name, d.gpu.name.c_str(), sizeof(p.name) - 1);
    unsigned char uuid[16];
    sim_gpu_uuid_bytes(d.gpu.uuid, uuid);
    std::memcpy(p.uuid.bytes, uuid, 16);
    p.totalGlobalMem = d.gpu.memory_bytes;
    p.sharedMemPerBlock = DEFAULT_MAX_DYNAMIC_SHARED;
    p.regsPerBlock = 65536;
    p.warpSize = WARP_SIZE;
    p.maxThreadsPerBlock = 1024;
    p.maxThreadsDim[0] = 1024;
    p.maxThreadsDim[1] = 1024;
    p.maxThreadsDim[2] = 64;
    p.maxGridSize[0] = 0x7fffffff;
    p.maxGridSize[1] = 65535;
    p.maxGridSize[2] = 65535;
    p.totalConstMem = 65536;
    p.major = d.gpu.cc_major;
    p.minor = d.gpu.cc_minor;
    p.multiProcessorCount = d.gpu.sm_count;
    p.canMapHostMemory = 1;
    p.concurrentKernels = 1;
    p.ECCEnabled = d.gpu.ecc_supported && d.gpu.ecc_enabled;
    p.pciBusID = static_cast<int>(d.gpu.pci_bus);
    p.pciDeviceID = static_cast<int>(d.gpu.pci_device);
    p.pciDomainID = static_cast<int>(d.gpu.pci_domain);
    p.asyncEngineCount = 2;
    p.unifiedAddressing = 1;
    p.maxThreadsPerMultiProcessor = MAX_THREADS_PER_SM;
    p.sharedMemPerMultiprocessor = SHARED_PER_SM;
    p.sharedMemPerBlockOptin = SHARED_PER_BLOCK_OPTIN;
    p.maxBlocksPerMultiProcessor = MAX_BLOCKS_PER_SM;
    p.hostRegisterSupported = 1;
}

// The machine's GPUs in CUDA_VISIBLE_DEVICES order. As the real runtime does, the list ends at the
// first entry that names no GPU (or one already named); entries are indexes or UUIDs ("GPU-...",
// a unique prefix is enough).
std::vector<const SimGpu*> visible_gpus(const std::vector<SimGpu>& gpus) {
    // The result points into `gpus`, which must outlive it and must not be resized meanwhile.
    std::vector<const SimGpu*> out;
    const char* env = std::getenv("CUDA_VISIBLE_DEVICES");
    // An unset variable shows every GPU. A variable set to nothing yields one empty entry, which
    // names no GPU, so no device is visible.
    if (env == nullptr) {
        for (const SimGpu& g : gpus) out.push_back(&g);
        return out;
    }
    std::string list(env);
    size_t pos = 0;
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Past the last entry `pos` becomes size() + 1 to end the loop, while a trailing comma
        // still produces a final empty entry. For "0," the second pass starts at pos 2, equal to
        // the size, reads an empty entry and stops with GPU 0 alone.
        pos = comma == std::string::npos ? list.size() + 1 : comma + 1;
        while (!entry.empty() && entry.front() == ' ') entry.erase(entry.begin());
        while (!entry.empty() && entry.back() == ' ') entry.pop_back();
        const SimGpu* found = nullptr;
        // Only plain digits count as an index. "0,-1,1" therefore ends at "-1" and shows GPU 0
        // only, and a number too large for strtoul saturates and fails the range check.
        if (!entry.empty() && entry.find_first_not_of("0123456789") == std::string::npos) {
            unsigned long idx = std::strtoul(entry.c_str(), nullptr, 10);
            if (idx < gpus.size()) found = &gpus[idx];
        } else if (entry.size() > 4 && entry.compare(0, 4, "GPU-") == 0) {
            int matches = 0;
            for (const SimGpu& g : gpus) {
                if (g.uuid.compare(0, entry.size(), entry) == 0) {
                    found = &g;
                    ++matches;
                }
            }
            // A prefix shared by two GPUs is ambiguous and ends the list just like an unknown one.
            if (matches != 1) found = nullptr;
        }
        if (found == nullptr) break;
        // Comparing addresses also catches a GPU named once by index and again by UUID. "1,1,0"
        // gives GPU 1 alone, as the repeat stops the list before "0" is read.
        for (const SimGpu* seen : out)
            if (seen == found) found = nullptr;
        if (found == nullptr) break;
        out.push_back(found);
    }
    return out;
}

// At exit the devices go as the driver ends a process's contexts, with their streams and the records
// of destroyed ones. Set at the first initialisation, this runs before the destructors of the
// runtime's own records (the live handles, the progress lock), which were built before it. A device
// still running work stays as it is: its stream workers go on using it until the process ends.
void release_at_exit() {
    std::lock_guard<std::mutex> lock(s_init_mutex);
    // Releasing a busy device gives up ownership without destroying it and leaves a null entry, so
    // the clear below destroys only the idle ones.
    for (auto& d : s_devices)
        if (!streams_idle(d.get())) static_cast<void>(d.release());
    s_devices.clear();
}

}  // namespace

cudaError_t runtime_init() {
    std::lock_guard<std::mutex> lock(s_init_mutex);
    if (s_initialised) return s_init_error;
    // Set before the work, so a failed load is not retried: later calls return the same error
    // until forget_devices runs.
    s_initialised = true;
    // The flag survives forget_devices, so the handler is not registered again at each new
    // initialisation. If atexit fails, the flag stays false and the next initialisation tries
    // again.
    if (!s_release_set) s_release_set = std::atexit(release_at_exit) == 0;
    std::vector<SimGpu> gpus;
    if (sim_gpu_load_machine(gpus) != 0) {
        s_init_error = cudaErrorInitializationError;
        return s_init_error;
    }
    int ordinal = 0;
    for (const SimGpu* g : visible_gpus(gpus)) {
        auto d = std::make_unique<Device>();
        // Ordinals count visible devices, not machine GPUs: with CUDA_VISIBLE_DEVICES=2,0 machine
        // GPU 2 becomes ordinal 0 and GPU 0 becomes ordinal 1.
        d->ordinal = ordinal++;
        // Copied because `gpus` ends with this function; fill_properties reads the copy, so it has
        // to come after.
        d->gpu = *g;
        fill_properties(*d);
        s_devices.push_back(std::move(d));
    }
    s_init_error = s_devices.empty() ? cudaErrorNoDevice : cudaSuccess;
    return s_init_error;
}

int device_count() { return static_cast<int>(s_devices.size()); }

// The device stays owned by s_devices, so the pointer is good only until forget_devices or process
// exit.
Device* device_at(int ordinal) {
    if (ordinal < 0 || ordinal >= device_count()) return nullptr;
    return s_devices[ordinal].get();
}

// Gives write access to the calling thread's ordinal without a range check; current_device checks
// it on use.
int& current_ordinal() { return t_current; }

Device* current_device(cudaError_t& err) {
    err = runtime_init();
    if (err != cudaSuccess) return nullptr;
    Device* d = device_at(t_current);
    if (d == nullptr) err = cudaErrorInvalidDevice;
    return d;
}

// The next runtime_init reads the machine and the environment afresh. The two thread-local values
// are reset for the calling thread only; another thread keeps its ordinal and gets
// cudaErrorInvalidDevice if the new list is shorter.
void forget_devices() {
    std::lock_guard<std::mutex> lock(s_init_mutex);
    s_devices.clear();
    s_initialised = false;
    s_init_error = cudaSuccess;
    t_current = 0;
    t_last_error = cudaSuccess;
}

cudaError_t set_last(cudaError_t e) {
    // A success does not wipe an earlier failure; that stays until cudaGetLastError reads it or
    // another failure replaces it.
    if (e != cudaSuccess) t_last_error = e;
    return e;
}

cudaError_t sticky_error(const Device* d) { return static_cast<cudaError_t>(d->sticky.load()); }

}  // namespace qorin_cuda_sim

using namespace qorin_cuda_sim;

// The runtime's convention: every call that fails also becomes the thread's last error.
#define RETURN(e) return set_last(e)

extern "C" {

cudaError_t cudaGetLastError(void) {
    // Reading clears the error, and only the calling thread's; cudaPeekAtLastError leaves it in
    // place.
    cudaError_t e = t_last_error;
    t_last_error = cudaSuccess;
    return e;
}

cudaError_t cudaPeekAtLastError(void) { return t_last_error; }

cudaError_t cudaDriverGetVersion(int* driverVersion) {
    if (driverVersion == nullptr) RETURN(cudaErrorInvalidValue);
    *driverVersion = CUDART_VERSION;
    return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int* runtimeVersion) {
    if (runtimeVersion == nullptr) RETURN(cudaErrorInvalidValue);
    *runtimeVersion = CUDART_VERSION;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int* count) {
    if (count == nullptr) RETURN(cudaErrorInvalidValue);
    // The count is written on failure too, as 0, so the caller never reads an unset value.
    cudaError_t err = runtime_init();
    *count = err == cudaSuccess ? device_count() : 0;
    RETURN(err);
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) RETURN(cudaErrorInvalidValue);
    cudaError_t err = runtime_init();
    if (err != cudaSuccess) RETURN(err);
    *device = t_current;
    return cudaSuccess;
}

namespace {
// How many cudaSetDevice calls are still to fail, counted across all threads.
std::atomic<int> s_set_device_failures{0};
std::atomic<cudaError_t> s_set_device_error{cudaSuccess};
}  // namespace

void qorin_sim_cuda_fail_set_device(int count, cudaError_t error) {
    // The error is stored before the count, so a thread that sees the new count also finds the
    // error belonging to it.
    s_set_device_error = error;
    s_set_device_failures = count;
}

cudaError_t cudaSetDevice(int device) {
    // The load keeps ordinary calls from driving the counter down, and fetch_sub settles races.
    // With a count of 1 and two threads past the load, the first gets 1 and fails; the second gets
    // 0 and goes on, leaving -1, which the load treats as none left. An injected failure returns
    // before the runtime is initialised.
    if (s_set_device_failures.load() > 0 && s_set_device_failures.fetch_sub(1) > 0) RETURN(s_set_device_error.load());
    cudaError_t err = runtime_init();
    if (err != cudaSuccess) RETURN(err);
    if (device_at(device) == nullptr) RETURN(cudaErrorInvalidDevice);
    // Reached only with a valid ordinal, so a failed call leaves the thread on its former device.
    t_current = device;
    return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
    cudaError_t err;
    Device* d = current_device(err);
    if (d == nullptr) RETURN(err);
    const unsigned schedule = flags & 0x07;
    // The low three bits hold alternatives, so at most one may be set, and nothing above bit 4 is
    // accepted. 0x0c passes with schedule 4; 0x03 is refused, since it sets two of them.
    if ((flags & ~0x1fu) != 0 || (schedule != 0 && schedule != 1 && schedule != 2 && schedule != 4))
        RETURN(cudaErrorInvalidValue);
    d->flags = flags;
    return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned int* flags) {
    if (flags == nullptr) RETURN(cudaErrorInvalidValue);
    cudaError_t err;
    Device* d = current_device(err);
    if (d == nullptr) RETURN(err);
    *flags = d->flags | cudaDeviceMapHost;  // mapping host memory is always on with unified addressing
    return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    if (prop == nullptr) RETURN(cudaErrorInvalidValue);
    cudaError_t err = runtime_init();
    if (err != cudaSuccess) RETURN(err);
    Device* d = device_at(device);
    if (d == nullptr) RETURN(cudaErrorInvalidDevice);
    *prop = d->prop;
    return cudaSuccess;
}

cudaError_t cudaDeviceGetLimit(size_t* value, cudaLimit limit) {
    if (value == nullptr) RETURN(cudaErrorInvalidValue);
    cudaError_t err;
    Device* d = current_device(err);
    if (d == nullptr) RETURN(err);
    switch (limit) {
    case cudaLimitStackSize: *value = d->stack_limit; return cudaSuccess;
    case cudaLimitPrintfFifoSize: *value = d->printf_limit; return cudaSuccess;
    case cudaLimitMallocHeapSize: *value = d->heap_limit; return cudaSuccess;
    }
    RETURN(cudaErrorUnsupportedLimit);
}

cudaError_t cudaDeviceSetLimit(cudaLimit limit, size_t value) {
    cudaError_t err;
    Device* d = current_device(err);
    if (d == nullptr) RETURN(err);
    switch (limit) {
    // Rounds up, so reading the limit back can give more than was set: 1000 becomes 1015 & ~15 =
    // 1008, while 1024 stays 1024.
    case cudaLimitStackSize:
        // The GPU keeps the per-thread stack in 16-byte units.
        d->stack_limit = (value + 15) & ~size_t{15};
        return cudaSuccess;
    case cudaLimitPrintfFifoSize: d->printf_limit = value; return cudaSuccess;
    case cudaLimitMallocHeapSize: d->heap_limit = value; return cudaSuccess;
    }
    RETURN(cudaErrorUnsupportedLimit);
}

cudaError_t cudaDeviceSynchronize(void) {
    cudaError_t err;
    Device* d = current_device(err);
    if (d == nullptr) RETURN(err);
    RETURN(device_synchronize(d));
}

unsigned long long qorin_sim_cuda_bytes_allocated(const char* uuid) {
    // 0 also stands for a null or unknown UUID, a failed initialisation and a GPU hidden by
    // CUDA_VISIBLE_DEVICES. The UUID must match in full here, not by prefix.
    if (uuid == nullptr || runtime_init() != cudaSuccess) return 0;
    for (int i = 0; i < device_count(); ++i)
        if (device_at(i)->gpu.uuid == uuid) return device_at(i)->bytes_allocated;
    return 0;
}

}  // extern "C"

void qorin_sim_cuda_reset() { forget_devices(); }

SimCudaHoldings qorin_sim_cuda_holdings() {
    SimCudaHoldings h{};
    h.host_registrations = count_regions(RegionKind::HostRegistered);
    h.device_allocations = count_regions(RegionKind::DeviceAlloc);
    // The locks are taken in the order s_init_mutex, then a device's mutex; code that needs both
    // must keep that order to avoid a deadlock. Nothing is initialised here, so before the first
    // runtime call the stream and context figures are 0.
    std::lock_guard<std::mutex> lock(s_init_mutex);
    for (auto& d : s_devices) {
        std::lock_guard<std::mutex> dl(d->mutex);
        h.streams += d->streams.size();
        h.primary_ctx_refs += d->primary_ctx_refs;
    }
    return h;
}

cudaError_t qorin_sim_cuda_inject_error(int device, cudaError_t error) {
    cudaError_t err = runtime_init();
    // Returned without set_last, so injecting an error does not disturb the calling thread's last
    // error.
    if (err != cudaSuccess) return err;
    Device* d = device_at(device);
    if (d == nullptr) return cudaErrorInvalidDevice;
    // Stored before the notification, so a woken waiter that checks the device finds the error.
    d->sticky = error;
    progress_cv().notify_all();
    return cudaSuccess;
}
