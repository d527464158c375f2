// GPU device set-up: the GPU and MIG instance check, the factory and its set-up steps through NVML
// and the CUDA driver and runtime, the streams, and the teardown in its fixed order.
#include "common/pci/pci_access.h"
#include "common/base/run_thread.h"
#include "common/base/scope_cleaner.h"
#include "common/base/text_utils.h"
#include "core/engine/engine_api.h"
#include "core/gpu_device.h"
#include "core/gpu_device_setup.h"
#include "core/gpu_errors.h"
#include "gpu/gpu_runtime.h"
#include "gpu/nvml_api.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

// Brings a GPU up for the daemon and takes it down again. check_uuid verifies or creates the MIG
// instance on its own; create runs the set-up steps through _create, wraps their results in a
// GPUDevice and starts the assert thread last. Steps that make something register how to give it
// back, so a failure midway unwinds in reverse. The streams live in a map shared by device
// ordinal, filled at the end of set-up and erased by the destructor. If grids still run at
// teardown, the destructor releases nothing on the GPU and the process is to end through
// gpu_device_end_process.
std::map<int, std::tuple<CUstream_st*, CUstream_st*, CUstream_st*>> gpu_streams;
// Process-wide, like GPUCCMajor: _create overwrites both from the properties of the device it sets
// up.
int GPUSMCnt = 0;
int GPUCCMajor = 0;

namespace {

// Six calls with a pause between each two make five pauses, so a busy GPU is waited for about five
// seconds per retried call.
constexpr int SET_DEVICE_ATTEMPTS = 6;
// Capacity of the buffer NVML writes clocks into; it is also passed as the initial count, so the
// two must stay equal.
constexpr unsigned CLOCK_LIST_LEN = 1024;
// Clocks from this value up to CLOCK_MAX_MHZ, both ends included, enter the supported set; others
// are dropped.
constexpr unsigned CLOCK_MIN_MHZ = 450;
constexpr unsigned CLOCK_MAX_MHZ = 4200;
constexpr unsigned CLOCK_TARGET_MHZ = 2100;
constexpr size_t PRINTF_BUFFER_BYTES = 65536;
constexpr size_t MIN_STACK_BYTES = 4096;
// With 4-byte ints this is 4 MiB.
constexpr size_t COPY_WINDOW_INTS = 1048576;

// What a failing set-up gives back, newest first; kept once the set-up succeeded.
class SetupUndo {
public:
    // Reverse order matters: streams and the printf buffer must go while the primary context,
    // retained first, is still held.
    ~SetupUndo() {
        if (keep) return;
        for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
    }
    // Steps run when the function is being left, so they should capture values, not references to
    // locals that may be gone by then.
    void add(std::function<void()> step) { steps.push_back(std::move(step)); }
    void dismiss() { keep = true; }

private:
    std::vector<std::function<void()>> steps;
    // Starts false so that a plain early return unwinds; success has to be declared with dismiss.
    bool keep = false;
};

}  // namespace

