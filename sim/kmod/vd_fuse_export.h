// Started virtual drives as files: a FUSE file system (libfuse3) mounted at DIR/run/qorin/vd with
// one file qv<dg>n<vd> per drive, sized block_num × 4096, whose reads, writes, fsync and
// punch-hole fallocate go through the block layer (direct I/O, many threads, large writes).
// Reads, aligned writes and fsync are handed to the block layer and answered from its completion,
// so the block layer sees the depth the application keeps (up to the kernel's background limit we
// raise); unaligned writes read, patch and write whole blocks while aligned writes wait at the file's
// gate, so neither loses the other.
// One worker at a time reads the FUSE device and hands on what it reads; a worker about to wait (a
// read-modify-write, a discard, the write gate) first passes the reading to the next. So an
// application's requests reach the block layer from one thread, hence one of the group's queues,
// instead of hopping between queues with the worker that happened to wake.
// DIR/dev/qv<dg>n<vd>, the path the module reports, links to that file, or to a loop device once
// one is attached (direct I/O where the host allows it), so independent tools do real block I/O.
// Starting removes a stale mount of an earlier run; stopping detaches the loops and unmounts.
#pragma once

#include "sim/fuse/fuse_mount.h"
#include "sim/kmod/kmod_block_layer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct fuse_conn_info;
struct fuse_session;
struct fuse_req;

// The connection settings the export mounts with (1-MiB requests, no read-ahead, many background
// requests); file systems measured beside it take the same.
void vd_fuse_conn_settings(fuse_conn_info* conn);

class VdFuseExport {
public:
    VdFuseExport(KmodQueueBlockLayer& block, std::string root);
    VdFuseExport(const VdFuseExport&) = delete;
    VdFuseExport& operator=(const VdFuseExport&) = delete;
    ~VdFuseExport();

    // Mounts; 0 or a negative errno (logged).
    int start();
    // No new requests (loops detached, unmounted, workers joined); requests out are still answered.
    void unmount();
    void stop();

    // A started drive gets its file and its /dev link; the file keeps `vd`'s start, so descriptors
    // opened on it stay on that drive.
    int add(KmodVdRef vd, int dg, int vd_id, const char* dev_name);
    void remove(uint32_t vd_dev_id);

    // Attaches a loop device (direct I/O when possible) to the drive's file and points the /dev
    // link at it; `dev` gets its path. 0 or a negative errno (-ENODEV without loop devices).
    int attach_loop(uint32_t vd_dev_id, std::string* dev);
    int detach_loop(uint32_t vd_dev_id);

    const std::string& mount_point() const { return mount_; }
    // Aligned writes that found an unaligned one holding their file and waited (tests).
    uint64_t gate_waits() const { return gate_waits_.load(std::memory_order_relaxed); }
    std::string file_of(uint32_t vd_dev_id) const;

    // The file system's calls (public for the C callbacks).
    // One start of a drive; an open descriptor holds it (its file handle) until released, and a
    // removed drive's record stays until the export ends.
    struct File {
        KmodVdRef vd{0};       // the drive of this start, and no later one of the same number
        std::string name;      // qv<dg>n<vd>
        std::string dev_link;  // DIR/dev/qv<dg>n<vd>
        std::string loop;      // /dev/loopN when attached
        int loop_fd = -1;
        std::mutex rmw;        // unaligned writes read, patch and write whole blocks, one at a time
        // Aligned writes in flight, and RMW_HELD while an unaligned write holds the file.
        std::atomic<uint32_t> gate{0};
        std::atomic<uint64_t>* waits = nullptr;  // the export's gate_waits
        void enter_aligned();
        bool try_enter_aligned();  // false where enter_aligned would wait
        void leave_aligned();
        void enter_rmw();
        void leave_rmw();
    };
    // One request handed to the block layer, answered by its completion.
    struct Request {
        VdFuseExport* owner = nullptr;
        fuse_req* req = nullptr;
        BlockOp op{};
        File* file = nullptr;  // an aligned write holding its file's gate
        size_t size = 0;       // bytes answered
        size_t skip = 0;       // a read's offset into the blocks read
        std::vector<char> buf;
    };
    Request* take(fuse_req* req, BlockOp op, size_t bytes);
    void give(Request* r);
    bool lookup(const char* name, File** out);
    // Called by a worker before it may wait: another worker reads the device meanwhile.
    void pass_reading();
    File* find(uint32_t vd_dev_id);
    KmodQueueBlockLayer& block() { return block_; }
    std::mutex& files_lock() { return lock_; }
    const std::map<uint32_t, File*>& files() const { return files_; }

private:
    void link_dev(File& f, const std::string& target);
    void work();

    KmodQueueBlockLayer& block_;
    const std::string root_;
    const std::string mount_;
    fuse_session* session_ = nullptr;
    FuseMount mount_point_{"VD export"};
    std::mutex reader_lock_;
    std::condition_variable reader_cond_;
    bool reading_ = false;  // a worker holds the device
    bool ended_ = false;    // the device is gone or the export stops: workers leave
    mutable std::mutex lock_;
    std::map<uint32_t, File*> files_;
    std::vector<File*> retired_;
    std::atomic<uint64_t> gate_waits_{0};
    std::mutex requests_lock_;
    std::vector<Request*> free_requests_;
};
