// Mappings of kernel-module memory for the GPU (map, register as mapped host memory, translate),
// the cache of mappings by physical address with deferred unmapping, the kernel resource table
// with its accessors, and the synchronous host/device copies.
#include "common/base/bugcheck.h"
#include "core/gpu_device.h"
#include "gpu/gpu_runtime.h"

#include <spdlog/spdlog.h>

#include <vector>

namespace {

// Makes host-side memory reachable from the GPU in three steps: map a physical range, register it
// with CUDA, translate it to a device pointer. map_address does this for single ranges and caches
// them by physical address under map_mutex; unmap_address only queues a range, and do_unmap_addrs
// releases the queue. The kern_prealloc methods take the same steps for the whole resource table,
// one step per pass, and the queue getters then read from it or from BAR1. The copy and allocation
// methods share stream 3 and wait for it before they return.
constexpr unsigned REGISTER_HOST_MEMORY = cudaHostRegisterPortable | cudaHostRegisterMapped;
constexpr unsigned REGISTER_IO_MEMORY = REGISTER_HOST_MEMORY | cudaHostRegisterIoMemory;

// Entry ranges of the kernel resource table.
constexpr int KR_SHARED_IPC = 0;
// Each range starts where the one before ends: 1,024 drive-group submission entries from 1, as
// many completion entries from 1025, 8 doorbells from 2049, then 2,048 entries each from 2057 and
// 4105.
constexpr int KR_DG_SQ = 1;
constexpr int KR_DG_CQ = 1025;
constexpr int KR_DG_DB = 2049;
constexpr int KR_PD_SQ = 2057;
constexpr int KR_PD_CQ = 4105;
constexpr int KR_FAKE_DB = 6153;
constexpr int DG_QUEUES = QORIN_MAX_DG * QORIN_MAX_DG_QUEUES;  // 1,024
constexpr int PD_QUEUES = QORIN_MAX_PD * QORIN_MAX_PD_QUEUES;  // 2,048

// BAR1 entry ranges of the same areas.
constexpr int B1_DG_SQ = 0;
// The BAR1 table has no shared page, so its queues start at 0, and its doorbells come last. An
// index is therefore not interchangeable with one of the kernel table.
constexpr int B1_DG_CQ = 1024;
constexpr int B1_PD_SQ = 2048;
constexpr int B1_PD_CQ = 4096;
constexpr int B1_DG_DB = 6144;

// Ties the last range to the table size, so a changed range that no longer fills the table fails
// to compile.
static_assert(KR_FAKE_DB + QORIN_FAKE_DBS_PER_NODE == QORIN_KERN_RES_NR);

// The length must be the same for mapping, registering and unmapping an entry, so all three ask
// here.
uint64_t kern_res_len(int i) {
    if (i >= KR_DG_SQ && i < KR_DG_CQ) return QORIN_SQ_LEN;
    if (i >= KR_DG_CQ && i < KR_DG_DB) return QORIN_CQ_LEN;
    if (i >= KR_PD_SQ && i < KR_PD_CQ) return QORIN_SQ_LEN;
    if (i >= KR_PD_CQ && i < KR_FAKE_DB) return QORIN_CQ_LEN;
    return QORIN_DOORBELL_PAGE_LEN;  // shared IPC page, doorbell pages and fake doorbells
}

// The order in which the table is mapped, registered and translated: the shared page, the
// drive-group queue pairs, the physical-drive queue pairs, the doorbells, the fake doorbells.
const std::vector<int>& kern_res_order() {
    // Built once, at the first call; the initialisation of a function-local static is thread-safe.
    static const std::vector<int> order = [] {
        std::vector<int> o;
        o.reserve(QORIN_KERN_RES_NR);
        o.push_back(KR_SHARED_IPC);
        for (int j = 0; j < DG_QUEUES; ++j) {
            o.push_back(KR_DG_SQ + j);
            o.push_back(KR_DG_CQ + j);
        }
        for (int j = 0; j < PD_QUEUES; ++j) {
            o.push_back(KR_PD_SQ + j);
            o.push_back(KR_PD_CQ + j);
        }
        for (int k = 0; k < QORIN_MAX_DG; ++k) o.push_back(KR_DG_DB + k);
        for (int k = 0; k < QORIN_FAKE_DBS_PER_NODE; ++k) o.push_back(KR_FAKE_DB + k);
        return o;
    }();
    return order;
}

}  // namespace

