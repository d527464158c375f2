// Loads and stores of single words of memory shared with the GPU engine (IPC areas): each word has
// one writer, and every access is atomic so neither side sees it half-written.
#pragma once

#include <atomic>

template <typename T>
T ipc_load(T& word) {
    return std::atomic_ref<T>(word).load(std::memory_order_acquire);
}

template <typename T>
void ipc_store(T& word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_release);
}
