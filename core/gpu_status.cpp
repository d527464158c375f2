// GPU status, clocks and events: the LBA alert, the locked clock and its next lower step, NVML
// temperatures, fan and throttle reasons, the drive time-out, and the event channel from the GPU
// (descriptor, event ring, rebuild position) buffered for the status fetch.
#include "core/engine/engine_api.h"
#include "core/gpu_device.h"
#include "core/ipc_access.h"
#include "gpu/gpu_runtime.h"
#include "gpu/nvml_api.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <cstring>
#include <map>

namespace {

// NVML clocks-throttle-reason bits as the API reports them; the GPU-idle bit is deliberately absent.
const std::map<unsigned long long, qrapi::ThrottleReason> NvmlThrottleReasonMap = {
    {nvmlClocksThrottleReasonApplicationsClocksSetting, qrapi::GDEV_THROTTLE_APPLICATION_CLOCK_SETTING},
    {nvmlClocksThrottleReasonSwPowerCap, qrapi::GDEV_THROTTLE_SW_POWER_CAP},
    {nvmlClocksThrottleReasonHwSlowdown, qrapi::GDEV_THROTTLE_HW_SLOWDOWN},
    {nvmlClocksThrottleReasonSyncBoost, qrapi::GDEV_THROTTLE_SYNC_BOOST},
    {nvmlClocksThrottleReasonSwThermalSlowdown, qrapi::GDEV_THROTTLE_SW_THERMAL_SLOWDOWN},
    {nvmlClocksThrottleReasonHwThermalSlowdown, qrapi::GDEV_THROTTLE_HW_THERMAL_SLOWDOWN},
    {nvmlClocksThrottleReasonHwPowerBrakeSlowdown, qrapi::GDEV_THROTTLE_HW_POWER_BRAKE_SLOWDOWN},
    {nvmlClocksThrottleReasonDisplayClockSetting, qrapi::GDEV_THROTTLE_DISPLAY_CLOCK_SETTING},
};

}  // namespace

// Stores the three values one by one and raises the stage last. Returns 0, -1 if the device can't
// be selected, or the code of the first store that failed.
int GPUDevice::set_lba_alert(uint32_t pd_qp_id, uint64_t slba, uint32_t nlb) {
    if (select_device() != 0) {
        spdlog::error("Controller{}: {} Failed to select device", ctlr_id, "set_lba_alert");
        return -1;
    }
    // The engine runs: the values go on the copy stream, never on the default stream, which waits
    // for the grids. They are in device memory before the stage tells the engine to read them.
    auto store = [&](EngineVar var, const auto& value) {
        // The size comparison stops a copy that would fill the engine's variable partly or run
        // past it; a mismatch gives -5.
        const EngineSymbol sym = engine_symbol(var);
        return sym.size == sizeof(value) ? store_dev_symbol(sym.symbol, &value) : -5;
    };
    // The chain stops at the first failure, and the stage below is then left alone, so the engine
    // isn't told to read a half-written set.
    int rc = store(EV_LBA_ALERT_PD_QP_ID, pd_qp_id);
    if (rc == 0) rc = store(EV_LBA_ALERT_SLBA, slba);
    if (rc == 0) rc = store(EV_LBA_ALERT_NLB, nlb);
    if (rc != 0) {
        spdlog::error("Controller{}: Failed to set doing_lba_alert", ctlr_id);
        return rc;
    }
    if (priv_ipc != nullptr) ipc_store(priv_ipc->lba_alert_stage, static_cast<uint32_t>(qrapi::LBA_ALERT_START));
    return 0;
}

// A result of 0 means the clock could not be read. A lost GPU also raises gpu_error_level.
uint32_t GPUDevice::get_clock_mhz() {
    unsigned int mhz = 0;
    nvmlReturn_t rc = nvmlDeviceGetClockInfo(nvml_device, NVML_CLOCK_SM, &mhz);
    if (rc == NVML_SUCCESS) return mhz;
    spdlog::error("Controller{}: Failed to get GPU clock, {}", ctlr_id, nvmlErrorString(rc));
    if (rc == NVML_ERROR_GPU_IS_LOST) gpu_error_level = 1;
    return 0;
}