// Returns the cached mapping if the range is known, else builds one. An empty Ptr means failure,
// which includes a known address asked for with another length.
Ptr GPUDevice::map_address(uintptr_t phys, uint64_t len, bool is_host_memory) {
    std::lock_guard<std::mutex> g(map_mutex);
    void* key = reinterpret_cast<void*>(phys);
    auto found = mapped_addrs.find(key);
    if (found != mapped_addrs.end()) {
        const addr_mapping_t& m = found->second;
        if (m.len != len) {
            spdlog::error("Controller{}: {}~{} already mapped with different len {}", ctlr_id, key, len, m.len);
            return {};
        }
        spdlog::debug("Controller{}: {}~{} already mapped", ctlr_id, key, len);
        pending_unmaps.erase(key);  // a released range is taken back into use
        return {m.host, m.dev, phys};
    }
    // From here each failure undoes the steps before it, in reverse order, and nothing enters the
    // cache until all have succeeded.
    void* host = qorin_os_map_address(handle, phys, len);
    if (host == nullptr) {
        spdlog::error("Controller{}: failed to mmap {}", ctlr_id, key);
        return {};
    }
    if (cudaError_t e = cudaHostRegister(host, len, is_host_memory ? REGISTER_HOST_MEMORY : REGISTER_IO_MEMORY);
        e != cudaSuccess) {
        spdlog::error("GPUDevice: Failed to register host memory {}, {}", host, cudaGetErrorString(e));
        qorin_os_unmap_address(handle, host, len);
        return {};
    }
    void* dev = nullptr;
    if (cudaError_t e = cudaHostGetDevicePointer(&dev, host, 0); e != cudaSuccess) {
        spdlog::error("GPUDevice: Failed to get device pointer of {}, {}", host, cudaGetErrorString(e));
        // The registration goes with the mapping, or the runtime would keep a range nobody maps.
        cudaHostUnregister(host);
        qorin_os_unmap_address(handle, host, len);
        return {};
    }
    mapped_addrs[key] = {host, reinterpret_cast<uint64_t>(dev), len};
    return {host, reinterpret_cast<uint64_t>(dev), phys};
}

// Puts off the release: the range stays in mapped_addrs, so a map_address call before
// do_unmap_addrs gets the same pointers back. A length that differs from the mapped one is a
// bugcheck.
void GPUDevice::unmap_address(uintptr_t phys, uint64_t len) {
    std::lock_guard<std::mutex> g(map_mutex);
    auto found = mapped_addrs.find(reinterpret_cast<void*>(phys));
    if (found == mapped_addrs.end()) {
        spdlog::error("Controller{}: Physical address not mapped", ctlr_id);
        return;
    }
    if (found->second.len != len) BUGCHECK();
    pending_unmaps[found->first] = found->second;
}

void GPUDevice::do_unmap_addrs() {
    std::lock_guard<std::mutex> g(map_mutex);
    // The current device is a per-thread setting in CUDA, so it is set for whichever thread runs
    // this. A failure is logged and the unmapping goes on.
    if (cudaError_t e = cudaSetDevice(cuda_device); e != cudaSuccess)
        spdlog::error("Controller{}: Failed to set current CUDA device: {}", ctlr_id, cudaGetErrorString(e));
    for (const auto& [key, m] : pending_unmaps) {
        // The registration has to go before the mapping under it does.
        if (m.host != nullptr) cudaHostUnregister(m.host);
        qorin_os_unmap_address(handle, m.host, m.len);
        mapped_addrs.erase(key);
    }
    pending_unmaps.clear();
}

// Releases at once instead of queueing, so the caller must be done with both the host and the
// device pointer.
void GPUDevice::unmap_address_sync(uintptr_t phys, uint64_t len) {
    std::lock_guard<std::mutex> g(map_mutex);
    auto found = mapped_addrs.find(reinterpret_cast<void*>(phys));
    if (found == mapped_addrs.end()) {
        spdlog::error("Controller{}: Physical address not mapped", ctlr_id);
        return;
    }
    const addr_mapping_t m = found->second;
    if (m.len != len) BUGCHECK();
    if (m.host != nullptr) cudaHostUnregister(m.host);
    qorin_os_unmap_address(handle, m.host, m.len);
    mapped_addrs.erase(found);
}

