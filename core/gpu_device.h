// The core daemon's one object for the GPU of its controller: set-up and teardown, mappings of the
// kernel module's memory, DMA pools and the P2G table, the BAR1 window, namespace and legacy-offset
// tables, status, clocks and events, kernel errors and the assert checker.
//
// The GPU runtime is reached only through the CUDA runtime and NVML names; this header needs just
// their opaque handle types.
#pragma once

#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_kernel_records.h"
#include "core/gpu_bar1_res.h"
#include "core/wire/gpu_records.h"
#include "core/wire/nvme_qp.h"
#include "core/wire/qorin_ipc.h"
#include "qorincore.pb.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

struct CUstream_st;
struct CUevent_st;
struct nvmlDevice_st;
using nvmlDevice_t = nvmlDevice_st*;
using qorin_addr_addr_t = void**;

// The streams of each CUDA device ordinal: {stream 1, stream 2, stream 3}.
extern std::map<int, std::tuple<CUstream_st*, CUstream_st*, CUstream_st*>> gpu_streams;
extern int GPUSMCnt;
extern int GPUCCMajor;

// Reads an NVML device's UUID text; 0, or -1 after logging.
int _get_uuid(const nvmlDevice_t& device, std::string& uuid);

class GPUDevice final {
public:
    struct addr_mapping_t {
        void* host;
        uint64_t dev;
        uint64_t len;
    };
    // Events and drop counters handed to a status fetch.
    struct GPUEventList {
        std::list<LBAEvent> events;
        uint32_t dropped[12];
        uint32_t dropped_total;
    };

    // --- set-up and identity ---
    static int check_uuid(const std::string& gpu_uuid, int mig_profile, std::string& mig_uuid, bool& is_mig);
    static GPUDevice* create(std::shared_ptr<QorinHandle>& handle, const std::string& gpu_uuid,
                             const std::string& pci_addr, const std::string& mig_uuid, int ctlr_id, int socket_idx);
    static int _create(const std::string& gpu_uuid, const std::string& pci_addr, const std::string& mig_uuid,
                       int ctlr_id, int socket_idx, int& pci_domain, int& pci_bus, int& pci_device, int cuda_device,
                       nvmlDevice_t& nvml_device, uint64_t& bar1_paddr, uint64_t& bar1_size, bool& bar1_supported,
                       uint64_t* l2p_table, uint64_t* l2p_flat, uint64_t* lo_table, uint64_t* lba_event_desc,
                       uint64_t* lba_event_queue, std::unique_ptr<int[]>& copy_window,
                       std::unique_ptr<P2GStruct>& p2g_table, std::set<unsigned>& supported_clocks);

    // The object as `create` assembles it from `_create`'s outputs; the assert checker is started by
    // `create`, not here.
    GPUDevice(int pci_domain, int pci_bus, int pci_device, int cuda_device, int ctlr_id, nvmlDevice_t nvml_device,
              uint64_t bar1_paddr, uint64_t bar1_size, bool bar1_supported, int socket_idx,
              std::shared_ptr<QorinHandle> handle, uint64_t l2p_table, uint64_t l2p_flat, uint64_t lo_table,
              uint64_t lba_event_desc, uint64_t lba_event_queue, std::unique_ptr<int[]> copy_window,
              std::unique_ptr<P2GStruct> p2g_table, std::set<unsigned> supported_clocks, std::string gpu_uuid,
              bool is_mig);
    ~GPUDevice();
    GPUDevice(const GPUDevice&) = delete;
    GPUDevice& operator=(const GPUDevice&) = delete;

    CUstream_st*& get_stream_1() const;
    CUstream_st*& get_stream_2() const;
    CUstream_st*& get_stream_3() const;
    int select_device() const;
    bool check_avalmem(uint64_t size);

