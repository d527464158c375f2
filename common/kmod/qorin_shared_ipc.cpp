#include "common/kmod/qorin_shared_ipc.h"

#include <atomic>

SharedIPC* g_shared_ipc = nullptr;

namespace {

// The instance's word of a per-instance array, or null outside the PD words.
int32_t* inst_word(const int32_t (&words)[QORIN_IPC_PD_INSTANCES], const SharedIPC* page, int instance) {
    if (page == nullptr || instance < 0 || instance >= QORIN_IPC_PD_INSTANCES) return nullptr;
    return const_cast<int32_t*>(&words[instance]);
}
int32_t* pd_word(const SharedIPC* page, int instance) {
    return page == nullptr ? nullptr : inst_word(page->pd_state, page, instance);
}
int32_t load(const int32_t* word) {
    return word == nullptr ? 0 : std::atomic_ref<int32_t>(*const_cast<int32_t*>(word)).load(std::memory_order_acquire);
}
void store(int32_t* word, int32_t v) {
    if (word != nullptr) std::atomic_ref<int32_t>(*word).store(v, std::memory_order_release);
}

}  // namespace

// The GPU engine writes these words while the daemon reads them: each access is atomic.
int32_t qorin_ipc_pd_state(const SharedIPC* page, int instance) { return load(pd_word(page, instance)); }

void qorin_ipc_clear_pd_state(SharedIPC* page, int instance) { store(pd_word(page, instance), 0); }

void qorin_ipc_report_pd_state(SharedIPC* page, int instance, int32_t state) {
    int32_t* seq = page == nullptr ? nullptr : inst_word(page->pd_fail_seq, page, instance);
    if (seq == nullptr) return;
    // The number first: a reader that sees the report sees its number.
    store(seq, static_cast<int32_t>(static_cast<uint32_t>(load(seq)) + 1));
    store(pd_word(page, instance), state);
}

int32_t qorin_ipc_pd_fail_seq(const SharedIPC* page, int instance) {
    return page == nullptr ? 0 : load(inst_word(page->pd_fail_seq, page, instance));
}

void qorin_ipc_confirm_pd_failure(SharedIPC* page, int instance, int32_t seq) {
    if (page != nullptr) store(inst_word(page->pd_fail_ack, page, instance), seq);
}

int32_t qorin_ipc_pd_fail_ack(const SharedIPC* page, int instance) {
    return page == nullptr ? 0 : load(inst_word(page->pd_fail_ack, page, instance));
}
