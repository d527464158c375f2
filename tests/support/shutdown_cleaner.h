// A fresh shutdown cleaner for one test: installed as g_shutdown_cleaner while alive and run when
// the test ends, so the singletons that register with it start empty in every test.
#pragma once

#include "common/base/scope_cleaner.h"

#include <memory>

class FreshShutdownCleaner {
public:
    FreshShutdownCleaner() : previous_(g_shutdown_cleaner) { install(); }
    ~FreshShutdownCleaner() {
        run();
        g_shutdown_cleaner = previous_;
    }
    FreshShutdownCleaner(const FreshShutdownCleaner&) = delete;
    FreshShutdownCleaner& operator=(const FreshShutdownCleaner&) = delete;

    // Runs the clean-ups registered so far, as a daemon's shutdown does, and installs a new cleaner:
    // the next singleton access starts over, as after a restart.
    void restart() {
        run();
        install();
    }

private:
    void install() {
        cleaner_ = std::make_unique<ScopeCleaner>();
        g_shutdown_cleaner = cleaner_.get();
    }
    void run() {
        g_shutdown_cleaner = nullptr;
        cleaner_.reset();  // the destructor runs the clean-ups, newest first
    }

    ScopeCleaner* previous_;
    std::unique_ptr<ScopeCleaner> cleaner_;
};
