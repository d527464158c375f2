#include "common/kmod/qorin_shared_ipc.h"

#include <atomic>

SharedIPC* g_shared_ipc = nullptr;

namespace {

// The word of the instance, or null outside the PD words.
int32_t* pd_word(const SharedIPC* page, int instance) {
    if (page == nullptr || instance < 0 || instance >= QORIN_IPC_PD_INSTANCES) return nullptr;
    return const_cast<int32_t*>(&page->pd_state[instance]);
}

}  // namespace

// The GPU engine writes these words while the daemon reads them: each access is atomic.
int32_t qorin_ipc_pd_state(const SharedIPC* page, int instance) {
    int32_t* word = pd_word(page, instance);
    return word == nullptr ? 0 : std::atomic_ref<int32_t>(*word).load(std::memory_order_acquire);
}

void qorin_ipc_clear_pd_state(SharedIPC* page, int instance) {
    if (int32_t* word = pd_word(page, instance)) std::atomic_ref<int32_t>(*word).store(0, std::memory_order_release);
}
