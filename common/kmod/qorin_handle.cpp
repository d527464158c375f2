#include "common/kmod/qorin_handle.h"

#include "common/base/platform_root.h"
#include "common/kmod/qorin_kmod_wake.h"
#include "common/kmod/qorin_kmod_wire.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

inline constexpr int QORIN_MAP_FLAGS = MAP_SHARED | MAP_LOCKED | MAP_NORESERVE | MAP_POPULATE;
static_assert(QORIN_MAP_FLAGS == 0xE001);

// Connects to the stand-in's control socket and takes its arena descriptor. Sets errno on failure.
std::shared_ptr<QorinHandle> open_emulated(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return {};
    }
    std::strcpy(addr.sun_path, path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    int rc = 0;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) rc = -errno;
    if (rc == 0) rc = qorin_kmod_check_peer(fd, nullptr);
    QorinKmodWireHello hello{};
    int arena_fd = -1;
    if (rc == 0) rc = qorin_kmod_recv_hello(fd, &hello, &arena_fd);
    if (rc == 0 && hello.status != 0) rc = hello.status < 0 ? hello.status : -EPROTO;
    if (rc == 0 && arena_fd < 0) rc = -EPROTO;
    if (rc != 0) {
        if (arena_fd >= 0) ::close(arena_fd);
        ::close(fd);
        errno = -rc;
        return {};
    }
    return std::make_shared<QorinHandle>(fd, arena_fd);
}

int emulated_request(QorinHandle& h, uint32_t code, unsigned long arg, const QorinKmodGate& gate) {
    QorinKmodWireShape shape;
    void* record = reinterpret_cast<void*>(arg);
    int rc = qorin_kmod_wire_shape(code, nullptr, 0, &shape);
    if (rc == 0 && shape.by_value) {
        record = nullptr;
    } else if (rc != -ENOTTY) {
        if (record == nullptr) return -EFAULT;
        rc = qorin_kmod_wire_shape(code, record, SIZE_MAX, &shape);
    }
    if (rc != 0) return rc;

    uint8_t* extra = nullptr;
    if (shape.extra_len != 0) {
        uint64_t p;
        std::memcpy(&p, static_cast<uint8_t*>(record) + shape.extra_ptr_off, sizeof(p));
        extra = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p));
        if (extra == nullptr) return -EFAULT;
    }
    QorinKmodWireRequest req{code, shape.record_len, shape.by_value ? static_cast<uint64_t>(arg) : 0,
                             shape.extra_in || shape.extra_out ? shape.extra_len : 0};

    std::lock_guard<std::mutex> g(h.wire_lock);
    if (gate && !gate()) return -ENODEV;
    rc = qorin_kmod_send_all(h.fd, &req, sizeof(req));
    if (rc == 0 && req.record_len) rc = qorin_kmod_send_all(h.fd, record, req.record_len);
    if (rc == 0 && req.extra_len) {
        // Data the module only writes still travels zeroed, so both sides keep one framing rule.
        if (shape.extra_in) {
            rc = qorin_kmod_send_all(h.fd, extra, req.extra_len);
        } else {
            std::vector<uint8_t> zero(req.extra_len);
            rc = qorin_kmod_send_all(h.fd, zero.data(), zero.size());
        }
    }
    QorinKmodWireReply rep{};
    if (rc == 0) rc = qorin_kmod_recv_all(h.fd, &rep, sizeof(rep));
    // Outputs are written only on success; a failed reply carries no bytes.
    const bool ok = rep.result == 0;
    if (rc == 0 && (rep.record_len != (ok && shape.record_out ? req.record_len : 0) ||
                    rep.extra_len != (ok && shape.extra_out ? req.extra_len : 0)))
        rc = -EPROTO;
    if (rc == 0 && rep.record_len) rc = qorin_kmod_recv_all(h.fd, record, rep.record_len);
    if (rc == 0 && rep.extra_len) rc = qorin_kmod_recv_all(h.fd, extra, rep.extra_len);
    if (rc != 0) {
        // The stream is out of step with the server: no later request may read this one's bytes.
        ::shutdown(h.fd, SHUT_RDWR);
        return rc == -EPIPE || rc == -EPROTO ? -EIO : rc;
    }
    return rep.result;
}

}  // namespace

