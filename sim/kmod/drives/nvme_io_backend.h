// How an emulated drive's queued reads and writes reach its backing file, many at a time: an
// io_uring (liburing), or, when the kernel refuses io_uring, a small pool of threads that run
// preadv and pwritev. One backend belongs to one drive's poller thread, which alone queues,
// submits and reaps.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>

struct IoRequest {
    int fd;
    bool write;
    const iovec* iov;  // stays valid until the request is reaped
    int iovcnt;
    uint64_t offset;
    int rw_flags;  // RWF_DSYNC for a durable FUA write
    void* tag;
};

struct IoDone {
    void* tag;
    int result;  // bytes moved, or -errno
};

class IoBackend {
public:
    virtual ~IoBackend() = default;
    // False when the backend holds `depth` requests already; reap first.
    virtual bool queue(const IoRequest& r) = 0;
    // Hands what was queued to the kernel or the workers.
    virtual void submit() = 0;
    // Up to `max` finished requests, without waiting.
    virtual int reap(IoDone* out, int max) = 0;
    // Waits until a request finishes or `ns` pass (the poller's idle wait while I/O is in flight).
    virtual void wait(uint64_t ns) = 0;
    virtual const char* name() const = 0;
};

enum class IoBackendKind { automatic, threads };

// A backend for up to `depth` requests in flight: io_uring unless refused (or `kind` asks for
// threads), then the thread pool.
std::unique_ptr<IoBackend> make_io_backend(unsigned depth, IoBackendKind kind);