// Takes ownership of the table and frees it on return; only the physical addresses are kept.
// Completion queues of drive groups and fake doorbells come in one set per socket, of which this
// GPU takes its own.
void GPUDevice::kern_prealloc_set_phy(std::unique_ptr<qorin_mem_addrs> table) {
    const qorin_mem_addrs& t = *table;
    kern_res[KR_SHARED_IPC].phys = t.shared_ipc;
    for (int i = 0; i < DG_QUEUES; ++i) kern_res[KR_DG_SQ + i].phys = t.dg_sqs[i];
    for (int d = 0; d < QORIN_MAX_DG; ++d) kern_res[KR_DG_DB + d].phys = t.dg_dbs[d];
    for (int i = 0; i < PD_QUEUES; ++i) {
        kern_res[KR_PD_SQ + i].phys = t.pd_sqs[i];
        kern_res[KR_PD_CQ + i].phys = t.pd_cqs[i];
    }
    // The socket index comes from the module; one outside the table leaves the node's entries 0,
    // which the mapping then refuses.
    if (socket_idx >= QORIN_MAX_NUMA_SLOTS) {
        spdlog::error("Controller{}: socket index {} outside the kernel memory table", ctlr_id, socket_idx);
        return;
    }
    for (int i = 0; i < DG_QUEUES; ++i) kern_res[KR_DG_CQ + i].phys = t.dg_cqs[socket_idx][i];
    for (int k = 0; k < QORIN_FAKE_DBS_PER_NODE; ++k) kern_res[KR_FAKE_DB + k].phys = t.fake_dbs[socket_idx][k];
}

// First of three passes, followed by kern_prealloc_reg, which needs the host pointers, and
// kern_prealloc_get_dev_addrs, which needs the registration. It stops at the first failure and
// leaves the entries mapped so far for kern_prealloc_unmap.
int GPUDevice::kern_prealloc_map() {
    for (int i : kern_res_order()) {
        kern_res[i].host = qorin_os_map_address(handle, kern_res[i].phys, kern_res_len(i));
        if (kern_res[i].host == nullptr) return -1;
    }
    return 0;
}

// A failure leaves the earlier entries registered; kern_prealloc_unreg goes through the whole
// table and so covers a partial pass.
int GPUDevice::kern_prealloc_reg() {
    for (int i : kern_res_order()) {
        if (cudaError_t e = cudaHostRegister(kern_res[i].host, kern_res_len(i), REGISTER_HOST_MEMORY);
            e != cudaSuccess) {
            spdlog::error("GPUDevice: Failed to register host memory {}, {}", kern_res[i].host, cudaGetErrorString(e));
            return -1;
        }
    }
    return 0;
}

int GPUDevice::kern_prealloc_get_dev_addrs() {
    for (int i : kern_res_order()) {
        void* dev = nullptr;
        if (cudaError_t e = cudaHostGetDevicePointer(&dev, kern_res[i].host, 0); e != cudaSuccess) {
            spdlog::error("GPUDevice: Failed to get device pointer of {}, {}", kern_res[i].host, cudaGetErrorString(e));
            return -1;
        }
        kern_res[i].dev = reinterpret_cast<uint64_t>(dev);
    }
    return 0;
}

// Must run before kern_prealloc_unmap, which clears the host pointers this pass goes by.
void GPUDevice::kern_prealloc_unreg() {
    for (int i = 0; i < QORIN_KERN_RES_NR; ++i)
        if (kern_res[i].host != nullptr) cudaHostUnregister(kern_res[i].host);
    cudaGetLastError();  // entries that never got registered leave their refusal behind
}

void GPUDevice::kern_prealloc_unmap() {
    for (int i = 0; i < QORIN_KERN_RES_NR; ++i) {
        qorin_os_unmap_address(handle, kern_res[i].host, kern_res_len(i));
        kern_res[i].host = nullptr;
        kern_res[i].dev = 0;
    }
}

namespace {

// Prefers the BAR1 entry when there is one with a physical address, and falls back to kernel
// memory. A negative bar1_index rules BAR1 out. Queue index 5 of the drive-group submission queues
// is entry 5 in BAR1 but entry 6 in the kernel table.
Ptr pick(const Ptr* kern_res, const std::shared_ptr<GPUBAR1Res>& bar1, int kern_index, int bar1_index) {
    if (bar1 && bar1_index >= 0 && bar1->bar1_ptrs[bar1_index].phys != 0) return bar1->bar1_ptrs[bar1_index];
    return kern_res[kern_index];
}

}  // namespace

