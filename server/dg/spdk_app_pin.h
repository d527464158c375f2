// The SPDK application that serves a drive group, as the group holds it for the one thing it may do
// to it: kill it when it stops answering. The application is pinned with a pidfd when it takes the
// group over, and a kill goes only through that pidfd: a pid reused by another process after the
// application ended is never signalled.
//
// Which process asked: the takeover request names the asker by its pid in its own PID namespace
// (a container's application may be pid 1 there) and that namespace's inode; the kernel side lists
// the SPDK device's openers by their pids as the daemon sees them. That list lies in a page every
// application may write, so it only names candidates: one is taken only when the kernel shows it
// holding the SPDK device open.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class SpdkAppPin {
public:
    SpdkAppPin() = default;
    ~SpdkAppPin() { release(); }
    SpdkAppPin(const SpdkAppPin&) = delete;
    SpdkAppPin& operator=(const SpdkAppPin&) = delete;

    // Pins `pid`: 0, or -1 (nothing pinned) for a pid of 1 or less, this process's own, or one that
    // names no process.
    int pin(pid_t pid);
    void release();

    pid_t pid() const { return pid_; }
    // The pinned process has not ended (a zombie has ended).
    bool exists() const;
    // SIGKILL through the pidfd when the process exists, then waits at most `wait` for it to end.
    // 0 when sent, -1 otherwise.
    int kill(std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

private:
    pid_t pid_ = 0;
    int pidfd_ = -1;
};

// The processes that hold the SPDK control device at `dev_path` open, as the kernel shows them: a
// character device is held by a descriptor of its device number; the kernel-module stand-in's
// socket by a socket connected to it, found through the connections that its listener accepted
// (socket diagnostics, which name the peer and the socket file of each), asked in the network
// namespace of the process looked at (a container's may be its own). What the device is is read at
// construction; a socket's connections once per network namespace, at the first process looked at
// in it. Where they cannot be listed, no process holds the device.
class SpdkDeviceHolders {
public:
    explicit SpdkDeviceHolders(const std::string& dev_path);
    bool held_by(pid_t pid) const;

private:
    // The inodes of the sockets connected to the device in the network namespace of `pid`; null
    // when they cannot be listed (logged).
    const std::set<uint64_t>* peers_seen_by(pid_t pid) const;

    bool chr_ = false;
    dev_t rdev_ = 0;
    bool sock_ = false;
    dev_t sock_dev_ = 0;
    ino_t sock_ino_ = 0;
    mutable std::map<ino_t, std::set<uint64_t>> peers_;  // by network namespace inode
};

// The candidate (pid as this process sees it) that asked as `asked` in namespace `pidns`: the one
// among `candidates` whose pid in its own innermost PID namespace is `asked` in namespace `pidns`;
// without `pidns` (0: an asker that named none), the one whose pid, or innermost pid, is `asked`.
// -ESRCH when none is, -ENOTUNIQ when several distinct ones are (without `pidns`: two containers'
// pid 1, or a container's pid that is also a host process's), so that no guess pins the wrong one.
pid_t spdk_find_asker(pid_t asked, uint32_t pidns, const std::vector<int32_t>& candidates);

// The innermost-namespace pid of `pid` from /proc/<pid>/status ("NSpid:"); `pid` itself where the
// system lists no NSpid, -1 when the process cannot be read.
pid_t spdk_innermost_pid(pid_t pid);
