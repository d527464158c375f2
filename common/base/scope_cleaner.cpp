/*
 * Collects callbacks in two lists under one mutex; the destructor runs the clean-ups, then the
 * final actions, and last lets go of the caller's mutex if still held.
 */
#include "common/base/scope_cleaner.h"

ScopeCleaner* g_shutdown_cleaner = nullptr;
std::mutex g_singleton_lock;

void ScopeCleaner::add(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mutex);
    entries.push_front(std::move(fn));
    ++count;
}

void ScopeCleaner::add_final(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(mutex);
    final_actions.push_front(std::move(fn));
}

void ScopeCleaner::clear_final() {
    std::lock_guard<std::mutex> g(mutex);
    final_actions.clear();
}

void ScopeCleaner::unlock() {
    if (held_lock.owns_lock()) held_lock.unlock();
    held_lock = std::unique_lock<std::mutex>();
}

ScopeCleaner::~ScopeCleaner() {
    {
        // Held while the callbacks run, so none of them may call add(), size() or another locking
        // member.
        std::lock_guard<std::mutex> g(mutex);
        for (auto& fn : entries) fn();
        entries.clear();
        count = 0;
        for (auto& fn : final_actions) fn();
        final_actions.clear();
    }
    if (held_lock.owns_lock()) held_lock.unlock();
}
