// The stand-in's physical memory: one memfd whose offsets are the physical addresses the module
// reports (0 is never used). Every area of qorin_mem_addrs, the DMA pools with their page-address
// tables and the emulated BAR1 windows are carved from it at start, so processes that map the same
// offsets through their control devices share queues, doorbells and pages for real.
#pragma once

#include "common/kmod/qorin_kernel_records.h"
#include "common/kmod/qorin_kmod_wake.h"
#include "sim/kmod/kmod_config.h"
#include "sim/kmod/kmod_host_memory.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

class KmodArena {
public:
    KmodArena() = default;
    KmodArena(const KmodArena&) = delete;
    KmodArena& operator=(const KmodArena&) = delete;
    ~KmodArena();

    // Creates the memfd and carves and fills every area; 0 or a negative errno.
    int create(const KmodSimConfig& config);

    // A further area for later parts of the stand-in (emulated drives' registers): physical address,
    // or 0 when the arena cannot grow. Valid only before map_all().
    qorin_addr_t carve(size_t len, size_t align);
    // Maps the whole arena into this process; 0 or a negative errno.
    int map_all();

    int fd() const { return memfd; }
    uint64_t size() const { return end; }
    // This process's view of physical address `addr` (after map_all); null outside the arena.
    uint8_t* at(qorin_addr_t addr, size_t len) const;

    // The wake words in the arena's unused first page (after map_all; null before).
    QorinKmodWakePage* wake_page() const { return reinterpret_cast<QorinKmodWakePage*>(base); }

    const qorin_mem_addrs& mem_addrs() const { return table; }
    const QORIN_DMA_Pool& dma_pool() const { return pool; }
    // The emulated BAR1 window of a controller: first physical address and 64-KiB pages.
    qorin_addr_t bar1_base(int ctlr) const { return bar1_window[ctlr]; }
    uint32_t bar1_page_nr() const { return bar1_pages; }
    // The host memory of SPDK applications on this machine.
    KmodHostMemoryRegion spdk_host_memory() const { return host_memory; }

    // Per PD instance, a count of the changes to its I/O queues, odd while it has queues: a command
    // fetched from queues that were deleted or created again since can no longer move any data.
    // The drives' queue controllers move it, the block layer and SPDK applications read it: it lives
    // in the SPDK page (after map_all; 0 and unmoved before).
    uint32_t pd_queue_epoch(int instance) const;
    void pd_queues_up(int instance) { step_epoch(epoch_word(page_pd_epochs(), instance, QORIN_MAX_PD), true); }
    void pd_queues_down(int instance) { step_epoch(epoch_word(page_pd_epochs(), instance, QORIN_MAX_PD), false); }
    // Per controller, in the SPDK page too: odd from the first open of its control device (its core
    // daemon's) until the last close, once the core has ended and its engine writes nothing more.
    uint32_t core_epoch(int ctlr) const;
    void core_device_opened(int ctlr);
    void core_device_closed(int ctlr);

private:
    int fill_page_tables();
    uint32_t* page_pd_epochs() const;
    uint32_t* page_core_epochs() const;
    static uint32_t* epoch_word(uint32_t* words, int index, int count) {
        return words != nullptr && index >= 0 && index < count ? words + index : nullptr;
    }
    static void step_epoch(uint32_t* word, bool up);

    int memfd = -1;
    uint64_t end = 0;
    uint8_t* base = nullptr;
    qorin_mem_addrs table{};
    QORIN_DMA_Pool pool{};
    qorin_addr_t bar1_window[QORIN_MAX_CTLR] = {};
    uint32_t bar1_pages = 0;
    KmodHostMemoryRegion host_memory{};
    std::mutex core_lock;  // opens and closes of a controller's device, so that its word steps once each way
    int core_opens[QORIN_MAX_CTLR] = {};
};
