// The worker thread's start. Its body, worker_thread_func, is the worker loop's own source.
#include "server/service/qorin_service.h"

#include "common/base/run_thread.h"

void QorinService::start_worker() {
    worker_running = true;
    // Replacing a thread that is still joinable ends the process: the old worker must be joined.
    retry_move_assign(worker, &QorinService::worker_thread_func, this);
}
