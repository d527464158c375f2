// The bound of the VD file: a plain FUSE file system of one file, "data", whose reads and writes
// go straight to one backing file (pread and pwrite on the worker that took the request), mounted
// with the VD export's settings (low-level API, direct I/O, no caches, its connection settings) and
// libfuse's own loop of up to 64 workers.
#pragma once

#include <string>
#include <thread>

struct fuse_session;

class FusePassthrough {
public:
    FusePassthrough() = default;
    FusePassthrough(const FusePassthrough&) = delete;
    FusePassthrough& operator=(const FusePassthrough&) = delete;
    ~FusePassthrough() { stop(); }

    // Mounts at `mount_point` (created) the file `backing`; 0 or a negative errno.
    int start(const std::string& mount_point, const std::string& backing);
    void stop();
    std::string file() const { return mount_ + "/data"; }

    int backing_fd() const { return fd_; }
    long long size() const { return size_; }

private:
    std::string mount_;
    int fd_ = -1;
    long long size_ = 0;
    fuse_session* session_ = nullptr;
    std::thread loop_;
};
