/*
 * Builds the emulated physical memory as one growing memfd, where an area's file offset is its
 * physical address. create() carves the areas one after another and records their addresses; more
 * can be carved until map_all() maps the whole file at once and writes the page-address tables.
 * From then on the size is fixed and at() turns addresses into pointers. The epoch words sit
 * inside the mapped SPDK page, so they are stepped with atomics that other processes mapping the
 * same memfd can observe.
 */
#include "sim/kmod/kmod_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

// Divides rather than masks, so `a` need not be a power of two, only nonzero: align_up(4097, 4096)
// is 8192.
constexpr uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

// Pages that a page-address table of `pages` entries needs.
constexpr uint32_t table_pages(uint32_t pages) {
    // Entries take 8 bytes each; with 4096-byte pages, 512 entries fill one page and 513 need two.
    return static_cast<uint32_t>(align_up(uint64_t{pages} * 8, QORIN_PAGE_LEN) / QORIN_PAGE_LEN);
}

}  // namespace

KmodArena::~KmodArena() {
    // `end` is still the mapped length here, because carve() refuses to grow the arena once `base`
    // is set.
    if (base != nullptr) ::munmap(base, end);
    if (memfd >= 0) ::close(memfd);
}

qorin_addr_t KmodArena::carve(size_t len, size_t align) {
    if (base != nullptr || memfd < 0) return 0;
    uint64_t start = align_up(end, align);
    // `end` moves only after the file has grown, so a failed carve leaves the arena as it was. The
    // added bytes read as zero.
    if (::ftruncate(memfd, static_cast<off_t>(start + len)) != 0) return 0;
    end = start + len;
    return start;
}

int KmodArena::create(const KmodSimConfig& config) {
    memfd = ::memfd_create("qorin-kmod-arena", MFD_CLOEXEC);
    if (memfd < 0) return -errno;
    // Physical address 0 means "no area": the first page stays unused.
    end = QORIN_PAGE_LEN;
    auto area = [this](size_t len, size_t align = QORIN_PAGE_LEN) { return carve(len, align); };

    table.shared_ipc = area(QORIN_SHARED_IPC_LEN);
    table.spdk_ipc = area(QORIN_SPDK_IPC_LEN);
    for (auto& sq : table.dg_sqs) sq = area(QORIN_SQ_LEN);
    for (int n = 0; n < config.numa_nodes; ++n)
        for (auto& cq : table.dg_cqs[n]) cq = area(QORIN_CQ_LEN);
    for (auto& db : table.dg_dbs) db = area(QORIN_DOORBELL_PAGE_LEN);
    for (auto& sq : table.pd_sqs) sq = area(QORIN_SQ_LEN);
    for (auto& cq : table.pd_cqs) cq = area(QORIN_CQ_LEN);
    for (int n = 0; n < config.numa_nodes; ++n)
        for (auto& db : table.fake_dbs[n]) db = area(QORIN_DOORBELL_PAGE_LEN);

    // Each pool holds its data pages first and its page-address table right after them.
    pool.numa_nr = static_cast<uint32_t>(config.numa_nodes);
    pool.kern_pgnr = config.kern_pgnr;
    // Data pages plus table pages: with 4096-byte pages, 1000 data pages need 8000 table bytes,
    // hence 1002 pages, and the table starts 1000 pages after the base.
    pool.kern_alloc_pgnr = config.kern_pgnr + table_pages(config.kern_pgnr);
    pool.gpu_pgnr = config.gpu_pgnr;
    pool.gpu_alloc_pgnr = config.gpu_pgnr + table_pages(config.gpu_pgnr);
    pool.cq_node_nr = static_cast<uint32_t>(config.numa_nodes);
    for (int n = 0; n < config.numa_nodes; ++n) {
        pool.node_ids[n] = static_cast<uint8_t>(n);
        pool.cq_node_flags[n] = 1;
        pool.kern_page_base[n] = area(size_t{pool.kern_alloc_pgnr} * QORIN_PAGE_LEN);
        pool.kern_paddr_tbl[n] = pool.kern_page_base[n] + uint64_t{pool.kern_pgnr} * QORIN_PAGE_LEN;
        // The SPDK pool has the same size and layout as the Kern pool, which is why
        // fill_page_tables() uses kern_pgnr for both.
        pool.spdk_page_base[n] = area(size_t{pool.kern_alloc_pgnr} * QORIN_PAGE_LEN);
        pool.spdk_paddr_tbl[n] = pool.spdk_page_base[n] + uint64_t{pool.kern_pgnr} * QORIN_PAGE_LEN;
    }
    for (int c = 0; c < config.controllers; ++c) {
        pool.gpu_page_base[c] = area(size_t{pool.gpu_alloc_pgnr} * QORIN_PAGE_LEN);
        pool.gpu_paddr_tbl[c] = pool.gpu_page_base[c] + uint64_t{pool.gpu_pgnr} * QORIN_PAGE_LEN;
    }
    bar1_pages = config.bar1_pages;
    for (int c = 0; c < config.controllers; ++c)
        bar1_window[c] = area(size_t{bar1_pages} * QORIN_BAR1_PAGE_LEN, QORIN_BAR1_PAGE_LEN);
    // Widened before the shift: 4096 MiB is 2^32 bytes, which would wrap to 0 in 32 bits.
    uint64_t host_bytes = uint64_t{config.spdk_host_mem_mib} << 20;
    host_memory = KmodHostMemoryRegion{area(host_bytes, KMOD_HOST_MEMORY_ALIGN), host_bytes};
    // carve() gives 0 when the memfd cannot grow; every area above must exist.
    return table.shared_ipc != 0 && table.spdk_ipc != 0 && table.fake_dbs[config.numa_nodes - 1][31] != 0 &&
                   (config.controllers == 0 || bar1_window[config.controllers - 1] != 0) && host_memory.phys != 0
               ? 0
               : -ENOMEM;
}