// Passing the same minimum and maximum pins the clock to one value. Callers get no result: a
// failure is logged, and a lost GPU shows in gpu_error_level.
void GPUDevice::set_clock_mhz(uint32_t mhz) {
    nvmlReturn_t rc = nvmlDeviceSetGpuLockedClocks(nvml_device, mhz, mhz);
    if (rc == NVML_SUCCESS) return;
    spdlog::error("Controller{}: Failed to set GPU clock, {}", ctlr_id, nvmlErrorString(rc));
    if (rc == NVML_ERROR_GPU_IS_LOST) gpu_error_level = 1;
}

uint32_t GPUDevice::get_lower_clock_mhz(uint32_t mhz, bool strictly_lower) const {
    return get_lower_clock_mhz(mhz, strictly_lower, supported_clocks);
}

// With clocks 600, 900 and 1200, a request for 1000 gives 900. For 900 the result is 900, or 600
// if strictly_lower is set.
uint32_t GPUDevice::get_lower_clock_mhz(uint32_t mhz, bool strictly_lower, const std::set<unsigned>& clocks) {
    if (!strictly_lower && clocks.count(mhz) != 0) return mhz;
    // lower_bound finds the first clock not below mhz, so its predecessor is the highest one
    // strictly below. For 1500 it is the end, and the predecessor is 1200.
    auto it = clocks.lower_bound(mhz);
    // Covers an empty set and a request at or below the lowest clock, where there is no
    // predecessor. Getting mhz back unchanged tells a strict caller that no lower step exists.
    if (it == clocks.begin()) return mhz;
    return *std::prev(it);
}

// Runs one query per table row and passes the value to that row's setter. Returns -1 for a lost
// GPU, in which case the threshold may be partly filled and should be dropped.
int GPUDevice::update_temperature_threshold(qrapi::TemperatureThreshold& threshold) {
    struct Item {
        nvmlTemperatureThresholds_t type;
        const char* name;
        void (qrapi::TemperatureThreshold::*set)(uint32_t);
    };
    static const Item items[] = {
        {NVML_TEMPERATURE_THRESHOLD_SHUTDOWN, "shutdown", &qrapi::TemperatureThreshold::set_temp_threshold_shutdown},
        {NVML_TEMPERATURE_THRESHOLD_SLOWDOWN, "slowdown", &qrapi::TemperatureThreshold::set_temp_threshold_slowdown},
        {NVML_TEMPERATURE_THRESHOLD_MEM_MAX, "mem max", &qrapi::TemperatureThreshold::set_temp_threshold_mem_max},
        {NVML_TEMPERATURE_THRESHOLD_GPU_MAX, "gpu max", &qrapi::TemperatureThreshold::set_temp_threshold_gpu_max},
        {NVML_TEMPERATURE_THRESHOLD_ACOUSTIC_MAX, "acoustic max",
         &qrapi::TemperatureThreshold::set_temp_threshold_acoustic_max},
    };
    for (const Item& item : items) {
        unsigned int temp = 0;
        nvmlReturn_t rc = nvmlDeviceGetTemperatureThreshold(nvml_device, item.type, &temp);
        if (rc == NVML_ERROR_NOT_SUPPORTED) {
            // An unsupported threshold is reported as 4294967295, which can't be mistaken for a
            // real temperature.
            temp = ~0u;
        } else if (rc != NVML_SUCCESS) {
            spdlog::error("Controller{}: Failed to get GPU temperature {} threshlod, {}", ctlr_id, item.name,
                          nvmlErrorString(rc));
            if (rc == NVML_ERROR_GPU_IS_LOST) return -1;
        }
        (threshold.*item.set)(temp);
    }
    return 0;
}

