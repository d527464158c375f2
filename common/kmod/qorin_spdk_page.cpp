#include "common/kmod/qorin_spdk_page.h"

#include "common/kmod/qorin_kmod_requests.h"

#include <atomic>
#include <cerrno>
#include <cstring>

spdk_ipc_page* g_spdk_ipc = nullptr;
uint32_t g_adgq_nr = 0;

static_assert(sizeof(spdk_ipc_page) <= QORIN_SPDK_IPC_LEN);

namespace {

template <typename T>
T load(const T& word) {
    return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_acquire);
}

template <typename T>
void store(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}

bool valid(const spdk_ipc_page* page, uint32_t dg_id) { return page != nullptr && qorin_spdk_dg_valid(dg_id); }

QorinSpdkPost read_post(const spdk_dg_mailbox_op& box) {
    // The version first: a word read after it is at least as new as the post it counts.
    const uint32_t ver = load(box.ver);
    const uint32_t word = load(box.op);
    return {SPDK_DG_OP_CODE(word), SPDK_DG_OP_DATA(word), ver};
}

QorinSpdkAck read_ack(const spdk_dg_mailbox_ack& box) {
    // The acknowledged version first: the status written before it belongs to it.
    const uint32_t acked = load(box.acked_ver);
    return {load(box.status), acked};
}

void post(spdk_dg_mailbox_op& box, uint32_t code, uint32_t data) {
    store(box.op, (code & 0xffu) | data << 8);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    store(box.ver, load(box.ver) + 1);
}

void ack(spdk_dg_mailbox_ack& box, int32_t status, uint32_t ver) {
    store(box.status, status);
    store(box.acked_ver, ver);
}

}  // namespace

spdk_ipc_page* qorin_spdk_map_page(const std::shared_ptr<QorinHandle>& handle) {
    if (handle == nullptr) return nullptr;
    auto table = std::make_unique<qorin_mem_addrs>();
    if (qorin_os_dma_get_prealloc(handle, table.get()) != 0) return nullptr;
    return static_cast<spdk_ipc_page*>(qorin_os_map_address(handle, table->spdk_ipc, QORIN_SPDK_IPC_LEN));
}

void qorin_spdk_unmap_page(const std::shared_ptr<QorinHandle>& handle, spdk_ipc_page* page) {
    if (page != nullptr) qorin_os_unmap_address(handle, page, QORIN_SPDK_IPC_LEN);
}

void qorin_spdk_page_reset(spdk_ipc_page* page, int32_t server_pid) {
    if (page == nullptr) return;
    std::memset(static_cast<void*>(page), 0, QORIN_SPDK_IPC_LEN);
    store(page->server_pid, server_pid);
    store(page->spdk_pid, -1);
}

bool qorin_spdk_mark_server_gone(spdk_ipc_page* page, int32_t server_pid) {
    if (page == nullptr) return false;
    int32_t expected = server_pid;
    return std::atomic_ref<int32_t>(page->server_pid)
        .compare_exchange_strong(expected, 0, std::memory_order_acq_rel, std::memory_order_acquire);
}

int32_t qorin_spdk_server_pid(const spdk_ipc_page* page) { return page == nullptr ? 0 : load(page->server_pid); }

int32_t qorin_spdk_app_pid(const spdk_ipc_page* page) { return page == nullptr ? -1 : load(page->spdk_pid); }

void qorin_spdk_set_app_pid(spdk_ipc_page* page, int32_t pid) {
    if (page != nullptr) store(page->spdk_pid, pid);
}

QorinSpdkPost qorin_spdk_request(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? read_post(page->to_server[dg_id]) : QorinSpdkPost{};
}

QorinSpdkAck qorin_spdk_request_ack(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? read_ack(page->server_ack[dg_id]) : QorinSpdkAck{};
}

void qorin_spdk_answer_request(spdk_ipc_page* page, uint32_t dg_id, int32_t status, uint32_t ver) {
    if (valid(page, dg_id)) ack(page->server_ack[dg_id], status, ver);
}

int qorin_spdk_post_request(spdk_ipc_page* page, uint32_t dg_id, uint32_t code, uint32_t data) {
    if (!valid(page, dg_id)) return -EINVAL;
    if (load(page->to_server[dg_id].ver) != load(page->server_ack[dg_id].acked_ver)) return -EINVAL;
    post(page->to_server[dg_id], code, data & 0xffffffu);
    return 0;
}

QorinSpdkPost qorin_spdk_op(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? read_post(page->to_spdk[dg_id]) : QorinSpdkPost{};
}

QorinSpdkAck qorin_spdk_op_ack(const spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? read_ack(page->spdk_ack[dg_id]) : QorinSpdkAck{};
}

int qorin_spdk_post_op(spdk_ipc_page* page, uint32_t dg_id, uint32_t code, uint32_t data) {
    if (!valid(page, dg_id)) return -EINVAL;
    post(page->to_spdk[dg_id], code, data);
    return 0;
}

void qorin_spdk_ack_op(spdk_ipc_page* page, uint32_t dg_id, int32_t status, uint32_t ver) {
    if (valid(page, dg_id)) ack(page->spdk_ack[dg_id], status, ver);
}

spdk_dg_info* qorin_spdk_dg_info(spdk_ipc_page* page, uint32_t dg_id) {
    return valid(page, dg_id) ? &page->dg_info[dg_id] : nullptr;
}
