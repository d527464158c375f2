// Faults injected into one drive's queued commands, set by tests or through the stand-in's control
// socket while the drive runs. The drive's poller reads `armed()` first, so a drive without faults
// pays one atomic load per command and takes no lock.
//
// Statuses are given as the Linux passthrough interface reports them: status code in bits 0..7,
// status code type in bits 8..10, command retry delay in bits 11..12, do-not-retry in bit 14.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

// A power cut shared by a set of drives: after `writes` more writes to any of them, all stop.
struct PowerCut {
    explicit PowerCut(int64_t writes) : writes_left(writes) {}
    std::atomic<int64_t> writes_left;
    std::atomic<bool> cut{false};
};

// The debug pause of the module: commands of `op` (0xFF: any) touching bytes [offset, offset + length).
struct IoPause {
    uint8_t op = 0xFF;
    uint64_t offset = 0;
    uint64_t length = 0;
};

class DriveFaults {
public:
    using Clock = std::function<uint64_t()>;  // nanoseconds

    // Every command of `opcode` fails with `status` (0: no longer).
    void fail_always(uint8_t opcode, uint16_t status) {
        set([&] {
            if (status != 0)
                always[opcode] = status;
            else
                always.erase(opcode);
        });
    }
    // The next `count` commands of `opcode` fail with `status`.
    void fail_next(uint8_t opcode, uint32_t count, uint16_t status) {
        set([&] {
            if (count != 0)
                next[opcode] = {count, status};
            else
                next.erase(opcode);
        });
    }
    // Completions wait `ms` milliseconds before they are posted.
    void delay_completions(uint32_t ms) { set([&] { delay_ms = ms; }); }
    // Completions are held (the host sees a time-out) until released.
    void hold_completions(bool on) { set([&] { hold = on; }); }
    // Completions of commands taken before a reset are posted into the re-created queues.
    void late_completion(bool on) { set([&] { late = on; }); }
    // A hung drive: it fetches commands but runs none (no data moves, nothing completes) until the
    // stall ends; then it runs them, unless its queues were deleted or created again meanwhile.
    void stall(bool on) { set([&] { stalled = on; }); }
    void power_cut(std::shared_ptr<PowerCut> cut) { set([&] { power = std::move(cut); }); }
    void pause_io(IoPause p) { set([&] { pause = p; }); }
    void resume_io() { set([&] { pause.reset(); }); }
    void clear() {
        set([&] {
            always.clear();
            next.clear();
            delay_ms = 0;
            hold = late = stalled = false;
            power.reset();
            pause.reset();
        });
    }
    void set_clock(Clock c) { set([&] { clock = std::move(c); }); }

    bool armed() const { return armed_.load(std::memory_order_acquire); }
    bool gone() const { return gone_.load(std::memory_order_acquire); }
    void set_gone(bool g) { gone_.store(g, std::memory_order_release); }

    // Poller side: the status a command of `opcode` fails with now, if any.
    std::optional<uint16_t> failure(uint8_t opcode) {
        std::lock_guard<std::mutex> g(lock);
        if (auto it = next.find(opcode); it != next.end()) {
            const uint16_t status = it->second.second;
            if (--it->second.first == 0) next.erase(it);
            recompute();
            return status;
        }
        if (auto it = always.find(opcode); it != always.end()) return it->second;
        return std::nullopt;
    }
    struct Snapshot {
        uint32_t delay_ms = 0;
        bool hold = false;
        bool late = false;
        std::shared_ptr<PowerCut> power;
        std::optional<IoPause> pause;
        Clock clock;
        bool stalled = false;
    };
    Snapshot snapshot() const {
        std::lock_guard<std::mutex> g(lock);
        return {delay_ms, hold, late, power, pause, clock, stalled};
    }
    uint64_t now() const {
        std::lock_guard<std::mutex> g(lock);
        if (clock) return clock();
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

private:
    template <typename F>
    void set(F&& f) {
        std::lock_guard<std::mutex> g(lock);
        f();
        recompute();
    }
    void recompute() {
        armed_.store(!always.empty() || !next.empty() || delay_ms != 0 || hold || late || power || pause || stalled,
                     std::memory_order_release);
    }

    mutable std::mutex lock;
    std::map<uint8_t, uint16_t> always;
    std::map<uint8_t, std::pair<uint32_t, uint16_t>> next;
    uint32_t delay_ms = 0;
    bool hold = false;
    bool late = false;
    bool stalled = false;
    std::shared_ptr<PowerCut> power;
    std::optional<IoPause> pause;
    Clock clock;
    std::atomic<bool> armed_{false};
    std::atomic<bool> gone_{false};
};