// Collects the readings in locals and writes to status after the last check for a lost GPU, so a
// return of -1 leaves status untouched. Other NVML failures are logged and don't fail the call.
int GPUDevice::get_controller_status(qrapi::GdevStatus* status) {
    unsigned int temperature = 0;
    nvmlReturn_t rc = nvmlDeviceGetTemperature(nvml_device, NVML_TEMPERATURE_GPU, &temperature);
    if (rc != NVML_SUCCESS) {
        spdlog::error("Controller{}: Failed to get GPU temperature, {}", ctlr_id, nvmlErrorString(rc));
        if (rc == NVML_ERROR_GPU_IS_LOST) {
            gpu_error_level = 1;
            return -1;
        }
    }
    // Worked out here because rc is reused by the queries below.
    const bool temp_support = rc != NVML_ERROR_NOT_SUPPORTED;

    qrapi::TemperatureThreshold threshold;
    if (update_temperature_threshold(threshold) == -1) {
        gpu_error_level = 1;
        return -1;
    }

    unsigned int fan_speed = 0;
    bool fan_support = true;
    // A MIG device skips the fan query and keeps the initial values above.
    if (!is_mig) {
        rc = nvmlDeviceGetFanSpeed(nvml_device, &fan_speed);
        if (rc != NVML_SUCCESS) {
            spdlog::warn("Controller{}: Failed to get Fan Speed, {}", ctlr_id, nvmlErrorString(rc));
            if (rc == NVML_ERROR_GPU_IS_LOST) {
                gpu_error_level = 1;
                return -1;
            }
            // Failures other than "not supported" still count as having a fan, just without a
            // reading.
            fan_support = rc != NVML_ERROR_NOT_SUPPORTED;
        }
    }

    unsigned long long reasons = 0;
    rc = nvmlDeviceGetCurrentClocksThrottleReasons(nvml_device, &reasons);
    if (rc != NVML_SUCCESS) {
        spdlog::error("Controller{}: Failed to get Throttl Reasons, {}", ctlr_id, nvmlErrorString(rc));
        if (rc == NVML_ERROR_GPU_IS_LOST) {
            gpu_error_level = 1;
            return -1;
        }
        // Makes sure a failed query adds no reasons below.
        reasons = 0;
    }

    status->set_temperature(temperature);
    status->set_temp_support(temp_support);
    *status->mutable_temp_threshold() = threshold;
    status->set_fan_support(fan_support);
    status->set_fan_speed(fan_speed);
    // Several bits can be set at once, and each one found in the map appends a reason. Bits
    // without a map entry, such as GPU idle, are skipped.
    for (const auto& [bit, reason] : NvmlThrottleReasonMap)
        if ((reasons & bit) != 0) status->add_throttle_reasons(reason);
    // Has its own error handling: a failed read puts 0 here and the call still succeeds.
    status->set_gpu_clock_mhz(get_clock_mhz());
    spdlog::debug("gdev status temperature={}, fan_speed={}, fan_support={}, throttle_reasons size={}",
                  status->temperature(), status->fan_speed(), status->fan_support(), status->throttle_reasons_size());
    return 0;
}

// Looks up the engine's variable, confirms that it is as wide as seconds, then stores the value.
// The result is 0, a CUDA error code from the address lookup, -5 for a size problem, or what
// store_dev returned.
int GPUDevice::update_pd_timeout(uint64_t seconds) {
    const EngineSymbol timeout = engine_symbol(EV_PD_DIE_TIMEOUT_SEC);
    void* dev = nullptr;
    cudaError_t rc = cudaGetSymbolAddress(&dev, timeout.symbol);
    int result = 0;
    size_t size = 0;
    if (rc != cudaSuccess) {
        spdlog::error("Controller{}: Failed to get symbol device address, {}", ctlr_id, cudaGetErrorString(rc));
        result = rc;
    } else if ((rc = cudaGetSymbolSize(&size, timeout.symbol)) != cudaSuccess || size != sizeof(seconds)) {
        spdlog::error("Controller{}: Failed to get symbol size, {}", ctlr_id, cudaGetErrorString(rc));
        result = -5;
    } else {
        result = store_dev(reinterpret_cast<uint64_t>(dev), &seconds, sizeof(seconds));
    }
    if (result != 0) spdlog::error("Controller{}: Failed to update PD_Die_Timeout", ctlr_id);
    return result;
}

