#include "common/kmod/qorin_ipc_page.h"

#include "common/kmod/qorin_kmod_requests.h"
#include "common/kmod/qorin_shared_records.h"

#include <atomic>

static_assert(QORIN_IPC_PAGE_WORDS * sizeof(int32_t) == QORIN_SHARED_IPC_LEN);

int32_t* qorin_ipc_map_page(const std::shared_ptr<QorinHandle>& handle) {
    if (handle == nullptr) return nullptr;
    auto table = std::make_unique<qorin_mem_addrs>();
    if (qorin_os_dma_get_prealloc(handle, table.get()) != 0) return nullptr;
    return static_cast<int32_t*>(qorin_os_map_address(handle, table->shared_ipc, QORIN_SHARED_IPC_LEN));
}

void qorin_ipc_unmap_page(const std::shared_ptr<QorinHandle>& handle, int32_t* page) {
    qorin_os_unmap_address(handle, page, QORIN_SHARED_IPC_LEN);
}

namespace {

int32_t* word(const int32_t* page, size_t index) { return const_cast<int32_t*>(page + index); }

int32_t load(const int32_t* page, size_t index) {
    return std::atomic_ref<int32_t>(*word(page, index)).load(std::memory_order_acquire);
}

void store(int32_t* page, size_t index, int32_t value) {
    std::atomic_ref<int32_t>(page[index]).store(value, std::memory_order_release);
}

bool valid(const int32_t* page, uint32_t ctlr_id) { return page != nullptr && ctlr_id < QORIN_IPC_PAGE_CTLRS; }

}  // namespace

int32_t qorin_ipc_core_pid(const int32_t* page, uint32_t ctlr_id) {
    return valid(page, ctlr_id) ? load(page, ctlr_id) : 0;
}

void qorin_ipc_set_core_pid(int32_t* page, uint32_t ctlr_id, int32_t pid) {
    if (valid(page, ctlr_id)) store(page, ctlr_id, pid);
}

int32_t qorin_ipc_kern_error(const int32_t* page, uint32_t ctlr_id) {
    return valid(page, ctlr_id) ? load(page, QORIN_IPC_PAGE_CTLRS + ctlr_id) : 0;
}

void qorin_ipc_clear_kern_error(int32_t* page, uint32_t ctlr_id) {
    if (valid(page, ctlr_id)) store(page, QORIN_IPC_PAGE_CTLRS + ctlr_id, 0);
}
