#define FUSE_USE_VERSION 312

#include "sim/fuse/fuse_mount.h"

#include <fuse_lowlevel.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

// Ends a worker's read of the device at stop (a handler without restart: the read returns EINTR).
int wake_signal() { return SIGRTMIN + 5; }
void on_wake_signal(int) {}

// Mounts stacked at one point by runs that each ended without unmounting go one by one.
constexpr int MAX_STALE_MOUNTS = 64;

}  // namespace

bool fuse_mount_point(const std::string& path) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    while (std::getline(info, line)) {
        // Field 5 is the mount point.
        size_t pos = 0;
        for (int i = 0; i < 4 && pos != std::string::npos; ++i) pos = line.find(' ', pos + 1);
        if (pos == std::string::npos) continue;
        size_t end = line.find(' ', pos + 1);
        if (line.substr(pos + 1, end - pos - 1) == path) return true;
    }
    return false;
}

FuseMount::FuseMount(std::string who) : who_(std::move(who)) {}

FuseMount::~FuseMount() { stop(); }

int FuseMount::mount(fuse_session* session, const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    for (int i = 0; i < MAX_STALE_MOUNTS && fuse_mount_point(path); ++i) {
        spdlog::warn("{}: removing a stale mount at {}", who_, path);
        if (::umount2(path.c_str(), MNT_DETACH) != 0) {
            spdlog::warn("{}: cannot unmount {}: {}", who_, path, std::strerror(errno));
            break;
        }
    }
    std::filesystem::create_directories(path, ec);
    if (fuse_session_mount(session, path.c_str()) != 0) {
        spdlog::error("{}: cannot mount {} (is FUSE available?)", who_, path);
        return -ENODEV;
    }
    static const bool handler = [] {
        struct sigaction sa{};
        sa.sa_handler = on_wake_signal;
        sigemptyset(&sa.sa_mask);
        return ::sigaction(wake_signal(), &sa, nullptr) == 0;
    }();
    if (!handler) spdlog::warn("{}: no wake-up signal for stopping: {}", who_, std::strerror(errno));
    session_ = session;
    stopped_ = false;
    return 0;
}

void FuseMount::run(unsigned count, std::function<void()> body) {
    if (!body) body = [this] { serve(); };
    running_.fetch_add(count, std::memory_order_acq_rel);
    for (unsigned i = 0; i < count; ++i)
        workers_.emplace_back([this, body] {
            sigset_t wake;
            sigemptyset(&wake);
            sigaddset(&wake, wake_signal());
            ::pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
            body();
            running_.fetch_sub(1, std::memory_order_acq_rel);
        });
}

int FuseMount::receive(fuse_buf* buf) {
    if (fuse_session_exited(session_)) return 0;
    const int res = fuse_session_receive_buf(session_, buf);
    return res < 0 && res != -EINTR && res != -EAGAIN ? 0 : res;
}

void FuseMount::serve() {
    fuse_buf buf{};
    for (;;) {
        const int res = receive(&buf);
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) break;
        fuse_session_process_buf(session_, &buf);
    }
    std::free(buf.mem);
    // One worker seeing the end (an unmount from outside) ends the session for the others.
    fuse_session_exit(session_);
}

void FuseMount::stop(const std::function<void()>& wake) {
    if (session_ == nullptr || stopped_) return;
    fuse_session_exit(session_);
    if (wake) wake();
    // A signal sent just before a worker enters its read is lost: it is sent again until all left.
    while (running_.load(std::memory_order_acquire) != 0) {
        for (auto& w : workers_) ::pthread_kill(w.native_handle(), wake_signal());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& w : workers_) w.join();
    workers_.clear();
    fuse_session_unmount(session_);
    stopped_ = true;
}
