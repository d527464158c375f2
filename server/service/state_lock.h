// The service mutex. Released through std::unique_lock<StateLock> (or the try-lock manner) it first
// runs the commit of the service that contains it, so every change of state ends in one commit that
// the next holder sees finished. The same mutex taken through `plain()` commits nothing.
#pragma once

#include <mutex>

class QorinService;

class StateLock {
public:
    explicit StateLock(QorinService* service) : service(service) {}
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

    void lock() { mutex.lock(); }
    bool try_lock() { return mutex.try_lock(); }
    // Commits (automatic) and then releases.
    void unlock();

    // The plain manner: lock and release without a commit.
    std::mutex& plain() { return mutex; }

private:
    std::mutex mutex;
    QorinService* const service;
};