QorinHandle::~QorinHandle() {
    // The wake page stays: warps of a frozen engine may still ring it (qorin_kmod_wake_page).
    if (arena_fd >= 0) ::close(arena_fd);
    if (fd >= 0) ::close(fd);
}

std::shared_ptr<QorinHandle> qorin_os_open(const char* path) {
    int fd = ::open(path, O_RDWR);
    if (fd >= 0) return std::make_shared<QorinHandle>(fd);
    // open(2) of a socket fails with ENXIO: that is the stand-in's control device.
    struct stat st{};
    if (errno == ENXIO && ::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return open_emulated(path);
    return {};
}

std::shared_ptr<QorinHandle> qorin_os_open_server() {
    return qorin_os_open(qorin_platform_path(QORIN_CONTROL_DEV_PATH).c_str());
}

std::shared_ptr<QorinHandle> qorin_os_open_core(int controller_id) {
    std::string path = qorin_platform_path(QORIN_CONTROL_DEV_PATH) + std::to_string(controller_id);
    return qorin_os_open(path.c_str());
}

int qorin_kmod_request(QorinHandle& handle, uint32_t code, unsigned long arg, const QorinKmodGate& gate) {
    if (handle.arena_fd >= 0) return emulated_request(handle, code, arg, gate);
    if (gate && !gate()) return -ENODEV;
    int rc = ::ioctl(handle.fd, code, arg);
    return rc < 0 ? -errno : rc;
}

QorinKmodWakePage* qorin_kmod_wake_page(QorinHandle& handle) {
    if (handle.arena_fd < 0) return nullptr;
    std::lock_guard<std::mutex> g(handle.wire_lock);
    if (handle.wake != nullptr) return static_cast<QorinKmodWakePage*>(handle.wake);
    // Mapped once per arena and never unmapped: after a freeze the engine's warps keep running past
    // the end of the handle they were launched with, until the process ends.
    struct stat st{};
    if (::fstat(handle.arena_fd, &st) != 0) return nullptr;
    static std::mutex lock;
    static std::map<std::pair<dev_t, ino_t>, void*> pages;
    std::lock_guard<std::mutex> pg(lock);
    void*& page = pages[{st.st_dev, st.st_ino}];
    if (page == nullptr) {
        void* p = ::mmap(nullptr, QORIN_PAGE_LEN, PROT_READ | PROT_WRITE, MAP_SHARED, handle.arena_fd, 0);
        if (p == MAP_FAILED) return nullptr;
        page = p;
    }
    handle.wake = page;
    return static_cast<QorinKmodWakePage*>(page);
}

void* qorin_os_map_address(const std::shared_ptr<QorinHandle>& handle, qorin_addr_t addr, size_t len) {
    if (addr == 0) return nullptr;
    int fd = handle->fd;
    int flags = QORIN_MAP_FLAGS;
    if (handle->arena_fd >= 0) {
        // The module's pages are kernel memory that never swaps, whatever the flag says; the
        // stand-in's arena is shared memory, and locking it would only meet the memlock limit of
        // an unprivileged test run.
        fd = handle->arena_fd;
        flags &= ~MAP_LOCKED;
        // The module maps only memory it owns; a shared mapping past the arena's end would succeed
        // here and fault at the first touch.
        struct stat st{};
        if (::fstat(fd, &st) != 0 || addr > static_cast<uint64_t>(st.st_size) ||
            len > static_cast<uint64_t>(st.st_size) - addr)
            return nullptr;
    }
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, flags, fd, static_cast<off_t>(addr));
    return p == MAP_FAILED ? nullptr : p;
}

void qorin_os_unmap_address(const std::shared_ptr<QorinHandle>& /*handle*/, void* addr, size_t len) {
    if (addr != nullptr) ::munmap(addr, len);
}
