// A FUSE file system's mount and the threads that serve it (libfuse3), for the stand-ins that show
// themselves as file systems. Starting removes what earlier runs left mounted at the mount point
// (mounts stacked there too). Stopping ends the session, wakes every worker out of its read of the
// device by a signal until each has left, joins them, and only then unmounts and closes the device:
// a copy of the mount in another mount namespace (a container, `unshare -m`) keeps the connection
// open, so neither the unmount nor the session's end would wake a worker, and a worker reading a
// closed descriptor whose number was reused would read another file.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct fuse_session;
struct fuse_buf;

class FuseMount {
public:
    explicit FuseMount(std::string who);  // names the file system in log lines
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    ~FuseMount();

    // Mounts `session` (still the caller's to destroy, after stop) at `path`. 0 or -ENODEV (logged).
    int mount(fuse_session* session, const std::string& path);
    // Starts `count` workers, each running `body`, or serve() without one.
    void run(unsigned count, std::function<void()> body = {});
    // A worker's plain loop: reads and processes requests until the mount ends.
    void serve();
    // Reads one request into `buf`: above 0 when one was read; 0 when the mount ends (stopped,
    // unmounted, or the device failed); -EINTR or -EAGAIN to try again.
    int receive(fuse_buf* buf);
    // No new requests: workers woken and joined (`wake` is called first, once the session has ended,
    // for workers waiting on something of the caller's), the mount gone and the device closed.
    void stop(const std::function<void()>& wake = {});
    bool mounted() const { return session_ != nullptr && !stopped_; }

private:
    const std::string who_;
    fuse_session* session_ = nullptr;
    bool stopped_ = false;
    std::vector<std::thread> workers_;
    std::atomic<unsigned> running_{0};
};

// Whether `path` is a mount point of this process's mount namespace.
bool fuse_mount_point(const std::string& path);