    // --- mappings and the kernel resource table ---
    Ptr map_address(uintptr_t phys, uint64_t len, bool is_host_memory);
    void unmap_address(uintptr_t phys, uint64_t len);
    void do_unmap_addrs();
    void unmap_address_sync(uintptr_t phys, uint64_t len);
    void kern_prealloc_set_phy(std::unique_ptr<qorin_mem_addrs> table);
    int kern_prealloc_map();
    int kern_prealloc_reg();
    int kern_prealloc_get_dev_addrs();
    void kern_prealloc_unreg();
    void kern_prealloc_unmap();
    Ptr get_dg_sq(int dg, int qid) const;
    Ptr get_dg_cq(int dg, int qid) const;
    Ptr get_dg_dbls(int dg) const;
    Ptr get_pd_sq(int pd, int qid, bool use_kmem) const;
    Ptr get_pd_cq(int pd, int qid, bool use_kmem) const;
    Ptr get_fake_dbls(int k) const;
    int load_dev(void* dst, uint64_t src, uint32_t size, int* cuda_error = nullptr);
    int store_dev(uint64_t dst, const void* src, uint32_t size);
    int alloc_dev(uint64_t* ptr, size_t size);
    int free_dev(uint64_t ptr);
    // Frees GPU memory the running grids may still read once both have ended (stream order): never
    // waits for them. The caller unpublished it first, so grids launched later never see it.
    int free_dev_after_grids(uint64_t ptr);
    int store_dev_symbol(const void* symbol, const void* src);
    int memcpy_dev2host(void* dst, const void* src, size_t len);
    int memcpy_host2dev(void* dst, const void* src, size_t len);
    static int HostRegister(qorin_addr_t host, uint64_t len, bool is_host_memory);
    static void HostUnRegister(qorin_addr_t host);
    int HostMap(Ptr* area, uint64_t len);
    static int HostAlloc(qorin_addr_addr_t host, uint64_t size);
    static int HostGetDevicePointer(uint64_t* dev, qorin_addr_t host);
    static int HostGetDevicePointer(Ptr* area);

    // --- DMA pools, P2G table, kernel resources ---
    virtual int setup_kern_res();
    virtual int init_dev_res();
    virtual int dma_pool_map();
    virtual void dma_pool_unmap();
    int fill_p2g_table(uint64_t gaddr, const uint64_t* pages, uint32_t count);
    int setup_p2g_table();
    void clear_p2g_table();
    void clear_kern_res();
    void cleanup_dev_res();

    // --- BAR1 window ---
    static bool check_bar1_support();
    void setup_bar1_dma(int nps);
    int bar1_dma_alloc(uint64_t& gpu_va, std::list<Ptr>& pages, uint64_t len);
    void bar1_dma_free(uint64_t gpu_va);
    void clear_bar1_dma();
    bool check_p2p_read(const Ptr& area) const;
    bool check_p2p_write(const Ptr& area) const;
    bool check_gpu_iommu(const Ptr& area) const;

    // --- namespace tables ---
    int setup_ns_table(uint32_t dg, uint32_t ns, uint32_t stripe_width, uint32_t flags, uint64_t block_num,
                       const qrapi::AllocRanges& ranges, uint64_t transformed_pos);
    int build_ns_range_list(NSRangeList* entry, uint32_t unused, uint32_t stripe_width, uint32_t flags,
                            uint64_t block_num, const qrapi::AllocRanges& ranges, uint64_t transformed_pos);
    int setup_ns_flat_table(uint32_t dg, uint32_t ns, uint32_t stripe_width, uint32_t flags, uint64_t block_num,
                            const qrapi::AllocRanges& ranges, uint64_t transformed_pos);
    int fill_ns_flat_range(uint64_t dst, int value, uint64_t count);
    int clear_ns_table(uint32_t dg, uint32_t ns);

    // --- legacy offsets ---
    void setup_legacy_offset(unsigned dg, const qrapi::DGLegacyOffsetList& list);
    void clear_legacy_offset(unsigned dg);
    int update_legacy_offset();
    int cleanup_legacy_offset();

    // --- status, clocks, events ---
    int set_lba_alert(uint32_t pd_qp_id, uint64_t slba, uint32_t nlb);
    uint32_t get_clock_mhz();
    void set_clock_mhz(uint32_t mhz);
    uint32_t get_lower_clock_mhz(uint32_t mhz, bool strictly_lower) const;
    static uint32_t get_lower_clock_mhz(uint32_t mhz, bool strictly_lower, const std::set<unsigned>& clocks);
    int update_temperature_threshold(qrapi::TemperatureThreshold& threshold);
    int get_controller_status(qrapi::GdevStatus* status);
    int update_pd_timeout(uint64_t seconds);
    int poll_gpu_update();
    void _poll_rebuild_pos(uint64_t pos);
    std::shared_ptr<RebuildInfo> fetch_rebuild_status(uint64_t& pos);
    std::unique_ptr<GPUEventList> fetch_gpu_event_list();