Ptr GPUDevice::get_dg_sq(int dg, int qid) const {
    // Queue ids start at 1 here; 0 or less is a bugcheck before an index is formed from it.
    if (qid <= 0) BUGCHECK();
    const int index = qorin_dg_queue_index(dg, qid);
    return pick(kern_res, bar1_res, KR_DG_SQ + index, B1_DG_SQ + index);
}

Ptr GPUDevice::get_dg_cq(int dg, int qid) const {
    if (qid <= 0) BUGCHECK();
    const int index = qorin_dg_queue_index(dg, qid);
    return pick(kern_res, bar1_res, KR_DG_CQ + index, B1_DG_CQ + index);
}

Ptr GPUDevice::get_dg_dbls(int dg) const { return pick(kern_res, bar1_res, KR_DG_DB + dg, B1_DG_DB + dg); }

Ptr GPUDevice::get_pd_sq(int pd, int qid, bool use_kmem) const {
    if (qid <= 0) BUGCHECK();
    const int index = qorin_pd_queue_index(pd, qid);
    // use_kmem passes -1, which makes pick() take kernel memory even if BAR1 has this queue.
    return pick(kern_res, bar1_res, KR_PD_SQ + index, use_kmem ? -1 : B1_PD_SQ + index);
}

Ptr GPUDevice::get_pd_cq(int pd, int qid, bool use_kmem) const {
    if (qid <= 0) BUGCHECK();
    const int index = qorin_pd_queue_index(pd, qid);
    return pick(kern_res, bar1_res, KR_PD_CQ + index, use_kmem ? -1 : B1_PD_CQ + index);
}

// Read straight from the kernel table, as the BAR1 layout has no range for fake doorbells.
Ptr GPUDevice::get_fake_dbls(int k) const { return kern_res[KR_FAKE_DB + k]; }

// Uses stream 3 and not the streams of the main grids, so a copy does not queue behind a running
// grid. Returns 0 or -5; `cuda_error`, if given, receives the CUDA code in both cases.
int GPUDevice::load_dev(void* dst, uint64_t src, uint32_t size, int* cuda_error) {
    cudaStream_t s = get_stream_3();
    cudaError_t e = cudaMemcpyAsync(dst, reinterpret_cast<const void*>(src), size, cudaMemcpyDeviceToHost, s);
    if (e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to load device memory, {}", ctlr_id, cudaGetErrorString(e));
    } else if (e = cudaStreamSynchronize(s); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to synchronize stream after load device memory, {}", ctlr_id,
                      cudaGetErrorString(e));
    }
    if (cuda_error != nullptr) *cuda_error = e;
    return e == cudaSuccess ? 0 : -5;
}

// Waits for the stream before returning, so `src` may be changed or freed right after the call.
int GPUDevice::store_dev(uint64_t dst, const void* src, uint32_t size) {
    cudaStream_t s = get_stream_3();
    if (cudaError_t e = cudaMemcpyAsync(reinterpret_cast<void*>(dst), src, size, cudaMemcpyHostToDevice, s);
        e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to store device memory, {}", ctlr_id, cudaGetErrorString(e));
        return -5;
    }
    if (cudaError_t e = cudaStreamSynchronize(s); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to synchronize stream after store device memory, {}", ctlr_id,
                      cudaGetErrorString(e));
        return -5;
    }
    return 0;
}

// Stream-ordered on the copy stream: unlike cudaMalloc it never waits for the running grids.
int GPUDevice::alloc_dev(uint64_t* ptr, size_t size) {
    cudaStream_t s = get_stream_3();
    void* p = nullptr;
    if (cudaError_t e = cudaMallocAsync(&p, size, s); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to allocate device memory, {}", ctlr_id, cudaGetErrorString(e));
        return -12;
    }
    if (cudaError_t e = cudaStreamSynchronize(s); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to synchronize stream after allocate device memory, {}", ctlr_id,
                      cudaGetErrorString(e));
        // The caller never learns this address, so it is given back here; *ptr is written only on
        // success.
        cudaFreeAsync(p, s);
        cudaStreamSynchronize(s);
        return -12;
    }
    *ptr = reinterpret_cast<uint64_t>(p);
    return 0;
}