// A nonzero gpu_update announces a batch. The descriptor and its events are copied to the host,
// merged into the buffers under the lock, and the flag is cleared at the end. A failed read
// returns before that, so the next poll tries the same batch again.
int GPUDevice::poll_gpu_update() {
    if (priv_ipc == nullptr || ipc_load(priv_ipc->gpu_update) == 0) return 0;
    LBAEventDesc desc;
    int cuda_error = 0;
    if (load_dev(&desc, lba_event_desc, sizeof(desc), &cuda_error) != 0) return cuda_error;

    // The indexes come from device memory: a descriptor outside the ring brings no events.
    uint32_t first = desc.first;
    uint32_t count = desc.count;
    if (first >= LBA_EVENT_RING || count > LBA_EVENT_RING) {
        spdlog::error("Controller{}: Invalid lba event descriptor (first {}, count {})", ctlr_id, first, count);
        // Going on with no events still takes over the rebuild position and drop counts and clears
        // the flag, so a bad descriptor isn't read again on each poll.
        count = 0;
    }
    std::vector<LBAEvent> events(count);
    if (count != 0) {
        // The batch may wrap around the ring's end. In a ring of 1024, first 1000 and count 50
        // would copy 24 events from the tail and then 26 from the start.
        const uint32_t head = std::min(count, LBA_EVENT_RING - first);
        int rc = load_dev(events.data(), lba_event_queue + uint64_t{first} * sizeof(LBAEvent),
                          head * sizeof(LBAEvent), &cuda_error);
        if (rc == 0 && head < count)
            rc = load_dev(events.data() + head, lba_event_queue, (count - head) * sizeof(LBAEvent), &cuda_error);
        if (rc != 0) {
            spdlog::error("Controller{}: Unable to get lba_event_list, {}", ctlr_id,
                          cudaGetErrorString(static_cast<cudaError_t>(cuda_error)));
            return cuda_error;
        }
    }

    // Guards the event list, the drop counters and the rebuild state against the two fetch
    // methods. It is taken after the device reads, so a slow copy doesn't hold them up.
    std::lock_guard<std::mutex> g(event_mutex);
    // All ones means that the batch carries no rebuild position.
    if (desc.rebuild_pos != ~0ull) _poll_rebuild_pos(desc.rebuild_pos);
    unsigned unknown = 0;
    for (const LBAEvent& ev : events) {
        // Has to come before the buffering, because the type indexes dropped_events there.
        if (ev.type < qrapi::GEVT_CC_FOUND_INCONSISTENT || ev.type > qrapi::GEVT_PD_CMD_UNEXPECTED) {
            ++unknown;
            continue;
        }
        // The buffer is bounded in case nobody fetches. Once full, it keeps the older events and
        // merely counts the new ones by type.
        if (event_list.size() < LBA_EVENT_RING) {
            event_list.push_back(ev);
        } else {
            ++dropped_events[ev.type];
            ++dropped_total;
        }
    }
    if (unknown != 0) spdlog::error("Controller{}: {} GPU events of unknown type skipped", ctlr_id, unknown);
    // Adds the drops reported by the descriptor to those counted here: 5 from the GPU and 3 from a
    // full buffer make 8.
    for (int type = 0; type < GEVT_TYPES; ++type) {
        dropped_events[type] += desc.dropped[type];
        dropped_total += desc.dropped[type];
    }
    // Keeps the reads and merges above from moving past the store that clears the flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ipc_store(priv_ipc->gpu_update, uint16_t{0});
    return 0;
}

