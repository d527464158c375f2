// Streams and events of the CPU stand-in. Each stream owns a worker thread that runs its work in
// order, so a query answers cudaErrorNotReady while a kernel of the stream still runs. The
// device's default (legacy) stream is ordered with every blocking stream, as on the GPU: its work
// waits for theirs and theirs for its; non-blocking streams are ordered with neither. Calls the
// runtime documents as implicitly synchronising order all later work behind all earlier work.
#include "sim/cuda/cuda_sim_internal.h"
#include "sim/cuda/sim_cuda_control.h"

#include <algorithm>
#include <set>

namespace qorin_cuda_sim {
namespace {

std::mutex s_progress_mutex;
std::condition_variable s_progress_cv;
std::mutex s_live_mutex;
std::set<const void*> s_live;  // streams and events that exist
std::atomic<FILE*> s_printf_sink{nullptr};

bool is_live(const void* p) {
    std::lock_guard<std::mutex> lock(s_live_mutex);
    return s_live.count(p) != 0;
}

void set_live(const void* p, bool live) {
    std::lock_guard<std::mutex> lock(s_live_mutex);
    if (live)
        s_live.insert(p);
    else
        s_live.erase(p);
}

std::atomic<unsigned> s_waiting_calls{0};
thread_local bool t_stream_worker = false;

// Waits for `counter` to reach `target`; a device's sticky error also ends the wait, since its
// work will never finish properly.
void wait_counter(const std::atomic<uint64_t>& counter, uint64_t target, const Device* d) {
    std::unique_lock<std::mutex> lock(s_progress_mutex);
    auto done = [&] { return counter.load() >= target || (d != nullptr && d->sticky.load() != 0); };
    if (done()) return;
    const bool host_call = !t_stream_worker;
    if (host_call) s_waiting_calls.fetch_add(1);
    s_progress_cv.wait(lock, done);
    if (host_call) s_waiting_calls.fetch_sub(1);
}

void worker_loop(CUstream_st* s) {
    t_stream_worker = true;
    for (;;) {
        StreamOp op;
        {
            std::unique_lock<std::mutex> lock(s->mutex);
            s->cv.wait(lock, [&] { return s->stop || !s->queue.empty(); });
            if (s->queue.empty()) return;
            op = std::move(s->queue.front());
            s->queue.pop_front();
        }
        for (const Dependency& dep : op.deps) wait_counter(*dep.first, dep.second, s->device);
        // After a sticky error the device runs nothing more; the work still counts as done.
        if (s->device->sticky.load() == cudaSuccess) {
            cudaError_t e = op.work();
            int ok = cudaSuccess;
            if (e != cudaSuccess) s->device->sticky.compare_exchange_strong(ok, e);
        }
        {
            std::lock_guard<std::mutex> lock(s_progress_mutex);
            s->completed.fetch_add(1);
        }
        s_progress_cv.notify_all();
    }
}

cudaError_t start_stream(Device* d, bool legacy, bool non_blocking, CUstream_st** out) {
    auto* s = new (std::nothrow) CUstream_st;
    if (s == nullptr) return cudaErrorMemoryAllocation;
    s->device = d;
    s->legacy = legacy;
    s->non_blocking = non_blocking;
    try {
        s->worker = std::thread(worker_loop, s);
    } catch (const std::exception&) {
        delete s;
        return cudaErrorMemoryAllocation;
    }
    *out = s;
    return cudaSuccess;
}

// Ends the stream's worker. Work queued on other streams may still hold a dependency on its
// counter, so the record itself lives on (`retired`) until every worker of the device has ended.
void end_stream(CUstream_st* s) {
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->stop = true;
    }
    s->cv.notify_all();
    s->worker.join();
}

uint64_t ticket_of(CUstream_st* s) {
    std::lock_guard<std::mutex> lock(s->mutex);
    return s->enqueued;
}

// Under d->mutex: the barrier no longer names a stream that is going away (its work is done or
// will never be waited for again).
void forget_in_barrier(Device* d, const CUstream_st* s) {
    auto& b = d->barrier;
    b.erase(std::remove_if(b.begin(), b.end(), [s](const Dependency& dep) { return dep.first == &s->completed; }),
            b.end());
}

}  // namespace

std::mutex& progress_mutex() { return s_progress_mutex; }
std::condition_variable& progress_cv() { return s_progress_cv; }

void wait_until(const std::atomic<uint64_t>& counter, uint64_t target) { wait_counter(counter, target, nullptr); }

