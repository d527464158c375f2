// Blocking calls (NVMe administration through libnvme) run on a worker thread with a time-out.
// When the time is up the worker is left behind, detached, and the caller goes on with -110; the
// worker may finish much later. Everything it can still touch is co-owned by it: the runner, the
// call object, the result buffer and any descriptor passed as a TimedCallFd. Its late result is
// dropped. A drive that never answers leaves one blocked thread per timed-out call.
#pragma once

#include "common/base/bugcheck.h"
#include "common/base/run_thread.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <utility>

// A descriptor argument of a timed call. It holds a private duplicate of the caller's descriptor,
// closed when the last copy goes, so a worker left behind never reads or writes a descriptor number
// that the caller has meanwhile closed and reused. The call receives the duplicate as an int.
class TimedCallFd {
public:
    explicit TimedCallFd(int fd);
    int get() const { return fd_ ? fd_->fd : -1; }
    // 0, or -errno when the descriptor could not be duplicated.
    int error() const { return error_; }

private:
    struct Owned {
        explicit Owned(int fd) : fd(fd) {}
        ~Owned();
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        int fd;
    };
    std::shared_ptr<const Owned> fd_;
    int error_ = 0;
};

// One timed call, shared by the caller and its worker.
class ThreadRunner {
public:
    ThreadRunner(uint64_t timeout, std::string name, std::function<int()> call);
    ~ThreadRunner();
    ThreadRunner(const ThreadRunner&) = delete;
    ThreadRunner& operator=(const ThreadRunner&) = delete;

    // Starts the worker and waits up to `timeout` seconds: the call's result, -110 after the
    // time-out (the worker is detached), -8 when the worker cannot be started.
    int exec(std::shared_ptr<ThreadRunner>& self);
    // The worker's body; `self` is its own share of the runner.
    void runner_func(std::shared_ptr<ThreadRunner> self);

    int result = 0;
    std::thread thread;
    uint64_t timeout;  // seconds
    std::mutex mutex;  // guards result, finished and aborted
    std::condition_variable cond;
    std::string name;
    std::function<int()> call;
    bool aborted = false;   // the caller gave up and detached the worker
    bool finished = false;  // the worker stored the result
};

namespace qorin_detail {
template <typename A>
decltype(auto) timed_call_arg(A& arg) {
    if constexpr (std::is_same_v<A, TimedCallFd>) return arg.get();
    else return (arg);
}

template <typename A>
int timed_call_arg_error([[maybe_unused]] const A& arg) {
    if constexpr (std::is_same_v<A, TimedCallFd>) return arg.error();
    else return 0;
}
}  // namespace qorin_detail

// Runs fn(args...) on a worker and waits at most `timeout` seconds. `buffer` is the data buffer that
// one of the args points into; the call object keeps a share of it, so the caller may drop its own
// at once, even after a time-out (when the buffer's content is undefined and must not be read).
// Pointer arguments other than into `buffer` must stay valid for the worker's whole life; pass
// descriptors as TimedCallFd. Result: fn's own result; -110 on time-out; -8 when the runner cannot
// be set up; -12 when no runner was created; -errno when a TimedCallFd could not be duplicated.
template <typename T, typename F, typename... Args>
int call_with_timeout(unsigned timeout, std::shared_ptr<T> buffer, F& fn, Args... args) {
    int arg_error = 0;
    ((arg_error = arg_error != 0 ? arg_error : qorin_detail::timed_call_arg_error(args)), ...);
    if (arg_error != 0) return arg_error;

    ThreadRunner* raw = nullptr;
    try {
        auto call = [buffer = std::move(buffer), f = std::decay_t<F>(fn), args...]() mutable -> int {
            if (!buffer) BUGCHECK();
            return f(qorin_detail::timed_call_arg(args)...);
        };
        raw = retry_new<ThreadRunner>(timeout, std::string(typeid(F).name()), std::function<int()>(std::move(call)));
    } catch (...) {
        return -ENOEXEC;
    }
    if (raw == nullptr) return -ENOMEM;
    std::shared_ptr<ThreadRunner> runner;
    try {
        runner.reset(raw);
    } catch (...) {
        return -ENOEXEC;
    }
    return runner->exec(runner);
}