// Sleeps a whole second even when signals interrupt the sleep.
static void sleep_one_second() {
    // nanosleep writes the unslept time back into `left`, so an interruption after 0.3 s makes the
    // next turn sleep the remaining 0.7 s. An error other than EINTR ends the loop.
    timespec left{1, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// The pause used between retries, held in a pointer so it can be replaced. It is called without a
// null check and must point to a function.
void (*g_gpu_busy_sleep)() = sleep_one_second;

namespace {

// Device selection and flags answer 46 while another process still holds the GPU: wait and retry.
template <typename F>
cudaError_t retry_devices_unavailable(F call) {
    // The first answer other than "devices unavailable" is returned at once, be it success or
    // another error. Busy twice and then free means 3 calls and 2 pauses; busy throughout means 6
    // calls and the busy error as the result.
    cudaError_t rc = cudaSuccess;
    for (int attempt = 0; attempt < SET_DEVICE_ATTEMPTS; ++attempt) {
        rc = call();
        if (rc != cudaErrorDevicesUnavailable) return rc;
        // No pause after the last attempt, since no call would follow it.
        if (attempt + 1 < SET_DEVICE_ATTEMPTS) g_gpu_busy_sleep();
    }
    return rc;
}

// Builds the text form NVML uses, so it can be compared with the configured UUID. The 16 bytes are
// split 4-2-2-2-6, with `byte` running on across groups: leading bytes 0a 1b 2c 3d give
// "GPU-0a1b2c3d-" and so on, in lower case.
std::string uuid_text(const cudaUUID_t& uuid) {
    static const int groups[] = {4, 2, 2, 2, 6};
    std::string out = "GPU-";
    int byte = 0;
    for (int g = 0; g < 5; ++g) {
        if (g != 0) out += '-';
        // The cast keeps bytes of 0x80 and above from being taken as negative chars, and the 02
        // width keeps the leading zero of bytes such as 0a.
        for (int i = 0; i < groups[g]; ++i, ++byte) out += fmt::format("{:02x}", static_cast<uint8_t>(uuid.bytes[byte]));
    }
    return out;
}

// For settings that a GPU may lack: their absence is no reason to stop the set-up.
bool nvml_ok_or_unsupported(nvmlReturn_t rc) { return rc == NVML_SUCCESS || rc == NVML_ERROR_NOT_SUPPORTED; }

// The MIG instance of a GPU in MIG mode: the one expected, or a new one on the first run.
int check_mig_instance(nvmlDevice_t device, int mig_profile, std::string& mig_uuid) {
    // Refused before any lookup, because the profile is later cast to unsigned and a negative
    // value would turn into a huge number.
    if (mig_profile < 0) {
        spdlog::error("MIG: Can not determined MIG profile");
        return -1;
    }
    nvmlDevice_t mig = nullptr;
    nvmlReturn_t rc = nvmlDeviceGetMigDeviceHandleByIndex(device, 0, &mig);
    if (rc == NVML_SUCCESS) {
        // An instance that exists without a recorded UUID is not adopted, since nothing shows that
        // it belongs to this controller.
        if (mig_uuid.empty()) {
            spdlog::error("MIG configuration must be empty for the first time running on MIG");
            return -1;
        }
        std::string found;
        if (_get_uuid(mig, found) != 0) return -1;
        if (found != mig_uuid) {
            spdlog::error("NVML-MIG: UUID mismatch expect:{}, got:{}", qorin_log_peer_text(mig_uuid), found);
            return -1;
        }
        return 0;
    }
    // Of all errors, only "not found" means there may be room to create an instance.
    if (rc != NVML_ERROR_NOT_FOUND) {
        spdlog::error("NVML-MIG: Failed to get MIG device: {}", nvmlErrorString(rc));
        return -1;
    }
    unsigned count = 0;
    rc = nvmlDeviceGetMaxMigDeviceCount(device, &count);
    // `empty` means that every possible index was asked and answered "not found". A failed count
    // query or a count of 0 leaves it false, so the loop is skipped and nothing is created.
    bool empty = rc == NVML_SUCCESS && count != 0;
    if (rc != NVML_SUCCESS)
        spdlog::error("NVML-MIG: Failed to get max MIG device count: {}", nvmlErrorString(rc));
    else if (count == 0)
        spdlog::error("NVML-MIG: Invalid max MIG device count: {}", count);
    // Stops at the first index that answers otherwise: with a count of 7 and a device at index 2,
    // three queries are made and creation is refused. Another error counts as not empty too.
    for (unsigned i = 0; empty && i < count; ++i) {
        nvmlDevice_t other = nullptr;
        empty = nvmlDeviceGetMigDeviceHandleByIndex(device, i, &other) == NVML_ERROR_NOT_FOUND;
    }
    if (!empty) {
        spdlog::error("NVML-MIG: MIG device not empty while device 0 is absent");
        return -1;
    }
    // A MIG device needs two layers: a GPU instance from the configured profile, and a compute
    // instance inside it.
    nvmlGpuInstance_t gi = nullptr;
    if (rc = nvmlDeviceCreateGpuInstance(device, static_cast<unsigned>(mig_profile), &gi); rc != NVML_SUCCESS) {
        spdlog::error("NVML-MIG: Failed to create GPU Instance: {}", nvmlErrorString(rc));
        return -1;
    }
    nvmlComputeInstanceProfileInfo_t info{};
    // Creation takes the profile id found here, not the profile index 0 used for the query.
    if (rc = nvmlGpuInstanceGetComputeInstanceProfileInfo(gi, 0, 0, &info); rc != NVML_SUCCESS) {
        spdlog::error("NVML-MIG: Failed to get Compute Instance Profile Info: {}", nvmlErrorString(rc));
        return -1;
    }
    nvmlComputeInstance_t ci = nullptr;
    if (rc = nvmlGpuInstanceCreateComputeInstance(gi, info.id, &ci); rc != NVML_SUCCESS) {
        spdlog::error("NVML-MIG: Failed to create Compute Instance: {}", nvmlErrorString(rc));
        return -1;
    }
    // Asked again because the earlier lookup found nothing: the device appears once both instances
    // exist.
    if (rc = nvmlDeviceGetMigDeviceHandleByIndex(device, 0, &mig); rc != NVML_SUCCESS) {
        spdlog::error("NVML-MIG: Failed to get MIG device after created GI/CI: {}", nvmlErrorString(rc));
        return -1;
    }
    // The new UUID replaces whatever `mig_uuid` held, including a recorded UUID whose instance no
    // longer exists. The caller has to keep it, or the next check will refuse the instance.
    if (_get_uuid(mig, mig_uuid) != 0) return -1;
    spdlog::info("NVML-MIG: Created MIG device {}", mig_uuid);
    return 0;
}

}  // namespace

// Picks 2100 MHz if supported, else the highest clock below it: for 1980, 2085 and 2115,
// lower_bound lands on 2115 and the step back gives 2085. With an empty set, or with all clocks
// above the target, there is nothing to step back to and 2100 itself is returned.
unsigned gpu_clock_target(const std::set<unsigned>& clocks) {
    if (clocks.count(CLOCK_TARGET_MHZ) != 0) return CLOCK_TARGET_MHZ;
    auto below = clocks.lower_bound(CLOCK_TARGET_MHZ);
    return below == clocks.begin() ? CLOCK_TARGET_MHZ : *std::prev(below);
}

// On failure `uuid` keeps its former value. The length is bounded by the buffer, so the text is
// read correctly even if it fills the buffer without a terminator.
int _get_uuid(const nvmlDevice_t& device, std::string& uuid) {
    char text[NVML_DEVICE_UUID_V2_BUFFER_SIZE] = {};
    if (nvmlReturn_t rc = nvmlDeviceGetUUID(device, text, sizeof(text)); rc != NVML_SUCCESS) {
        spdlog::error("NVML-MIG: Failed to get UUID: {}", nvmlErrorString(rc));
        return -1;
    }
    uuid.assign(text, strnlen(text, sizeof(text)));
    return 0;
}

// Returns 0 with is_mig false for a GPU that has no MIG or has it switched off. In MIG mode is_mig
// is set before the instance check, so it is true even when that check fails.
int GPUDevice::check_uuid(const std::string& gpu_uuid, int mig_profile, std::string& mig_uuid, bool& is_mig) {
    is_mig = false;
    ScopeCleaner cleaner;
    if (nvmlReturn_t rc = nvmlInit_v2(); rc != NVML_SUCCESS) {
        spdlog::error("Failed to init NVML interface, {}", nvmlErrorString(rc));
        return -1;
    }
    nvmlDevice_t device = nullptr;
    if (nvmlReturn_t rc = nvmlDeviceGetHandleByUUID(gpu_uuid.c_str(), &device); rc != NVML_SUCCESS) {
        spdlog::error("Failed to get NVML Device, {}", nvmlErrorString(rc));
        // The initialisation above is undone here too: every check leaves NVML as it found it.
        nvmlShutdown();
        return -1;
    }
    // Added after the handle lookup because the failure branch above shuts NVML down itself; added
    // earlier, the same initialisation would be undone twice.
    cleaner.add([] { nvmlShutdown(); });
    unsigned current = 0;
    unsigned pending = 0;
    nvmlReturn_t rc = nvmlDeviceGetMigMode(device, &current, &pending);
    if (rc == NVML_ERROR_NOT_SUPPORTED) return 0;
    if (rc != NVML_SUCCESS) {
        spdlog::error("Failed to get MIG mode");
        return -1;
    }
    // The current mode decides. A pending change is ignored, as it has not taken effect yet.
    if (current == NVML_DEVICE_MIG_DISABLE) return 0;
    is_mig = true;
    return check_mig_instance(device, mig_profile, mig_uuid);
}

GPUDevice* GPUDevice::create(std::shared_ptr<QorinHandle>& handle, const std::string& gpu_uuid,
                             const std::string& pci_addr, const std::string& mig_uuid, int ctlr_id, int socket_idx) {
    // Allocated without throwing: a null result for this or the P2G table is passed on, and
    // _create logs it and returns -1.
    std::unique_ptr<int[]> copy_window(new (std::nothrow) int[COPY_WINDOW_INTS]);
    std::unique_ptr<P2GStruct> p2g(new (std::nothrow) P2GStruct());
    std::set<unsigned> clocks;
    int pci_domain = 0, pci_bus = 0, pci_device = 0;
    nvmlDevice_t nvml_device = nullptr;
    uint64_t bar1_paddr = 0, bar1_size = 0;
    bool bar1_supported = false;
    uint64_t l2p_table = 0, l2p_flat = 0, lo_table = 0, event_desc = 0, event_queue = 0;
    // The 0 after the PCI fields is the CUDA ordinal, the same one given to the constructor below.
    // On failure the outputs are dropped and the smart pointers free the buffers.
    if (_create(gpu_uuid, pci_addr, mig_uuid, ctlr_id, socket_idx, pci_domain, pci_bus, pci_device, 0, nvml_device,
                bar1_paddr, bar1_size, bar1_supported, &l2p_table, &l2p_flat, &lo_table, &event_desc, &event_queue,
                copy_window, p2g, clocks) != 0)
        return nullptr;
    // The local UUID parameters serve as the record: a non-empty MIG UUID is what makes the object
    // count as MIG.
    auto* dev = retry_new<GPUDevice>(pci_domain, pci_bus, pci_device, 0, ctlr_id, nvml_device, bar1_paddr, bar1_size,
                                     bar1_supported, socket_idx, handle, l2p_table, l2p_flat, lo_table, event_desc,
                                     event_queue, std::move(copy_window), std::move(p2g), std::move(clocks),
                                     gpu_uuid, !mig_uuid.empty());
    auto checker = [dev] { dev->check_assert(); };
    // Started last because the thread works on the finished object through a raw pointer. The
    // destructor joins it before teardown, which keeps that pointer valid.
    dev->assert_thread = RunThread(checker);
    return dev;
}

// Returns 0, or -1 after logging. Outputs are written as the steps pass, so after a failure some
// may be filled, even with addresses, and none should be used.
int GPUDevice::_create(const std::string& gpu_uuid, const std::string& pci_addr, const std::string& mig_uuid,
                       int ctlr_id, int socket_idx, int& pci_domain, int& pci_bus, int& pci_device, int cuda_device,
                       nvmlDevice_t& nvml_device, uint64_t& bar1_paddr, uint64_t& bar1_size, bool& bar1_supported,
                       uint64_t* l2p_table, uint64_t* l2p_flat, uint64_t* lo_table, uint64_t* event_desc,
                       uint64_t* event_queue, std::unique_ptr<int[]>& copy_window,
                       std::unique_ptr<P2GStruct>& p2g_table, std::set<unsigned>& supported_clocks) {
    std::unique_ptr<unsigned[]> clock_list(new (std::nothrow) unsigned[CLOCK_LIST_LEN]());
    unsigned clock_count = CLOCK_LIST_LEN;
    // These checks and the device selection come before anything that needs undoing.
    if (!copy_window) {
        spdlog::error("Controller{}: Failed to allocate copy window buffer", ctlr_id);
        return -1;
    }
    if (!p2g_table || !clock_list) {
        spdlog::error("Controller{}: Failed to allocate P2G table", ctlr_id);
        return -1;
    }
    engine_symbols_register();

    // Selects the device for the calling thread; the flags call that follows acts on this current
    // device.
    if (cudaError_t e = retry_devices_unavailable([&] { return cudaSetDevice(cuda_device); }); e != cudaSuccess) {
        spdlog::error("GPUDevice: Failed to set current CUDA device, {}", cudaGetErrorString(e));
        return -1;
    }
    // Mapping host memory into the GPU's address space needs this flag, which the pool and queue
    // mappings rely on.
    if (cudaError_t e = retry_devices_unavailable([] { return cudaSetDeviceFlags(cudaDeviceMapHost); });
        e != cudaSuccess) {
        spdlog::error("GPUDevice: Failed to set device flag, {}", cudaGetErrorString(e));
        return -1;
    }
    CUdevice cu_device = 0;
    if (CUresult rc = cuDeviceGet(&cu_device, cuda_device); rc != CUDA_SUCCESS) {
        spdlog::error("Controller{}: Failed to get CUdevice, {}", ctlr_id, cu_error_text(rc));
        return -1;
    }
    CUcontext ctx = nullptr;
    // Keeps the primary context alive for as long as the object lives. Each retain needs one
    // release: the undo step on failure, the destructor after success.
    if (CUresult rc = cuDevicePrimaryCtxRetain(&ctx, cu_device); rc != CUDA_SUCCESS) {
        spdlog::error("Controller{}: Failed to retain primary context, {}", ctlr_id, cu_error_text(rc));
        return -1;
    }
    // Every later failure gives back what was made so far, newest first.
    SetupUndo undo;
    undo.add([cu_device] { cuDevicePrimaryCtxRelease(cu_device); });

    cudaDeviceProp prop{};
    if (cudaError_t e = cudaGetDeviceProperties(&prop, cuda_device); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to get CUDA device properties, {}", ctlr_id, cudaGetErrorString(e));
        return -1;
    }
    pci_domain = prop.pciDomainID;
    pci_bus = prop.pciBusID;
    pci_device = prop.pciDeviceID;
    const std::string got_pci = qorin_os_pci_dev_addr(pci_domain, pci_bus, pci_device, 0);
    // Checks that the CUDA ordinal really is the configured GPU, first by PCI address and then by
    // UUID. Both are exact text comparisons, so the expected values must use the same spelling,
    // down to lower-case hex digits in the UUID.
    if (got_pci != pci_addr) {
        spdlog::error("Controller{}: Incorrect PCI device Got:{} != Expect:{}", ctlr_id, got_pci,
                      qorin_log_peer_text(pci_addr));
        return -1;
    }
    const std::string got_uuid = uuid_text(prop.uuid);
    if (got_uuid != gpu_uuid) {
        spdlog::error("Controller{}: Incorrect GPU UUID Got:{} != Expect:{}", ctlr_id, got_uuid,
                      qorin_log_peer_text(gpu_uuid));
        return -1;
    }

    // The result isn't tested here; if NVML is not initialised the lookup below fails. After
    // success NVML stays open, because nvml_device is used for the object's whole life, for
    // example by check_avalmem.
    nvmlInit_v2();
    if (nvmlReturn_t rc = nvmlDeviceGetHandleByUUID(gpu_uuid.c_str(), &nvml_device); rc != NVML_SUCCESS) {
        spdlog::error("Controller{}: Failed to get NVML Device, {}", ctlr_id, nvmlErrorString(rc));
        return -1;
    }
    nvmlEnableState_t ecc_current = NVML_FEATURE_DISABLED;
    nvmlEnableState_t ecc_pending = NVML_FEATURE_DISABLED;
    // ECC is advisory: missing or disabled ECC is logged and the set-up goes on, while a failing
    // query stops it.
    nvmlReturn_t rc = nvmlDeviceGetEccMode(nvml_device, &ecc_current, &ecc_pending);
    if (rc == NVML_ERROR_NOT_SUPPORTED) {
        spdlog::debug("Controller{}: ECC not supported", ctlr_id);
    } else if (rc != NVML_SUCCESS) {
        spdlog::error("Controller{}: Failed to get ECC mode, {}", ctlr_id, nvmlErrorString(rc));
        return -1;
    } else if (ecc_current != NVML_FEATURE_ENABLED) {
        spdlog::warn("Controller{}: ECC supported but not enabled", ctlr_id);
    }
    // Exclusive mode lets one process at a time use the GPU. It is a setting of the whole GPU,
    // which nvml_device stands for, so it is left alone when running on a MIG instance.
    if (mig_uuid.empty()) {
        rc = nvmlDeviceSetComputeMode(nvml_device, NVML_COMPUTEMODE_EXCLUSIVE_PROCESS);
        if (!nvml_ok_or_unsupported(rc)) {
            spdlog::error("Controller{}: Failed to set Exclusive Process Compute Mode, {}", ctlr_id,
                          nvmlErrorString(rc));
            return -1;
        }
    }
    rc = nvmlDeviceSetPersistenceMode(nvml_device, NVML_FEATURE_ENABLED);
    if (!nvml_ok_or_unsupported(rc)) {
        spdlog::error("Controller{}: Failed to set Persistence Mode, {}", ctlr_id, nvmlErrorString(rc));
        return -1;
    }
    // Supported graphics clocks are listed per memory clock, so the highest memory clock has to be
    // known first.
    unsigned mem_clock = 0;
    if (rc = nvmlDeviceGetMaxClockInfo(nvml_device, NVML_CLOCK_MEM, &mem_clock); rc != NVML_SUCCESS) {
        spdlog::error("Controller{}: Failed to get GPU memory clock, {}", ctlr_id, nvmlErrorString(rc));
        return -1;
    }
    // clock_count goes in as the capacity and comes back as the number written. A longer list
    // makes NVML report an error, which ends the set-up.
    rc = nvmlDeviceGetSupportedGraphicsClocks(nvml_device, mem_clock, &clock_count, clock_list.get());
    if (rc != NVML_SUCCESS) {
        spdlog::error("Controller{}: Failed to get GPU clocks, {}", ctlr_id, nvmlErrorString(rc));
        return -1;
    }
    // Counts the raw list, before the range filter. Two clocks of 300 and 405 MHz would pass here
    // and still leave supported_clocks empty.
    if (clock_count < 2) {
        spdlog::error("Controller{}: Invalid number of supported clocks", ctlr_id);
        return -1;
    }
    for (unsigned i = 0; i < clock_count && i < CLOCK_LIST_LEN; ++i)
        if (clock_list[i] >= CLOCK_MIN_MHZ && clock_list[i] <= CLOCK_MAX_MHZ) supported_clocks.insert(clock_list[i]);
    if (mig_uuid.empty()) {
        // The same value as lower and upper bound pins the clock instead of giving a range.
        const unsigned target = gpu_clock_target(supported_clocks);
        rc = nvmlDeviceSetGpuLockedClocks(nvml_device, target, target);
        if (!nvml_ok_or_unsupported(rc)) {
            spdlog::error("Controller{}: Failed to set GPU Clock, {}", ctlr_id, nvmlErrorString(rc));
            return -1;
        }
    }

    // _create hands the streams over through gpu_streams at the very end; until then the undo
    // steps own them.
    cudaStream_t streams[3] = {};
    for (int i = 0; i < 3; ++i) {
        // The third stream carries the host's copies while the engine's grids run on the first
        // two: it must not be ordered behind them through the legacy default stream.
        const cudaError_t e =
            i < 2 ? cudaStreamCreate(&streams[i]) : cudaStreamCreateWithFlags(&streams[i], cudaStreamNonBlocking);
        if (e != cudaSuccess) {
            spdlog::error("Controller{}: Failed to create stream {}, {}", ctlr_id, i + 1, cudaGetErrorString(e));
            return -1;
        }
        // The capture copies this turn's handle, so each step destroys its own stream.
        undo.add([s = streams[i]] { cudaStreamDestroy(s); });
    }

    struct Table {
        EngineVar var;
        uint64_t* out;
    };
    // These three tables are located and cleared in full, so no entry from before is seen. The
    // event descriptor and queue further down are only located, not cleared.
    const Table tables[] = {{EV_L2P_TABLE, l2p_table}, {EV_L2P_FLAT, l2p_flat}, {EV_LO_TABLE, lo_table}};
    for (const Table& t : tables) {
        // Supplies the host-side symbol, its size for the clearing and its name for the log.
        const EngineSymbol sym = engine_symbol(t.var);
        void* dev = nullptr;
        if (cudaGetSymbolAddress(&dev, sym.symbol) != cudaSuccess) {
            spdlog::error("Controller{}: Unable to get symbol address of {}", ctlr_id, sym.name);
            return -1;
        }
        *t.out = reinterpret_cast<uint64_t>(dev);
        if (cudaMemset(dev, 0, sym.size) != cudaSuccess) {
            spdlog::error("Controller{}: Unable to zero out {}", ctlr_id, sym.name);
            return -1;
        }
    }
    void* dev = nullptr;
    if (cudaError_t e = cudaGetSymbolAddress(&dev, engine_symbol(EV_LBA_EVENT_DESC).symbol); e != cudaSuccess) {
        spdlog::error("Controller{}: Unable to get symbol address of lba_event_desc, {}", ctlr_id,
                      cudaGetErrorString(e));
        return -1;
    }
    *event_desc = reinterpret_cast<uint64_t>(dev);
    if (cudaError_t e = cudaGetSymbolAddress(&dev, engine_symbol(EV_LBA_EVENT_QUEUE).symbol); e != cudaSuccess) {
        spdlog::error("Controller{}: Unable to get symbol address of lba_event_list, {}", ctlr_id,
                      cudaGetErrorString(e));
        return -1;
    }
    *event_queue = reinterpret_cast<uint64_t>(dev);

    // The buffer is indexed by controller, not by CUDA ordinal, and the destructor must end it
    // with the same index.
    if (cudaPrintfInit(ctlr_id, PRINTF_BUFFER_BYTES) != 0) {
        spdlog::error("Controller{}: Failed to init cuPrintf", ctlr_id);
        return -1;
    }
    // The last step to be registered, hence the first to run: the buffer goes before the streams
    // and the context.
    undo.add([ctlr_id] { cudaPrintfEnd(ctlr_id); });

    bar1_supported = check_bar1_support();
    spdlog::info("Controller{}: GPU BAR1 support: {}", ctlr_id, bar1_supported);
    // Without support the address and size keep the values passed in, which create sets to 0.
    if (bar1_supported) {
        nvmlBAR1Memory_t bar1{};
        if (rc = nvmlDeviceGetBAR1MemoryInfo(nvml_device, &bar1); rc != NVML_SUCCESS) {
            spdlog::error("Failed to get bar1 memory info, {}", nvmlErrorString(rc));
            return -1;
        }
        // NVML reports the sizes of BAR1 but not its bus address, which is read from the PCI
        // device instead. An address of 0 counts as failure.
        bar1_paddr = qorin_os_pci_get_BAR1(pci_domain, pci_bus, pci_device);
        if (bar1_paddr == 0) {
            spdlog::error("Failed to get bar1 phy address");
            return -1;
        }
        // The total is kept, not the free amount, which is merely logged.
        bar1_size = bar1.bar1Total;
        spdlog::debug("BAR1 memory free = {}, total = {}, used = {}", bar1.bar1Free, bar1.bar1Total, bar1.bar1Used);
    }
    GPUSMCnt = prop.multiProcessorCount;
    GPUCCMajor = prop.major;
    // Compared by major number alone, so all minor versions of 7, 8, 9 and 12 pass.
    if (prop.major != 7 && prop.major != 8 && prop.major != 9 && prop.major != 12) {
        spdlog::error("Controller{}: Unsupported compute capability: {}.{}", ctlr_id, prop.major, prop.minor);
        return -1;
    }
    size_t stack = 0;
    if (cudaError_t e = cudaDeviceGetLimit(&stack, cudaLimitStackSize); e != cudaSuccess) {
        spdlog::error("Controller{}: Unable to get Stack Size, {}", ctlr_id, cudaGetErrorString(e));
        return -1;
    }
    // The limit is raised but never lowered: 1024 becomes 4096, while 8192 stays as it is.
    if (stack < MIN_STACK_BYTES) {
        if (cudaError_t e = cudaDeviceSetLimit(cudaLimitStackSize, MIN_STACK_BYTES); e != cudaSuccess) {
            spdlog::error("Controller{}: Unable to set Stack Size, {}", ctlr_id, cudaGetErrorString(e));
            return -1;
        }
    }
    // Asks for ECC on this generation. The new mode is pending until the GPU is reset, so it
    // doesn't change this run, and a refusal is just a warning.
    if (prop.major == 8) {
        if (rc = nvmlDeviceSetEccMode(nvml_device, NVML_FEATURE_ENABLED); rc != NVML_SUCCESS)
            spdlog::warn("Controller{}: Failed to enable ECC, {}", ctlr_id, nvmlErrorString(rc));
    }
    // Published after the last step that can fail, so the map never holds streams that the undo
    // steps have destroyed.
    gpu_streams[cuda_device] = std::make_tuple(streams[0], streams[1], streams[2]);
    spdlog::info("Controller{}: GPU PCI Device: {} socket_idx {}", ctlr_id, got_pci, socket_idx);
    // From here the streams, the context and the printf buffer belong to the GPUDevice that create
    // builds, and its destructor releases them.
    undo.dismiss();
    return 0;
}

namespace {

// Never destroyed: static destructors must not close them either.
std::vector<std::shared_ptr<QorinHandle>>& left_running_handles() {
    // Allocated and deliberately not deleted: a plain static vector would be destroyed at exit,
    // dropping the handles and possibly closing the control device.
    static auto* handles = new std::vector<std::shared_ptr<QorinHandle>>;
    return *handles;
}

}  // namespace

// Turns true once a destructor has found running grids, and stays so, as nothing removes entries
// from the list.
bool gpu_devices_left_running() { return !left_running_handles().empty(); }

// To be called after the devices are destroyed, since it is the destructor that records a device
// left running.
void gpu_device_end_process(int status) {
    if (!gpu_devices_left_running()) return;
    // _Exit doesn't flush stdio, so buffered output would be lost without this.
    std::fflush(nullptr);
    // Exit handlers and static destructors would tear down what the running grids still use.
    std::_Exit(status);
}

// Asks without waiting. Streams 1 and 2 carry the grids, so stream 3 with the host's copies is not
// looked at. A query that fails with another error counts as not running, and find is used so that
// no empty entry is added to the map.
bool GPUDevice::grids_running() const {
    auto found = gpu_streams.find(cuda_device);
    if (found == gpu_streams.end()) return false;
    for (CUstream_st* s : {std::get<0>(found->second), std::get<1>(found->second)})
        if (s != nullptr && cudaStreamQuery(s) == cudaErrorNotReady) return true;
    return false;
}

// The order is fixed: stop the checker, make sure the grids have ended, wait for the streams,
// destroy them, release the memory and last the context. The stream handles are copied out first
// because the map entry goes before the end.
GPUDevice::~GPUDevice() {
    auto found = gpu_streams.find(cuda_device);
    CUstream_st* streams[3] = {};
    if (found != gpu_streams.end())
        std::tie(streams[0], streams[1], streams[2]) = found->second;

    // Done before the last update_legacy_offset below, so that call already sees the lists
    // cleared.
    for (unsigned dg = 0; dg < QORIN_IPC_DGS; ++dg) clear_legacy_offset(dg);
    // The flag is cleared before the join as the checker's signal to stop. The join has to come
    // before teardown, and a std::thread still joinable at its destruction would end the process.
    assert_running = false;
    if (assert_thread.joinable()) assert_thread.join();
    // After a freeze the launcher ends with the grids perhaps still running. Every call below waits
    // for them (synchronisations, frees, unregistering, the context's release) and would never
    // return: the process, which ends after this, gives it all back instead.
    if (grids_running()) {
        spdlog::error("Controller{}: GPU kernels still running, device resources are left to the process exit",
                      ctlr_id);
        // Forgets the streams without destroying them, since destroying could disturb work in
        // flight.
        gpu_streams.erase(cuda_device);
        // The control device stays open with them: closed, it would tell the SPDK module that
        // nothing of this core writes memory any more.
        left_running_handles().push_back(handle);
        return;
    }
    // Skipped once a GPU error is recorded. It stands before the streams are destroyed, while the
    // device can still take work.
    if (gpu_error_level == 0) update_legacy_offset();

    // All three streams are drained before the event and the first stream are destroyed, so
    // nothing queued still refers to either.
    for (CUstream_st* s : streams)
        if (s != nullptr) cudaStreamSynchronize(s);
    if (grids_event != nullptr) cudaEventDestroy(grids_event);
    for (CUstream_st* s : streams)
        if (s != nullptr) cudaStreamDestroy(s);
    // Also covers work outside the three streams, such as launches on the default stream, before
    // the printf buffer and the mappings go.
    cudaDeviceSynchronize();
    cudaPrintfEnd(ctlr_id);
    gpu_streams.erase(cuda_device);

    // Memory goes only now that the device is idle: the BAR1 window, then the kernel resources,
    // and the pending unmappings last. All three need the context, which is released below.
    clear_bar1_dma();
    clear_kern_res();
    do_unmap_addrs();

    CUdevice cu_device = 0;
    if (cuDeviceGet(&cu_device, cuda_device) != CUDA_SUCCESS) {
        spdlog::error("Controller{}: Failed to get gdev{} CUdevice", ctlr_id, cuda_device);
    } else {
        spdlog::debug("Controller{}: gdev{} is releasing primary ctx", ctlr_id, cuda_device);
        // Balances the retain in _create. If the lookup above fails, the reference is left to the
        // end of the process.
        cuDevicePrimaryCtxRelease(cu_device);
    }
}

// Returns a reference into gpu_streams, so an assignment through it changes the shared entry.
// Indexing creates an entry of null streams if the device has none, unlike the find in
// grids_running.
CUstream_st*& GPUDevice::get_stream_1() const { return std::get<0>(gpu_streams[cuda_device]); }
CUstream_st*& GPUDevice::get_stream_2() const { return std::get<1>(gpu_streams[cuda_device]); }
CUstream_st*& GPUDevice::get_stream_3() const { return std::get<2>(gpu_streams[cuda_device]); }

// CUDA keeps the current device per host thread, so a thread that didn't run the set-up calls this
// before its own CUDA calls.
int GPUDevice::select_device() const {
    if (cudaError_t e = cudaSetDevice(cuda_device); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to set current CUDA device: {}", ctlr_id, cudaGetErrorString(e));
        return -1;
    }
    return 0;
}

// True if the free memory covers the size plus a fifth: 10 GiB needs about 12 GiB free. A failed
// query counts as not enough. Nothing is reserved, so the later allocation can still fail.
bool GPUDevice::check_avalmem(uint64_t size) {
    nvmlMemory_t memory{};
    if (nvmlReturn_t rc = nvmlDeviceGetMemoryInfo(nvml_device, &memory); rc != NVML_SUCCESS) {
        spdlog::error("Controller{}: Failed to get GPU memory information, {}", ctlr_id, nvmlErrorString(rc));
        return false;
    }
    // On platforms where long double has a 64-bit mantissa, as on x86 Linux, a size of any
    // magnitude converts exactly before the multiplication.
    const auto needed = static_cast<unsigned long long>(static_cast<long double>(size) * 1.2L);
    return memory.free >= needed;
}
