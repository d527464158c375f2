// Thread start and allocation that wait out a temporary shortage of threads or memory.
#pragma once

#include "common/base/bugcheck.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace qorin_detail {
inline void sleep_one_second() { std::this_thread::sleep_for(std::chrono::seconds(1)); }
}  // namespace qorin_detail

// Calls make() until it does not fail with EAGAIN, sleeping one second between tries without
// logging. Any other std::system_error is rethrown with the same code and text; other exceptions
// (std::bad_alloc among them) pass unchanged. `sleep` is replaceable so tests need not wait.
template <typename Make, typename Sleep = void (*)()>
auto retry_on_shortage(Make&& make, Sleep sleep = qorin_detail::sleep_one_second) -> decltype(make()) {
    for (;;) {
        try {
            return make();
        } catch (const std::system_error& e) {
            if (e.code() == std::errc::resource_unavailable_try_again) {
                sleep();
                continue;
            }
            throw std::system_error(e.code(), e.what());
        }
    }
}

template <typename F>
std::thread RunThread(F& f) {
    return retry_on_shortage([&] { return std::thread(f); });
}

// Runs call() on a thread of its own and meanwhile() on the caller's, every `every`, until call()
// returns: a caller that holds what others wait for keeps doing their urgent part. call()'s result.
template <typename Call, typename Meanwhile>
auto run_meanwhile(Call&& call, Meanwhile&& meanwhile, std::chrono::milliseconds every) -> decltype(call()) {
    std::promise<decltype(call())> done;
    auto result = done.get_future();
    auto body = [&] { done.set_value(call()); };
    std::thread worker = RunThread(body);
    while (result.wait_for(every) != std::future_status::ready) meanwhile();
    worker.join();
    return result.get();
}

template <typename T, typename... Args>
T* retry_new(Args&&... args) {
    return retry_on_shortage([&] { return new T(std::forward<Args>(args)...); });
}

// A zero-filled T with object and counter in one allocation.
template <typename T>
std::shared_ptr<T> retry_new_shared() {
    auto p = retry_on_shortage([] { return std::make_shared<T>(); });
    if (!p) qorin_bugcheck("retry_new_shared", __LINE__);
    return p;
}

// n zero-filled elements.
template <typename T>
std::shared_ptr<T[]> retry_new_array(size_t n) {
    auto p = retry_on_shortage([n] { return std::shared_ptr<T[]>(new T[n]()); });
    if (!p) qorin_bugcheck("retry_new_array", __LINE__);
    return p;
}

// Uncleared memory from aligned_alloc, released with free. Waits while the system is out of memory;
// any other failure (a bad alignment) throws at once.
template <typename T>
std::shared_ptr<T> retry_aligned_alloc(size_t alignment, size_t size) {
    void* mem;
    for (;;) {
        errno = 0;
        mem = std::aligned_alloc(alignment, size);
        if (mem != nullptr) break;
        if (errno != ENOMEM) throw std::runtime_error("Aligned allocate error");
        qorin_detail::sleep_one_second();
    }
    // If the control block cannot be allocated, shared_ptr frees the memory itself and rethrows.
    std::shared_ptr<T> p(static_cast<T*>(mem), [](T* q) { std::free(q); });
    if (!p) qorin_bugcheck("retry_aligned_alloc", __LINE__);
    return p;
}

// Starts the thread first and only then replaces the target, which must not hold a joinable thread.
template <typename... Args>
void retry_move_assign(std::thread& target, Args&&... args) {
    target = retry_on_shortage([&] { return std::thread(std::forward<Args>(args)...); });
}
