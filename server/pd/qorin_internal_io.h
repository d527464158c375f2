// One internal request on a drive reached through its device node (SCSI disks, NVMe-oF namespaces,
// generic block devices): the I/O runs on a worker thread of its own and the caller waits at most
// 30 s. After a time-out the request is abandoned: the worker finishes on its own, never touches
// the caller's buffer or result again, and the last of the two owners frees the request.
#pragma once

#include "common/kmod/qorin_drive_records.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// The block path's own request kind next to the module's: deallocation of a byte range.
inline constexpr int32_t QORIN_IIO_DISCARD = 5;

struct IOWork {
    // Frees the request when the caller and the worker have both let go of it.
    struct FreeOnDestruct {
        explicit FreeOnDestruct(IOWork* w) : work(w) {}
        FreeOnDestruct(const FreeOnDestruct&) = delete;
        FreeOnDestruct& operator=(const FreeOnDestruct&) = delete;
        ~FreeOnDestruct();
        IOWork* work;
    };

    bool is_read = false;
    bool is_write = false;
    bool is_write_zero = false;
    bool is_flush = false;
    bool is_discard = false;
    uint64_t buf = 0;  // the caller's buffer
    uint64_t offset = 0;
    uint64_t length = 0;
    std::string dev_path;
    int32_t pd_id = -1;
    std::string guid;  // with pd_id, names the drive in messages
    void* bounce = nullptr;  // 4 KiB aligned, rounded_length bytes; read and write only
    uint64_t rounded_length = 0;
    uint64_t write_zeroes_max_bytes = 0;
    uint64_t dsm_max_bytes = 0;
    std::mutex mutex;
    std::condition_variable cond;
    bool abandoned = false;  // the caller stopped waiting
    bool done = false;       // the worker stored its result

    // 2 MiB of zeroes that write zeroes streams from; made on first use, never freed.
    static std::atomic<void*> zero_buf;
    static std::mutex zero_buf_mutex;
    static void ensure_zero_buf();
    // Requests not yet freed, abandoned ones included.
    static std::atomic<int> in_flight;

    // Runs the request on a worker and waits for it; consumes the IOWork. 0 or a negative errno:
    // -12 when a buffer it needs is missing, -110 when the worker did not finish in time.
    int do_io();
    static void io_worker(int* result, std::shared_ptr<FreeOnDestruct> holder);
};

inline constexpr uint64_t IOWORK_ZERO_BUF_BYTES = 2ull << 20;

// Test seam: called on the worker before each platform call of the block path with the request
// kind and the call's byte range (a write zeroes makes one call per chunk). It may block, to hold
// the worker past the caller's deadline. Empty: nothing is called. Setting another (or none)
// returns once no call of the one it replaces is still running.
using BdevIoObserver = std::function<void(int32_t type, uint64_t offset, uint64_t length)>;
void qorin_pd_set_bdev_io_observer(BdevIoObserver observer);

// Test seam: called on the calling thread before each internal request of a PCIe drive goes to the
// kernel module, with the drive's id and the request. It may block, as the module's request to a
// hung drive would block its caller (and only it), and answers 0 to let the request go on, or the
// negative errno the module would answer instead (the request then does not go). Empty: nothing is
// called. Setting another (or none) returns once no call of the one it replaces is still running.
using KmodIoObserver = std::function<int(int32_t pd_id, const qorin_internal_req& req)>;
void qorin_pd_set_kmod_io_observer(KmodIoObserver observer);