int GPUDevice::free_dev(uint64_t ptr) {
    cudaStream_t s = get_stream_3();
    if (cudaError_t e = cudaFreeAsync(reinterpret_cast<void*>(ptr), s); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to free memory, {}", ctlr_id, cudaGetErrorString(e));
        return -5;
    }
    if (cudaError_t e = cudaStreamSynchronize(s); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to synchronize stream after free memory, {}", ctlr_id,
                      cudaGetErrorString(e));
        return -5;
    }
    return 0;
}

// Copies as many bytes as the symbol has on the device, so `src` must be at least that large.
// Nonzero means failure.
int GPUDevice::store_dev_symbol(const void* symbol, const void* src) {
    void* dev = nullptr;
    if (cudaError_t e = cudaGetSymbolAddress(&dev, symbol); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to get symbol device address, {}", ctlr_id, cudaGetErrorString(e));
        return e;
    }
    size_t size = 0;
    if (cudaError_t e = cudaGetSymbolSize(&size, symbol); e != cudaSuccess) {
        spdlog::error("Controller{}: Failed to get symbol size, {}", ctlr_id, cudaGetErrorString(e));
        return -5;
    }
    return store_dev(reinterpret_cast<uint64_t>(dev), src, static_cast<uint32_t>(size));
}

// The length is narrowed to 32 bits, so one call must stay below 4 GiB; the same holds for
// memcpy_host2dev.
int GPUDevice::memcpy_dev2host(void* dst, const void* src, size_t len) {
    return load_dev(dst, reinterpret_cast<uint64_t>(src), static_cast<uint32_t>(len));
}

int GPUDevice::memcpy_host2dev(void* dst, const void* src, size_t len) {
    return store_dev(reinterpret_cast<uint64_t>(dst), src, static_cast<uint32_t>(len));
}

int GPUDevice::HostRegister(qorin_addr_t host, uint64_t len, bool is_host_memory) {
    void* p = reinterpret_cast<void*>(host);
    if (cudaError_t e = cudaHostRegister(p, len, is_host_memory ? REGISTER_HOST_MEMORY : REGISTER_IO_MEMORY);
        e != cudaSuccess) {
        spdlog::error("GPUDevice: Failed to register host memory {}, {}", p, cudaGetErrorString(e));
        return -1;
    }
    return 0;
}

// An address of 0 is skipped, so a range that was never set up can be passed.
void GPUDevice::HostUnRegister(qorin_addr_t host) {
    if (host != 0) cudaHostUnregister(reinterpret_cast<void*>(host));
}

// Reads area->phys and writes area->host, which is null after a failure. The range is neither
// registered nor translated yet: HostRegister and HostGetDevicePointer follow.
int GPUDevice::HostMap(Ptr* area, uint64_t len) {
    area->host = qorin_os_map_address(handle, area->phys, len);
    return area->host == nullptr ? -14 : 0;
}

int GPUDevice::HostAlloc(qorin_addr_addr_t host, uint64_t size) {
    // The mapped flag gives the memory a device address, so HostGetDevicePointer works on it
    // without HostRegister.
    if (cudaError_t e = cudaHostAlloc(host, size, cudaHostAllocMapped); e != cudaSuccess) {
        spdlog::error("GPUDevice: Failled to allocate host memory, {}", cudaGetErrorString(e));
        return -1;
    }
    return 0;
}

// The memory must be registered as mapped or come from HostAlloc. On failure *dev keeps its old
// value.
int GPUDevice::HostGetDevicePointer(uint64_t* dev, qorin_addr_t host) {
    void* p = reinterpret_cast<void*>(host);
    void* d = nullptr;
    if (cudaError_t e = cudaHostGetDevicePointer(&d, p, 0); e != cudaSuccess) {
        spdlog::error("GPUDevice: Failed to get device pointer of {}, {}", p, cudaGetErrorString(e));
        return -1;
    }
    *dev = reinterpret_cast<uint64_t>(d);
    return 0;
}

int GPUDevice::HostGetDevicePointer(Ptr* area) {
    return HostGetDevicePointer(&area->dev, reinterpret_cast<qorin_addr_t>(area->host));
}