CUstream_st* resolve_stream(cudaStream_t s, cudaError_t& err) {
    if (s == nullptr || s == cudaStreamLegacy) {
        Device* d = current_device(err);
        if (d == nullptr) return nullptr;
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->legacy == nullptr) {
            err = start_stream(d, true, false, &d->legacy);
            if (err != cudaSuccess) return nullptr;
        }
        return d->legacy;
    }
    if (s == cudaStreamPerThread) {
        err = cudaErrorNotSupported;  // the per-thread default stream is not part of this runtime
        return nullptr;
    }
    err = is_live(s) ? cudaSuccess : cudaErrorInvalidResourceHandle;
    return err == cudaSuccess ? s : nullptr;
}

uint64_t enqueue(CUstream_st* s, std::function<cudaError_t()> work, std::vector<Dependency> deps) {
    Device* d = s->device;
    std::lock_guard<std::mutex> order(d->mutex);
    if (s->legacy) {
        for (CUstream_st* b : d->streams)
            if (!b->non_blocking) deps.emplace_back(&b->completed, ticket_of(b));
    } else if (!s->non_blocking && d->legacy != nullptr) {
        deps.emplace_back(&d->legacy->completed, ticket_of(d->legacy));
    }
    deps.insert(deps.end(), d->barrier.begin(), d->barrier.end());
    uint64_t ticket;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->queue.push_back(StreamOp{std::move(deps), std::move(work)});
        ticket = ++s->enqueued;
    }
    s->cv.notify_one();
    return ticket;
}

cudaError_t wait_stream(CUstream_st* s, uint64_t ticket) {
    wait_counter(s->completed, ticket, s->device);
    flush_printf(s->device);
    return sticky_error(s->device);
}

cudaError_t device_synchronize(Device* d) {
    std::vector<std::pair<CUstream_st*, uint64_t>> tickets;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        for (CUstream_st* s : d->streams) tickets.emplace_back(s, ticket_of(s));
        if (d->legacy != nullptr) tickets.emplace_back(d->legacy, ticket_of(d->legacy));
    }
    for (auto& [s, t] : tickets) wait_counter(s->completed, t, d);
    flush_printf(d);
    return sticky_error(d);
}

void implicit_barrier(Device* d) {
    std::lock_guard<std::mutex> lock(d->mutex);
    std::vector<Dependency> pending;
    auto add = [&](CUstream_st* s) {
        const uint64_t t = ticket_of(s);
        if (s->completed.load() < t) pending.emplace_back(&s->completed, t);
    };
    for (CUstream_st* s : d->streams) add(s);
    if (d->legacy != nullptr) add(d->legacy);
    // Earlier barriers are covered: the work they held back was queued before this snapshot.
    d->barrier = std::move(pending);
}

void flush_printf(Device* d) {
    std::deque<std::string> records;
    {
        std::lock_guard<std::mutex> lock(d->printf_fifo.mutex);
        records.swap(d->printf_fifo.records);
        d->printf_fifo.bytes = 0;
    }
    if (records.empty()) return;
    FILE* sink = s_printf_sink.load();
    if (sink == nullptr) sink = stdout;
    for (const std::string& r : records) std::fwrite(r.data(), 1, r.size(), sink);
    std::fflush(sink);
}

bool streams_idle(Device* d) {
    auto idle = [](CUstream_st* s) {
        std::lock_guard<std::mutex> lock(s->mutex);
        return s->queue.empty() && s->completed.load() == s->enqueued;
    };
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->legacy != nullptr && !idle(d->legacy)) return false;
    return std::all_of(d->streams.begin(), d->streams.end(), idle);
}

Device::~Device() {
    std::vector<CUstream_st*> all;
    {
        std::lock_guard<std::mutex> lock(mutex);
        all.swap(streams);
        if (legacy != nullptr) all.push_back(legacy);
        legacy = nullptr;
        barrier.clear();
    }
    for (CUstream_st* s : all) {
        set_live(s, false);
        end_stream(s);
    }
    for (CUstream_st* s : all) delete s;
    for (CUstream_st* s : retired) delete s;
}

}  // namespace qorin_cuda_sim

using namespace qorin_cuda_sim;

#define RETURN(e) return set_last(e)

extern "C" {

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
    if (stream == nullptr || (flags & ~1u) != 0) RETURN(cudaErrorInvalidValue);
    cudaError_t err;
    Device* d = current_device(err);
    if (d == nullptr) RETURN(err);
    CUstream_st* s;
    err = start_stream(d, false, flags == cudaStreamNonBlocking, &s);
    if (err != cudaSuccess) RETURN(err);
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->streams.push_back(s);
    }
    set_live(s, true);
    *stream = s;
    return cudaSuccess;
}