    // --- kernel errors, assert checker, diagnostic report ---
    bool check_kernel_error(unsigned rc);
    void mark_freezed();
    // True while a grid of the engine still runs on its stream (only after a freeze once stopped).
    bool grids_running() const;
    void kernel_launched();
    void check_assert();
    void print_assert_info();
    int get_diag_report(DiagReport* report);

    int pci_domain = 0;
    int pci_bus = 0;
    int pci_device = 0;
    int cuda_device = 0;
    int ctlr_id = 0;
    nvmlDevice_t nvml_device = nullptr;
    uint64_t bar1_paddr = 0;
    uint64_t bar1_size = 0;
    bool bar1_supported = false;
    int socket_idx = 0;
    std::shared_ptr<QorinHandle> handle;
    std::mutex map_mutex;
    std::map<void*, addr_mapping_t> mapped_addrs;
    std::map<void*, addr_mapping_t> pending_unmaps;
    QORIN_Addr_Offsets* addr_offsets = nullptr;
    QORIN_DMA_Pool* dma_pool_desc = nullptr;
    Ptr* kern_res = nullptr;
    std::shared_ptr<GPUBAR1Res> bar1_res;
    uint64_t l2p_table = 0;
    uint64_t l2p_flat = 0;
    uint64_t lo_table = 0;
    uint64_t lba_event_desc = 0;
    uint64_t lba_event_queue = 0;
    PrivateIPC* priv_ipc = nullptr;
    std::atomic<bool> launched{false};
    std::atomic<int> gpu_error_level{0};
    int main_block_nr = 0;  // blocks of the primary grid, written by each launch
    std::thread assert_thread;
    std::atomic<bool> assert_running{false};
    std::atomic<bool> freezed{false};
    std::unique_ptr<int[]> copy_window;
    CUevent_st* grids_event = nullptr;  // marks the end of the secondary grid for free_dev_after_grids
    std::unique_ptr<P2GStruct> p2g_table;
    uint32_t p2g_used = 0;
    std::string gpu_uuid;
    bool is_mig = false;
    std::set<unsigned> supported_clocks;

    // GPU event state, under event_mutex.
    std::mutex event_mutex;
    std::list<LBAEvent> event_list;
    uint32_t dropped_events[12] = {};
    uint32_t dropped_total = 0;
    std::shared_ptr<RebuildInfo> rebuild_info;
    std::list<int> rebuild_pd_insts;
    uint64_t rebuild_pos = ~0ull;

    struct LegacyOffsetSlot {
        uint32_t count = 0;
        LegacyOffsetEntry* entries = nullptr;
    };
    LegacyOffsetSlot legacy_offsets[QORIN_IPC_DGS];
};

// --- the GPU kernel launch contract (host side) ---
int gpu_init_device_resources(int ctlr_id, NVMeQP* qps, const QORIN_DMA_Pool* pool, const QORIN_Addr_Offsets* offs,
                              uint64_t bar1_paddr, std::shared_ptr<GPUBAR1Res> bar1);
void gpu_cleanup_device_resources();
int set_smem_size();

// --- the device printf buffer and debug output ---
int cudaPrintfInit(int index, size_t bytes);
void cudaPrintfEnd(int index);
int cudaPrintfGetString(int index, std::vector<std::string>& lines, unsigned headings);
int cudaPrintfDisplay(int index, FILE* out, unsigned headings);
// The SIGUSR2 dump of kernel and queue state to standard output.
void print_qps();

// A device was left with grids still running: its control device stays open until the process
// ends, so the kernel side never counts the core as ended while the GPU may still write memory,
// and the process ends without running its exit handlers (gpu_device_end_process).
bool gpu_devices_left_running();
// Ends the process with `status` at once when a device was left running; returns otherwise.
void gpu_device_end_process(int status);
// One info line to the file-only logger.
void qorin_core_logf_info(std::string text);
