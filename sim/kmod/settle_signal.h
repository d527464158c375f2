// The hand-shake between a watcher thread that applies what peers write to the stand-in's FIFOs
// and the callers that wait until everything written so far has been applied (settle) or stop it.
// The watcher polls fd() with its sources; each round it calls begin_round() before reading them
// and end_round() after applying them.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

class SettleSignal {
public:
    SettleSignal() = default;
    SettleSignal(const SettleSignal&) = delete;
    SettleSignal& operator=(const SettleSignal&) = delete;
    ~SettleSignal() { close(); }

    // 0 or a negative errno.
    int open() {
        {
            std::lock_guard<std::mutex> g(lock_);
            asked_ = done_ = 0;
        }
        fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        return fd_ < 0 ? -errno : 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    // Wakes the watcher for a round; false when it cannot.
    bool wake() {
        uint64_t one = 1;
        return fd_ >= 0 && ::write(fd_, &one, sizeof(one)) == sizeof(one);
    }
    // The watcher's next round is its last.
    bool stop() {
        {
            std::lock_guard<std::mutex> g(lock_);
            asked_ = STOP;
        }
        return wake();
    }
    // Returns once a round that began after the call has ended (at once without a watcher).
    void settle() {
        std::unique_lock<std::mutex> g(lock_);
        if (fd_ < 0 || asked_ == STOP) return;
        const uint64_t ticket = ++asked_;
        if (!wake()) return;
        cond_.wait(g, [&] { return done_ >= ticket; });
    }

    // Takes the wake-up before the sources are read: a settle that asks after this also wakes the
    // watcher after it, so it is served by the next round instead of being lost. The round's ticket.
    uint64_t begin_round() {
        uint64_t word = 0;
        if (::read(fd_, &word, sizeof(word)) < 0) word = 0;
        std::lock_guard<std::mutex> g(lock_);
        return asked_;
    }
    void end_round(uint64_t ticket) {
        {
            std::lock_guard<std::mutex> g(lock_);
            done_ = ticket;
        }
        cond_.notify_all();
    }
    static bool last_round(uint64_t ticket) { return ticket == STOP; }

private:
    static constexpr uint64_t STOP = UINT64_MAX;
    int fd_ = -1;
    std::mutex lock_;
    std::condition_variable cond_;
    uint64_t asked_ = 0;
    uint64_t done_ = 0;
};