// Unlike the GPU, which releases a stream once its work is done, this waits for that work.
cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    if (stream == nullptr || stream == cudaStreamLegacy || !is_live(stream)) RETURN(cudaErrorInvalidResourceHandle);
    set_live(stream, false);
    Device* d = stream->device;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        d->streams.erase(std::remove(d->streams.begin(), d->streams.end(), stream), d->streams.end());
    }
    wait_counter(stream->completed, ticket_of(stream), d);
    {
        // Work queued meanwhile may still wait on the stream's counter through a barrier, so the
        // entry goes only once that work can no longer be held by it: the stream's work is done.
        std::lock_guard<std::mutex> lock(d->mutex);
        forget_in_barrier(d, stream);
    }
    end_stream(stream);
    std::lock_guard<std::mutex> lock(d->mutex);
    d->retired.push_back(stream);
    return cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
    cudaError_t err;
    CUstream_st* s = resolve_stream(stream, err);
    if (s == nullptr) RETURN(err);
    if (cudaError_t e = sticky_error(s->device); e != cudaSuccess) RETURN(e);
    // Not ready is an answer, not a failure: it does not become the last error.
    return s->completed.load() >= ticket_of(s) ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
    cudaError_t err;
    CUstream_st* s = resolve_stream(stream, err);
    if (s == nullptr) RETURN(err);
    RETURN(wait_stream(s, ticket_of(s)));
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
    if (flags != 0) RETURN(cudaErrorInvalidValue);
    cudaError_t err;
    CUstream_st* s = resolve_stream(stream, err);
    if (s == nullptr) RETURN(err);
    if (!is_live(event)) RETURN(cudaErrorInvalidResourceHandle);
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(s_progress_mutex);
        gen = event->recorded;
    }
    enqueue(s, [] { return cudaSuccess; }, {Dependency(&event->completed, gen)});
    return cudaSuccess;
}

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
    if (event == nullptr || (flags & ~3u) != 0) RETURN(cudaErrorInvalidValue);
    cudaError_t err;
    Device* d = current_device(err);
    if (d == nullptr) RETURN(err);
    auto* e = new (std::nothrow) CUevent_st;
    if (e == nullptr) RETURN(cudaErrorMemoryAllocation);
    e->device = d;
    e->flags = flags;
    set_live(e, true);
    *event = e;
    return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
    if (!is_live(event)) RETURN(cudaErrorInvalidResourceHandle);
    set_live(event, false);
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(s_progress_mutex);
        gen = event->recorded;
    }
    wait_counter(event->completed, gen, event->device);  // a pending record still refers to it
    delete event;
    return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
    if (!is_live(event)) RETURN(cudaErrorInvalidResourceHandle);
    cudaError_t err;
    CUstream_st* s = resolve_stream(stream, err);
    if (s == nullptr) RETURN(err);
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(s_progress_mutex);
        gen = ++event->recorded;
    }
    enqueue(s, [event, gen] {
        {
            std::lock_guard<std::mutex> lock(s_progress_mutex);
            event->time = std::chrono::steady_clock::now();
            if (event->completed.load() < gen) event->completed.store(gen);
        }
        s_progress_cv.notify_all();
        return cudaSuccess;
    });
    return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
    if (!is_live(event)) RETURN(cudaErrorInvalidResourceHandle);
    if (cudaError_t e = sticky_error(event->device); e != cudaSuccess) RETURN(e);
    std::lock_guard<std::mutex> lock(s_progress_mutex);
    return event->completed.load() >= event->recorded ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
    if (!is_live(event)) RETURN(cudaErrorInvalidResourceHandle);
    uint64_t gen;
    {
        std::lock_guard<std::mutex> lock(s_progress_mutex);
        gen = event->recorded;
    }
    wait_counter(event->completed, gen, event->device);
    flush_printf(event->device);
    RETURN(sticky_error(event->device));
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
    if (ms == nullptr) RETURN(cudaErrorInvalidValue);
    if (!is_live(start) || !is_live(end)) RETURN(cudaErrorInvalidResourceHandle);
    std::lock_guard<std::mutex> lock(s_progress_mutex);
    if ((start->flags | end->flags) & cudaEventDisableTiming) RETURN(cudaErrorInvalidResourceHandle);
    if (start->recorded == 0 || end->recorded == 0) RETURN(cudaErrorInvalidResourceHandle);
    if (start->completed.load() < start->recorded || end->completed.load() < end->recorded)
        RETURN(cudaErrorNotReady);
    *ms = std::chrono::duration<float, std::milli>(end->time - start->time).count();
    return cudaSuccess;
}

}  // extern "C"

void qorin_sim_cuda_set_printf_sink(FILE* sink) { s_printf_sink = sink; }

unsigned qorin_sim_cuda_waiting_calls() { return s_waiting_calls.load(); }