// Called with event_mutex held and priv_ipc known to be set. Passes the position on to the shared
// memory and keeps it for fetch_rebuild_status.
void GPUDevice::_poll_rebuild_pos(uint64_t pos) {
    // The description is copied at the first position and reused while rebuild_info stays set, so
    // later calls just publish the new position.
    if (!rebuild_info) {
        auto info = std::make_shared<RebuildInfo>();
        std::memcpy(info.get(), &priv_ipc->rebuild_info, sizeof(RebuildInfo));
        rebuild_info = info;
        // Bit 0 selects positions per drive. The member indexes are resolved to instance ids once,
        // here.
        if ((info->rebuild_type & 1) != 0) {
            // Drive-group and member indexes come from device memory.
            if (info->dg_id < 0 || info->dg_id >= QORIN_IPC_DGS || info->pd_nr > sizeof(info->pd_idx)) {
                spdlog::error("Controller{}: Invalid rebuild info (DG{}, {} PDs)", ctlr_id, info->dg_id, info->pd_nr);
            } else {
                const DriveGroupMap& map = priv_ipc->dg_maps[info->dg_id];
                for (unsigned i = 0; i < info->pd_nr; ++i) {
                    const unsigned idx = info->pd_idx[i];
                    // A bad index loses just that member; the others are still followed.
                    if (idx >= sizeof(map.pds) / sizeof(map.pds[0])) {
                        spdlog::error("Controller{}: Invalid rebuild PD index {}", ctlr_id, idx);
                        continue;
                    }
                    rebuild_pd_insts.push_back(map.pds[idx].instance_id);
                }
            }
        }
    }
    rebuild_pos = pos;
    // The ids were copied from a shared map, so each is checked before it indexes the position
    // array.
    for (int inst : rebuild_pd_insts)
        if (inst >= 0 && inst < QORIN_IPC_PD_INSTANCES) ipc_store(priv_ipc->pd_rebuild_pos[inst], pos);
    // The mask covers bits 1 to 4, independent of bit 0: type 1 updates the drives, type 2 the
    // drive group, type 3 both.
    if ((rebuild_info->rebuild_type & 0x1E) != 0) {
        const int dg = rebuild_info->dg_id;
        if (dg >= 0 && dg < QORIN_IPC_DGS)
            ipc_store(priv_ipc->dg_maps[dg].sync_pos, pos);
        else
            spdlog::error("Controller{}: Invalid rebuild drive group DG{}", ctlr_id, dg);
    }
}

// Hands out a position once. With nothing new the result is empty and pos is left as it was; if
// several positions arrived since the last fetch, the latest one counts.
std::shared_ptr<RebuildInfo> GPUDevice::fetch_rebuild_status(uint64_t& pos) {
    std::lock_guard<std::mutex> g(event_mutex);
    if (!rebuild_info || rebuild_pos == ~0ull) return {};
    pos = rebuild_pos;
    // Marks the position as taken while rebuild_info stays for the next ones.
    rebuild_pos = ~0ull;
    return rebuild_info;
}

// Moves the buffered events and drop counts to the caller and starts again from zero, all under
// one lock, so an event merged meanwhile lands in the next list.
std::unique_ptr<GPUDevice::GPUEventList> GPUDevice::fetch_gpu_event_list() {
    std::lock_guard<std::mutex> g(event_mutex);
    // Drops alone are enough for a list, so the caller learns of lost events even when none are
    // buffered.
    if (event_list.empty() && dropped_total == 0) return nullptr;
    auto list = std::make_unique<GPUEventList>();
    list->events = std::move(event_list);
    // A moved-from container has unspecified contents; clearing it gives the next poll an empty
    // list.
    event_list.clear();
    std::copy(std::begin(dropped_events), std::end(dropped_events), std::begin(list->dropped));
    list->dropped_total = dropped_total;
    std::fill(std::begin(dropped_events), std::end(dropped_events), 0u);
    dropped_total = 0;
    return list;
}
