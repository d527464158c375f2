// An open control device of the kernel module, and the two ways to reach it: a character device
// (ioctl and mmap, the production host) or a Unix socket served by the kernel-module stand-in on a
// simulated machine (framed requests, mmap of the arena descriptor it hands over).
#pragma once

#include "common/kmod/qorin_kernel_records.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

inline constexpr const char* QORIN_CONTROL_DEV_PATH = "/dev/qorin";

class QorinHandle {
public:
    explicit QorinHandle(int fd, int arena_fd = -1) : fd(fd), arena_fd(arena_fd) {}
    QorinHandle(const QorinHandle&) = delete;
    QorinHandle& operator=(const QorinHandle&) = delete;
    virtual ~QorinHandle();

    int fd = -1;        // -1 = not open
    int arena_fd = -1;  // the stand-in's memory arena; -1 on a real device
    void* wake = nullptr;  // the arena's wake page once asked for; outlives the handle (qorin_kmod_wake.h)
    // One framed request at a time on a stand-in socket (and the wake page mapping); a real device
    // needs no lock.
    std::mutex wire_lock;
};

// Opens `path` (already under the platform root) read-write. A Unix socket is connected to as the
// stand-in's control device: the peer must run as root or as our uid. Empty pointer on failure,
// nothing logged (callers report).
std::shared_ptr<QorinHandle> qorin_os_open(const char* path);
// The management daemon's control device.
std::shared_ptr<QorinHandle> qorin_os_open_server();
// The control device of one GPU controller: "/dev/qorin" followed by the decimal id.
std::shared_ptr<QorinHandle> qorin_os_open_core(int controller_id);

// Says whether a request may still go. It is asked where the handle orders its requests (on a
// stand-in socket, once the request's turn has come; on a device, just before the ioctl), so a
// request that waited behind others is judged then, not when it was made.
using QorinKmodGate = std::function<bool()>;

// Issues request `code` with `arg` (an address or, for value requests, the value itself), as
// ioctl(2) does. Returns the request's non-negative result, or minus the errno; -19 (ENODEV),
// with nothing sent, when `gate` is given and says no.
int qorin_kmod_request(QorinHandle& handle, uint32_t code, unsigned long arg, const QorinKmodGate& gate = {});

// Maps `len` bytes of the module area at physical address `addr`; null for address 0 (no such
// area) or when mmap fails.
void* qorin_os_map_address(const std::shared_ptr<QorinHandle>& handle, qorin_addr_t addr, size_t len);
void qorin_os_unmap_address(const std::shared_ptr<QorinHandle>& handle, void* addr, size_t len);
