/*
 * Pairs each peer's process with a duplicate of the parts-file descriptor it is handed, so that
 * the peer's lock lives until both sides have closed. Peers enter the list in open_for and leave
 * it in release_ended or the destructor, which close the kept descriptors; one mutex guards the
 * list.
 */
#include "sim/kmod/kmod_host_memory_claims.h"

#include "common/kmod/qorin_spdk_page.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>


#include <algorithm>
#include <cerrno>

KmodHostMemoryClaims::~KmodHostMemoryClaims() {
    for (Peer& p : peers_) {
        if (p.pidfd >= 0) ::close(p.pidfd);
        if (p.parts_fd >= 0) ::close(p.parts_fd);
    }
}

int KmodHostMemoryClaims::open_for(pid_t pid) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    Peer p;
    p.pid = pid;
    p.who = qorin_spdk_holder_of(pid);
    p.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // A duplicate shares the open file description, and with it the peer's lock; a second open
    // would hold none of it.
    p.parts_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (p.parts_fd < 0) {
        const int rc = -errno;
        if (p.pidfd >= 0) ::close(p.pidfd);
        ::close(fd);
        return rc;
    }
    std::lock_guard<std::mutex> g(lock_);
    peers_.push_back(p);
    return fd;
}

bool KmodHostMemoryClaims::ended(const Peer& p) {
    if (p.pidfd >= 0) {
        pollfd f{p.pidfd, POLLIN, 0};
        // A pidfd turns readable once its process exits; the zero timeout keeps this from
        // blocking.
        return ::poll(&f, 1, 0) > 0;
    }
    // Without a pidfd, only ESRCH counts as ended: EPERM still means a live process.
    return ::kill(p.pid, 0) != 0 && errno == ESRCH;
}

void KmodHostMemoryClaims::release_ended(const spdk_ipc_page* page) {
    auto named = [page](const spdk_dg_holder& who) {
        // Otherwise a zero pid could match a zeroed holder record.
        if (who.pid == 0) return false;
        for (uint32_t d = 0; d < QORIN_MAX_DG; ++d) {
            const spdk_dg_holder h = qorin_spdk_holder(page, d);
            if (h.pid == who.pid && h.pidns == who.pidns) return true;
        }
        return false;
    };
    std::vector<Peer> gone;
    {
        std::lock_guard<std::mutex> g(lock_);
        auto keep = std::stable_partition(peers_.begin(), peers_.end(),
                                          [&](const Peer& p) { return !ended(p) || named(p.who); });
        // Moved out under the lock, closed after it.
        gone.assign(keep, peers_.end());
        peers_.erase(keep, peers_.end());
    }
    for (Peer& p : gone) {
        if (p.pidfd >= 0) ::close(p.pidfd);
        ::close(p.parts_fd);
    }
}

size_t KmodHostMemoryClaims::kept_ended() const {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(), ended));
}
