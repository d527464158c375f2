/*
 * Carries reads and writes to file descriptors in batches, behind one interface with two
 * implementations. A request goes through queue, submit and reap, and its tag comes back unchanged
 * with a byte count or a negative errno, so a caller can match completions that arrive in any
 * order. Both implementations count a request from queue to reap and refuse more than their depth,
 * which bounds their storage. The factory at the end tries io_uring and falls back to two threads
 * running preadv2 and pwritev2.
 */
#include "sim/kmod/drives/nvme_io_backend.h"

#include "common/base/thread_cpu_tally.h"

#include <liburing.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

class UringBackend final : public IoBackend {
public:
    explicit UringBackend(unsigned depth) : depth_(depth) {}
    ~UringBackend() override {
        if (ready_) io_uring_queue_exit(&ring_);
    }
    int init() {
        int rc = io_uring_queue_init(depth_, &ring_, 0);
        ready_ = rc == 0;
        return rc;
    }
    bool queue(const IoRequest& r) override {
        // The count drops at the reap, not when the kernel finishes, so unreaped completions are
        // bounded too and fit the completion ring, which io_uring by default makes twice as large
        // as the submission ring.
        if (in_flight_ >= depth_) return false;
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        // The submission ring can be full of prepared entries before depth_ is reached; submitting
        // them frees their places for a second try.
        if (sqe == nullptr) {
            io_uring_submit(&ring_);
            sqe = io_uring_get_sqe(&ring_);
            if (sqe == nullptr) return false;
        }
        if (r.write)
            io_uring_prep_writev(sqe, r.fd, r.iov, static_cast<unsigned>(r.iovcnt), r.offset);
        else
            io_uring_prep_readv(sqe, r.fd, r.iov, static_cast<unsigned>(r.iovcnt), r.offset);
        // Set after the prep call, which resets the entry's fields, rw_flags included.
        sqe->rw_flags = r.rw_flags;
        io_uring_sqe_set_data(sqe, r.tag);
        ++in_flight_;
        return true;
    }
    void submit() override {
        if (io_uring_sq_ready(&ring_) != 0) io_uring_submit(&ring_);
    }
    int reap(IoDone* out, int max) override {
        io_uring_cqe* cqes[64];
        int n = static_cast<int>(io_uring_peek_batch_cqe(&ring_, cqes, static_cast<unsigned>(std::min(max, 64))));
        for (int i = 0; i < n; ++i) out[i] = IoDone{io_uring_cqe_get_data(cqes[i]), cqes[i]->res};
        io_uring_cq_advance(&ring_, static_cast<unsigned>(n));
        in_flight_ -= static_cast<unsigned>(n);
        return n;
    }
    void wait(uint64_t ns) override {
        io_uring_cqe* cqe = nullptr;
        // The whole time goes into the nanosecond field, so ns must stay below 1,000,000,000.
        __kernel_timespec ts{0, static_cast<long long>(ns)};
        // The completion is only peeked at here; it stays in the ring for the next reap, so a
        // timeout needs no separate handling.
        io_uring_wait_cqe_timeout(&ring_, &cqe, &ts);
    }
    const char* name() const override { return "io_uring"; }

private:
    const unsigned depth_;
    io_uring ring_{};
    bool ready_ = false;
    unsigned in_flight_ = 0;
};

// Rings of fixed size under one mutex: the fallback, used only where io_uring is refused.
class ThreadBackend final : public IoBackend {
public:
    explicit ThreadBackend(unsigned depth) : todo_(depth), done_(depth) {
        // Started in the body, when the rings, the mutex and the conditions that work uses are all
        // constructed.
        for (int i = 0; i < 2; ++i) workers_.emplace_back([this] { work(); });
    }
    ~ThreadBackend() override {
        {
            std::lock_guard<std::mutex> g(lock_);
            // Set under the lock, so a worker cannot test the old value and then fall asleep after
            // the notification.
            stop_ = true;
        }
        cond_.notify_all();
        for (auto& t : workers_) t.join();
    }
    bool queue(const IoRequest& r) override {
        // held_ belongs to the one thread that queues and reaps, so it is tested without the lock.
        // It covers the requests in both rings and those being executed, so neither ring can
        // overwrite an entry.
        if (held_ >= todo_.size()) return false;
        ++held_;
        std::lock_guard<std::mutex> g(lock_);
        // With 4 places, head 3 and 2 waiting, the request lands at (3 + 2) % 4 = 1.
        todo_[(todo_head_ + todo_nr_++) % todo_.size()] = r;
        return true;
    }
    void submit() override { cond_.notify_all(); }
    int reap(IoDone* out, int max) override {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        while (n < max && done_nr_ > 0) {
            out[n++] = done_[done_head_];
            done_head_ = (done_head_ + 1) % done_.size();
            --done_nr_;
        }
        held_ -= static_cast<size_t>(n);
        return n;
    }
    void wait(uint64_t ns) override {
        std::unique_lock<std::mutex> g(lock_);
        done_cond_.wait_for(g, std::chrono::nanoseconds(ns), [this] { return done_nr_ > 0; });
    }
    const char* name() const override { return "threads"; }

private:
    void work() {
        ThreadCpuTally::Member cpu(sim_drive_cpu());
        std::unique_lock<std::mutex> g(lock_);
        for (;;) {
            cond_.wait(g, [this] { return stop_ || todo_nr_ > 0; });
            if (stop_) return;
            // Copied, because the lock is dropped during the I/O and the place may be refilled
            // meanwhile.
            IoRequest r = todo_[todo_head_];
            todo_head_ = (todo_head_ + 1) % todo_.size();
            --todo_nr_;
            g.unlock();
            ssize_t n = r.write ? ::pwritev2(r.fd, r.iov, r.iovcnt, static_cast<off_t>(r.offset), r.rw_flags)
                                : ::preadv2(r.fd, r.iov, r.iovcnt, static_cast<off_t>(r.offset), r.rw_flags);
            int result = n < 0 ? -errno : static_cast<int>(n);
            g.lock();
            done_[(done_head_ + done_nr_++) % done_.size()] = IoDone{r.tag, result};
            done_cond_.notify_all();
        }
    }

    std::vector<IoRequest> todo_;
    std::vector<IoDone> done_;
    size_t todo_head_ = 0, todo_nr_ = 0, done_head_ = 0, done_nr_ = 0;
    size_t held_ = 0;  // the poller's count: queued and not reaped yet
    std::mutex lock_;
    std::condition_variable cond_;
    std::condition_variable done_cond_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace

std::unique_ptr<IoBackend> make_io_backend(unsigned depth, IoBackendKind kind) {
    if (kind == IoBackendKind::automatic) {
        auto uring = std::make_unique<UringBackend>(depth);
        int rc = uring->init();
        if (rc == 0) return uring;
        static std::once_flag logged;
        std::call_once(logged, [rc] {
            spdlog::warn("Emulated NVMe drives: io_uring refused ({}); queued I/O runs on worker threads",
                         std::strerror(-rc));
        });
    }
    return std::make_unique<ThreadBackend>(depth);
}