int KmodArena::map_all() {
    void* p = ::mmap(nullptr, end, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (p == MAP_FAILED) return -errno;
    base = static_cast<uint8_t*>(p);
    // Must follow the assignment of `base`, since at() returns null without it. If it fails, the
    // mapping stays until the destructor.
    return fill_page_tables();
}

uint8_t* KmodArena::at(qorin_addr_t addr, size_t len) const {
    // Testing `addr > end` first keeps `end - addr` from wrapping, and no sum `addr + len` can
    // overflow. With end 8192 and addr 4096, a len of 4096 passes and 4097 gives null.
    if (base == nullptr || addr == 0 || addr > end || len > end - addr) return nullptr;
    return base + addr;
}

int KmodArena::fill_page_tables() {
    auto fill = [this](uint64_t pool_base, uint64_t tbl, uint32_t pages) {
        auto* entries = reinterpret_cast<uint64_t*>(at(tbl, size_t{pages} * 8));
        if (entries == nullptr) return -EFAULT;
        for (uint32_t k = 0; k < pages; ++k) entries[k] = pool_base + uint64_t{k} * QORIN_PAGE_LEN;
        return 0;
    };
    for (uint32_t j = 0; j < pool.numa_nr; ++j) {
        int n = pool.node_ids[j];
        if (int rc = fill(pool.kern_page_base[n], pool.kern_paddr_tbl[n], pool.kern_pgnr)) return rc;
        if (int rc = fill(pool.spdk_page_base[n], pool.spdk_paddr_tbl[n], pool.kern_pgnr)) return rc;
    }
    for (int c = 0; c < QORIN_MAX_CTLR; ++c) {
        // A zero base marks a controller slot for which create() carved no pool.
        if (pool.gpu_page_base[c] == 0) continue;
        if (int rc = fill(pool.gpu_page_base[c], pool.gpu_paddr_tbl[c], pool.gpu_pgnr)) return rc;
    }
    return 0;
}

uint32_t* KmodArena::page_pd_epochs() const {
    auto* page = reinterpret_cast<spdk_ipc_page*>(at(table.spdk_ipc, QORIN_SPDK_IPC_LEN));
    return page != nullptr ? page->pd_queue_epoch : nullptr;
}

uint32_t* KmodArena::page_core_epochs() const {
    auto* page = reinterpret_cast<spdk_ipc_page*>(at(table.spdk_ipc, QORIN_SPDK_IPC_LEN));
    return page != nullptr ? page->core_epoch : nullptr;
}

uint32_t KmodArena::pd_queue_epoch(int instance) const {
    uint32_t* w = epoch_word(page_pd_epochs(), instance, QORIN_MAX_PD);
    // The acquire load pairs with the release in step_epoch(). 0 also stands for an index out of
    // range or an arena not yet mapped.
    return w != nullptr ? std::atomic_ref<uint32_t>(*w).load(std::memory_order_acquire) : 0;
}

uint32_t KmodArena::core_epoch(int ctlr) const {
    uint32_t* w = epoch_word(page_core_epochs(), ctlr, QORIN_MAX_CTLR);
    return w != nullptr ? std::atomic_ref<uint32_t>(*w).load(std::memory_order_acquire) : 0;
}

void KmodArena::core_device_opened(int ctlr) {
    std::lock_guard<std::mutex> g(core_lock);
    // Only the step from 0 to 1 opens moves the word; further opens are just counted.
    if (ctlr >= 0 && ctlr < QORIN_MAX_CTLR && core_opens[ctlr]++ == 0)
        step_epoch(epoch_word(page_core_epochs(), ctlr, QORIN_MAX_CTLR), true);
}

void KmodArena::core_device_closed(int ctlr) {
    std::lock_guard<std::mutex> g(core_lock);
    // The test for a positive count comes before the decrement, so a close without an open changes
    // nothing. After two opens, only the second close steps the word.
    if (ctlr >= 0 && ctlr < QORIN_MAX_CTLR && core_opens[ctlr] > 0 && --core_opens[ctlr] == 0)
        step_epoch(epoch_word(page_core_epochs(), ctlr, QORIN_MAX_CTLR), false);
}

void KmodArena::step_epoch(uint32_t* word, bool up) {
    if (word == nullptr) return;
    std::atomic_ref<uint32_t> e(*word);
    // Odd means live: up takes 4 to 5 and 5 to 7, down takes 5 to 6 and leaves 6 alone. A failed
    // exchange reloads `v`, so parity is judged again on the new value.
    uint32_t v = e.load(std::memory_order_relaxed);
    // Up always moves it (new queues replace any old ones); down only ends live queues.
    while ((up || (v & 1) != 0) &&
           !e.compare_exchange_weak(v, v + ((v & 1) != 0 && up ? 2 : 1), std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
}
