// Started virtual drives as files: a FUSE file system (libfuse3) mounted at DIR/run/qorin/vd with
// one file qv<dg>n<vd> per drive, sized block_num × 4096, whose reads, writes, fsync and
// punch-hole fallocate go through the block layer (direct I/O, many threads, large writes).
// DIR/dev/qv<dg>n<vd>, the path the module reports, links to that file, or to a loop device once
// one is attached (direct I/O where the host allows it), so independent tools do real block I/O.
// Starting removes a stale mount of an earlier run; stopping detaches the loops and unmounts.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class KmodQueueBlockLayer;
struct fuse;

class VdFuseExport {
public:
    VdFuseExport(KmodQueueBlockLayer& block, std::string root);
    VdFuseExport(const VdFuseExport&) = delete;
    VdFuseExport& operator=(const VdFuseExport&) = delete;
    ~VdFuseExport();

    // Mounts; 0 or a negative errno (logged).
    int start();
    void stop();

    // A started drive gets its file and its /dev link.
    int add(uint32_t vd_dev_id, int dg, int vd, const char* dev_name);
    void remove(uint32_t vd_dev_id);

    // Attaches a loop device (direct I/O when possible) to the drive's file and points the /dev
    // link at it; `dev` gets its path. 0 or a negative errno (-ENODEV without loop devices).
    int attach_loop(uint32_t vd_dev_id, std::string* dev);
    int detach_loop(uint32_t vd_dev_id);

    const std::string& mount_point() const { return mount_; }
    std::string file_of(uint32_t vd_dev_id) const;

    // The file system's calls (public for the C callbacks).
    struct File {
        uint32_t id;
        std::string name;      // qv<dg>n<vd>
        std::string dev_link;  // DIR/dev/qv<dg>n<vd>
        std::string loop;      // /dev/loopN when attached
        int loop_fd = -1;
        std::mutex rmw;        // unaligned writes read, patch and write whole blocks
    };
    bool lookup(const char* path, File** out);
    KmodQueueBlockLayer& block() { return block_; }
    std::mutex& files_lock() { return lock_; }
    const std::map<uint32_t, File*>& files() const { return files_; }

private:
    void link_dev(File& f, const std::string& target);

    KmodQueueBlockLayer& block_;
    const std::string root_;
    const std::string mount_;
    fuse* fuse_ = nullptr;
    std::thread loop_;
    mutable std::mutex lock_;
    std::map<uint32_t, File*> files_;
};
