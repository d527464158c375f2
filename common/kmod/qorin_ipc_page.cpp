/*
 * Maps the module's SharedIPC page and reads and writes its per-controller words. The page's
 * address comes from the preallocated-memory table, its length from a fixed constant. Each
 * accessor checks the page and controller id first, then makes one atomic access.
 */
#include "common/kmod/qorin_ipc_page.h"

#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_shared_records.h"

#include <atomic>

static_assert(sizeof(SharedIPC) == QORIN_SHARED_IPC_LEN);

SharedIPC* qorin_ipc_map_page(const std::shared_ptr<QorinHandle>& handle) {
    if (handle == nullptr) return nullptr;
    auto table = std::make_unique<qorin_mem_addrs>();
    if (qorin_os_dma_get_prealloc(handle, table.get()) != 0) return nullptr;
    return static_cast<SharedIPC*>(qorin_os_map_address(handle, table->shared_ipc, QORIN_SHARED_IPC_LEN));
}

void qorin_ipc_unmap_page(const std::shared_ptr<QorinHandle>& handle, SharedIPC* page) {
    qorin_os_unmap_address(handle, page, QORIN_SHARED_IPC_LEN);
}

namespace {

// A negative id converted to uint32_t becomes huge, so it fails this bound too.
bool valid(const SharedIPC* page, uint32_t ctlr_id) {
    return page != nullptr && ctlr_id < static_cast<uint32_t>(QORIN_IPC_CTLRS);
}

// atomic_ref needs a non-const object, hence the cast; nothing is written. Acquire pairs with the
// release in store(): a reader that sees a new value also sees what its writer wrote before it.
int32_t load(const int32_t& word) {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(word)).load(std::memory_order_acquire);
}

void store(int32_t& word, int32_t value) { std::atomic_ref<int32_t>(word).store(value, std::memory_order_release); }

}  // namespace

int32_t qorin_ipc_core_pid(const SharedIPC* page, uint32_t ctlr_id) {
    return valid(page, ctlr_id) ? load(page->core_pid[ctlr_id]) : 0;
}

void qorin_ipc_set_core_pid(SharedIPC* page, uint32_t ctlr_id, int32_t pid) {
    if (valid(page, ctlr_id)) store(page->core_pid[ctlr_id], pid);
}

int32_t qorin_ipc_kern_error(const SharedIPC* page, uint32_t ctlr_id) {
    return valid(page, ctlr_id) ? load(page->kern_error[ctlr_id]) : 0;
}

void qorin_ipc_clear_kern_error(SharedIPC* page, uint32_t ctlr_id) {
    if (valid(page, ctlr_id)) store(page->kern_error[ctlr_id], 0);
}
