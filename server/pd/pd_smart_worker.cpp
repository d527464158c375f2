/*
 * Runs a thread that fetches the health page and hands it to the drive's checks through a
 * snapshot. One mutex guards the path, flags, start time and snapshot, and is released during the
 * fetch so that a check can run while the device hangs. A nonzero start time marks a fetch that is
 * running or has failed; once it is too old, the check removes the drive. The thread starts
 * paused, so resume has to follow create.
 */
#include "server/pd/pd_smart_worker.h"

#include "server/pd/qorin_physical_drive.h"

#include "server/config/resource_update_notifier.h"

#include "common/domain/error_status.h"
#include "common/base/qorin_clock.h"
#include "common/base/run_thread.h"
#include "common/domain/state_predicates.h"

#include <spdlog/spdlog.h>

#include <cerrno>

uint32_t smart_uptime() {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(qorin_mono_now().time_since_epoch()).count());
}

PDSmartWorker::PDSmartWorker(QorinPhysicalDrive& d) : drive(d) {}

PDSmartWorker::~PDSmartWorker() { destroy(); }

void PDSmartWorker::create() {
    std::lock_guard<std::mutex> g(mutex);
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (running || thread.joinable()) BUGCHECK();
    paused_flag = true;
    running = true;
    auto body = [this] { smart_worker_thread(); };
    thread = RunThread(body);
}

void PDSmartWorker::pause() {
    std::lock_guard<std::mutex> g(mutex);
    // Clearing the start time stops the timeout, so a fetch interrupted by a pause does not get
    // the drive removed.
    fetch_start = 0;
    paused_flag = true;
}

void PDSmartWorker::resume(const std::string& dev_path) {
    std::lock_guard<std::mutex> g(mutex);
    path = dev_path;
    paused_flag = false;
}

bool PDSmartWorker::paused() {
    std::lock_guard<std::mutex> g(mutex);
    return paused_flag;
}

void PDSmartWorker::destroy() {
    {
        std::lock_guard<std::mutex> g(mutex);
        if (!running) return;
        running = false;
    }
    cond.notify_all();
    // Joined without the mutex, which the worker must take again before it can leave its loop.
    if (thread.joinable()) thread.join();
}

void PDSmartWorker::smart_worker_thread() {
    spdlog::debug("PD{}: SMART worker thread started", drive.pdid_str);
    std::unique_lock<std::mutex> lock(mutex);
    uint64_t tick = 0;
    while (running) {
        // Ticks advance while paused too: after a resume at tick 33 the first fetch comes at tick
        // 64.
        if (!paused_flag && tick % FETCH_EVERY_TICKS == 0) {
            fetch_start = smart_uptime();
            // Copied because resume may replace the path while the lock is released.
            const std::string node = path;
            lock.unlock();
            spdlog::trace("PD{}: Getting SMART log...", drive.pdid_str);
            qorin_nvme_smart_log page{};
            const int rc = qorin_os_nvme_get_log_smart(node, page);
            spdlog::trace("PD{}: Got SMART log: err={}", drive.pdid_str, rc);
            // The test-event file is read here, outside the lock that check_smart_status waits on.
            PDSMARTInfo fresh;
            if (rc == 0) fresh.update(page, drive.pd_id);
            lock.lock();
            if (!running) break;
            if (rc != 0) {
                // The start time stays: a drive that cannot answer is removed by the next check.
                spdlog::error("PD{}: Get SMART info error: {}", drive.pdid_str, rc);
                // Pausing also keeps a later fetch from overwriting that start time.
                paused_flag = true;
            } else {
                fetch_start = 0;
                const bool changed = !cmp_smart_info(snapshot, fresh);
                snapshot = fresh;
                if (changed && drive.notifier) drive.notifier->push_change(ResourceType::QORIN_PD);
            }
        }
        qorin_wait_for(cond, lock, std::chrono::seconds(1), [this] { return !running; });
        ++tick;
    }
    spdlog::debug("PD{}: SMART worker thread ended", drive.pdid_str);
}

int PDSmartWorker::check(QorinPhysicalDrive& pd) {
    spdlog::trace("PD{}: Check SMART", pd.pdid_str);
    if (!ExistedPDState(pd.state)) return -ENODEV;
    std::unique_lock<std::mutex> lock(mutex);
    if (fetch_start != 0) {
        // Exactly 60 s still passes and 61 does not. Until then the drive keeps its previous
        // values.
        if (smart_uptime() - fetch_start <= FETCH_TIMEOUT_S) return 0;
        spdlog::error("PD{}: Failed to update S.M.A.R.T. (timedout)", pd.pdid_str);
        // The mutex is not recursive, so a removal that reaches pause or destroy would deadlock if
        // it were still held.
        lock.unlock();
        pd.hot_removed(QorinPhysicalDrive::PDRM_REMOVED);
        return 1;
    }
    // Before the first successful fetch the snapshot is empty and must not replace the page read
    // at bring-up.
    if (snapshot.valid) {
        pd.smart_log = snapshot.log;
        pd.smart_extra.valid = true;
        pd.smart_extra.temperature = snapshot.temperature;
    }
    return 0;
}
