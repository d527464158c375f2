// A list of clean-up functions run newest first when the cleaner is destroyed.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

class ScopeCleaner {
public:
    ScopeCleaner() = default;
    // Takes the caller's mutex now and releases it after every clean-up and final action has run.
    explicit ScopeCleaner(std::mutex& hold) : held_lock(hold) {}
    ScopeCleaner(const ScopeCleaner&) = delete;
    ScopeCleaner& operator=(const ScopeCleaner&) = delete;
    ~ScopeCleaner();

    void add(std::function<void()> fn);

    // Releases the object at this point of the clean-up order: the clean-up resets a kept copy and
    // then the caller's variable, so the object goes unless someone else still owns it.
    template <typename T>
    void add(std::shared_ptr<T>& owner) {
        add([copy = owner, where = &owner]() mutable {
            copy.reset();
            where->reset();
        });
    }

    // Actions run after all clean-ups, newest first.
    void add_final(std::function<void()> fn);
    // Drops the final actions without running them (the work they guard has succeeded).
    void clear_final();
    // Lets the caller's mutex go now; the cleaner keeps no lock afterwards.
    void unlock();

    size_t size() const {
        std::lock_guard<std::mutex> g(mutex);
        return count;
    }

private:
    std::list<std::function<void()>> entries;
    size_t count = 0;
    std::list<std::function<void()>> final_actions;
    mutable std::mutex mutex;
    std::unique_lock<std::mutex> held_lock;
};

// The daemon's shutdown cleaner, owned by main; singletons and start-up steps register with it.
extern ScopeCleaner* g_shutdown_cleaner;
// Held by every singleton accessor while it looks up or creates its instance.
extern std::mutex g_singleton_lock;
