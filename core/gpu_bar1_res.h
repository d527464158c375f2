// The BAR1 window: GPU memory pinned behind the GPU's BAR1 aperture and carved into queues, doorbell
// pages and page blocks that drives and the kernel module reach by bus address.
#pragma once

#include "common/kmod/qorin_handle.h"
#include "common/kmod/qorin_kernel_records.h"
#include "core/wire/gpu_records.h"

#include <cstdint>
#include <list>
#include <memory>

// The CPU traits that decide which kinds move to BAR1 (peer-to-peer traffic is fast only on some).
struct Bar1Cpu {
    bool amd_fast_p2p;
    bool intel_fast_p2p;
    bool amd_before_rome;
};

class GPUBAR1Res {
public:
    // Sizing for this host's CPU, and for given CPU traits.
    static bool determine_flags_and_pgnr(uint32_t& flags, uint64_t& pgnr, uint64_t free_bytes, int nps);
    static bool determine_flags_and_pgnr(uint32_t& flags, uint64_t& pgnr, uint64_t free_bytes, int nps,
                                         const Bar1Cpu& cpu);
    static GPUBAR1Res* create(const std::shared_ptr<QorinHandle>& handle, uint64_t gpu_va, uint64_t bar1_size,
                              std::list<Ptr>& pages, uint32_t flags);

    GPUBAR1Res(const std::shared_ptr<QorinHandle>& handle, uint64_t gpu_va, uint64_t bar1_size, uint32_t flags,
               std::list<Ptr>&& pages, std::unique_ptr<uint64_t[]>&& page_paddrs);
    ~GPUBAR1Res();
    GPUBAR1Res(const GPUBAR1Res&) = delete;
    GPUBAR1Res& operator=(const GPUBAR1Res&) = delete;

    // The BAR1 address table handed to the kernel module.
    void get_phys_addrs(qorin_mem_addrs* table) const;
    bool get_entry_page_offset(uint64_t& offset, BAR1EntID id) const;

    // 0..1023 DG SQs, 1024..2047 DG CQs, 2048..4095 PD SQs, 4096..6143 PD CQs, 6144..6151 DG doorbell
    // pages, 6152..6535 KPOOL pages, 6536..6539 IOSTAT pages; `host` is the offset within the page.
    Ptr bar1_ptrs[6540];
    uint64_t counter_pages[4];
    std::shared_ptr<QorinHandle> handle;
    uint64_t gpu_va;
    uint64_t bar1_size;
    uint32_t flags;
    std::list<Ptr> pages;
    uint64_t page_nr;
    std::unique_ptr<uint64_t[]> page_paddrs;
    uint64_t pd_prp_base;
    uint64_t pd_p2p_base;
    uint64_t parity_base;
    uint64_t rebuild_base;

private:
    void _setup_queue_address(std::list<Ptr>::iterator& page, Ptr* entries, int count, uint32_t entry_size);
};
