/*
 * Runs a call on a worker thread while exec() waits for its flag until a deadline. The mutex
 * decides the race between finishing and giving up: whichever flag is set first, finished or
 * aborted, settles what both sides do.
 */
#include "common/base/thread_runner.h"

#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

TimedCallFd::TimedCallFd(int fd) {
    int dup = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        error_ = -errno;
        return;
    }
    try {
        fd_ = std::make_shared<const Owned>(dup);
    } catch (...) {
        // The allocation failed, so no Owned exists that would close the duplicate.
        close(dup);
        error_ = -ENOMEM;
    }
}

TimedCallFd::Owned::~Owned() {
    if (fd >= 0) close(fd);
}

ThreadRunner::ThreadRunner(uint64_t timeout, std::string name, std::function<int()> call)
    : timeout(timeout), name(std::move(name)), call(std::move(call)) {}

ThreadRunner::~ThreadRunner() {
    if (aborted) spdlog::debug("Call {} destructed after abort", name);
}

int ThreadRunner::exec(std::shared_ptr<ThreadRunner>& self) {
    // Locked before the worker starts, so the worker stops at its first lock until the wait below
    // releases the mutex.
    std::unique_lock lock(mutex);
    try {
        retry_move_assign(thread, &ThreadRunner::runner_func, this, self);
    } catch (...) {
        return -ENOEXEC;
    }
    if (!thread.joinable()) return -ENOEXEC;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    // Waiting on the flag, not on the wake-up: a spurious wake-up must not lead to joining a call
    // that may never return.
    if (cond.wait_until(lock, deadline, [this] { return finished; })) {
        lock.unlock();
        thread.join();
        return result;
    }
    thread.detach();
    aborted = true;
    spdlog::debug("Call {} detached", name);
    return -ETIMEDOUT;
}

void ThreadRunner::runner_func(std::shared_ptr<ThreadRunner> self) {
    {
        std::lock_guard lock(mutex);
        // A worker that first gets the mutex after the time-out leaves without making the call.
        if (aborted) return;
        if (!self) BUGCHECK();
    }
    int rc = call();
    std::lock_guard lock(mutex);
    if (aborted) {
        spdlog::debug("Call {} aborted", name);
        return;
    }
    // Stored before the flag and under the same lock, so a caller that sees `finished` also sees
    // the result.
    result = rc;
    finished = true;
    cond.notify_one();
}
