/*
 * Works out which bytes each kernel-module request moves and carries whole messages over a stream
 * socket. The shape function sorts a request code into three groups: plain values, known requests
 * with a record, and unknown codes. It then refines sizes and directions, reading counts out of
 * the record where the size varies. The socket functions loop until the full length has passed,
 * and the descriptor variants handle the first chunk themselves and leave the rest to the plain
 * loops. The hello exchange builds on those variants, and the peer check reads the credentials of
 * the connected socket.
 */
#include "common/kmod/qorin_kmod_wire.h"

#include "common/kmod/qorin_drive_records.h"
#include "common/kmod/qorin_kmod_ioctl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Copies bytes instead of casting, so the record needs no alignment. There is no bounds check
// here: callers compare record_avail with the struct size first.
uint64_t read_u64(const void* record, size_t off) {
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + off, sizeof(v));
    return v;
}

uint32_t read_u32(const void* record, size_t off) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + off, sizeof(v));
    return v;
}

bool is_value_request(uint32_t code) {
    switch (code) {
    case QORIN_IOC_DMA_RESET_BAR1:
    case QORIN_IOC_PAUSE_DG:
    case QORIN_IOC_REQUEUE_DG:
    case QORIN_IOC_DESTROY_VD:
    case QORIN_IOC_CHECK_VD:
    case QORIN_IOC_DESTROY_BLK_DEV:
    case QORIN_IOC_CLEAR_DBL_FWD:
    case QORIN_IOC_RESUME_DBL_FWD:
    case QORIN_IOC_DROP_CACHE_BLK_DEV:
        return true;
    default:
        return false;
    }
}

// Does not list the value requests, so it must be asked after is_value_request. A new request has
// to be added to one of the two lists, or the shape function answers -ENOTTY.
bool is_known_request(uint32_t code) {
    static constexpr uint32_t codes[] = {
        QORIN_IOC_GET_DMA_POOL, QORIN_IOC_GET_ADGQ_NR, QORIN_IOC_DMA_GET_PREALLOC, QORIN_IOC_DMA_SET_BAR1,
        QORIN_IOC_QUERY_PCI_NVME, QORIN_IOC_NVME_CMD_PASSTHRU, QORIN_IOC_WRITEZEROS_PCI_NVME,
        QORIN_IOC_RESET_PCI_NVME, QORIN_IOC_DEALLOC_PCI_NVME, QORIN_IOC_INTERNAL_IO_PCI_NVME,
        QORIN_IOC_CREATE_DG, QORIN_IOC_DESTROY_DG, QORIN_IOC_RESET_DG, QORIN_IOC_RESUME_DG,
        QORIN_IOC_OFFLINE_DG, QORIN_IOC_CREATE_VD, QORIN_IOC_ADD_DISK, QORIN_IOC_VD_UPDATE,
        QORIN_IOC_CTRL_STRIPECACHE, QORIN_IOC_CREATE_BLK_DEV, QORIN_IOC_RESET_BLK_DEV,
        QORIN_IOC_SETUP_DBL_FWD, QORIN_IOC_NVME_SET_PD_INFO, QORIN_IOC_NVME_UNSET_PD_INFO,
        QORIN_IOC_PAUSE_DBL_FWD, QORIN_IOC_GPU_PIN_BAR1, QORIN_IOC_GPU_UNPIN_BAR1, QORIN_IOC_SET_BAR1_RANGE,
        QORIN_IOC_CLEAR_BAR1_RANGE, QORIN_IOC_GPU_SETUP_NUMA, QORIN_IOC_CHECK_KMOD_VER,
        QORIN_IOC_GET_CPU_SOCKET_IDX_BY_NUMA, QORIN_IOC_GET_BAR1_PREALLOC};
    for (uint32_t c : codes)
        if (c == code) return true;
    return false;
}

}  // namespace

// The shape is meaningful only when the result is 0: a case that returns -EINVAL leaves it partly
// filled.
int qorin_kmod_wire_shape(uint32_t code, const void* record, size_t record_avail, QorinKmodWireShape* shape) {
    *shape = QorinKmodWireShape{};
    if (is_value_request(code)) {
        shape->by_value = true;
        return 0;
    }
    if (!is_known_request(code)) return -ENOTTY;  // as a device answers a request it does not know
    shape->record_len = qorin_ioc_size(code);
    // The direction comes from the code alone. The cases below may replace the length but leave
    // record_out as set here.
    shape->record_out = (qorin_ioc_dir(code) & QORIN_IOC_READ) != 0;
    switch (code) {
    case QORIN_IOC_DMA_GET_PREALLOC:
    case QORIN_IOC_GET_BAR1_PREALLOC:
        // The argument is the table itself; the code encodes only the size of its address.
        shape->record_len = sizeof(qorin_mem_addrs);
        break;
    // The record only points to the table, so the table's 111728 bytes travel as the extra buffer,
    // towards the module only.
    case QORIN_IOC_DMA_SET_BAR1:
        shape->record_len = sizeof(qorin_bar1_table_req);
        shape->extra_ptr_off = offsetof(qorin_bar1_table_req, table);
        shape->extra_len = sizeof(qorin_mem_addrs);
        shape->extra_in = true;
        break;
    case QORIN_IOC_RESUME_DG:
        shape->record_len = sizeof(qorin_dg_resume_req);
        break;
    case QORIN_IOC_PAUSE_DBL_FWD:
        shape->record_len = sizeof(qorin_dbl_fwd_pause_param);
        break;
    case QORIN_IOC_GPU_PIN_BAR1: {
        // Only the fixed part must be readable at this point, because the count inside it
        // determines the full length.
        if (record == nullptr || record_avail < sizeof(qorin_bar1_pin_req)) return -EINVAL;
        uint32_t count = read_u32(record, offsetof(qorin_bar1_pin_req, count));
        // Checked before the multiplication so that the sum fits the 32-bit record_len: the limit
        // of 262144 pages adds 2 MiB of entries.
        if (count > QORIN_KMOD_MAX_BAR1_PIN_PAGES) return -EINVAL;
        shape->record_len = sizeof(qorin_bar1_pin_req) + count * sizeof(uint64_t);
        break;
    }
    case QORIN_IOC_CREATE_VD: {
        if (record == nullptr || record_avail < sizeof(qorin_vd_ns_dev)) return -EINVAL;
        uint32_t n = read_u32(record, offsetof(qorin_vd_ns_dev, range_nr));
        if (n > QORIN_KMOD_MAX_VD_RANGES) return -EINVAL;
        shape->extra_ptr_off = offsetof(qorin_vd_ns_dev, ranges);
        shape->extra_len = n * sizeof(qorin_vd_range);
        // With no ranges nothing is read through the pointer, so a count of 0 is a valid request.
        shape->extra_in = n != 0;
        break;
    }
    case QORIN_IOC_INTERNAL_IO_PCI_NVME: {
        if (record == nullptr || record_avail < sizeof(qorin_internal_req)) return -EINVAL;
        auto type = static_cast<int32_t>(read_u32(record, offsetof(qorin_internal_req, type)));
        // Other types carry no data buffer, so their length field is not even looked at.
        if (type != QORIN_IIO_READ && type != QORIN_IIO_WRITE) break;
        uint64_t len = read_u64(record, offsetof(qorin_internal_req, length));
        if (len > QORIN_KMOD_WIRE_MAX_EXTRA) return -EINVAL;
        shape->extra_ptr_off = offsetof(qorin_internal_req, buf);
        shape->extra_len = len;
        // Directions are seen from the module: a write consumes the caller's buffer, a read fills
        // it.
        shape->extra_in = type == QORIN_IIO_WRITE;
        shape->extra_out = type == QORIN_IIO_READ;
        break;
    }
    case QORIN_IOC_NVME_CMD_PASSTHRU: {
        if (record == nullptr || record_avail < sizeof(qorin_pd_passthru_req)) return -EINVAL;
        const size_t cmd = offsetof(qorin_pd_passthru_req, cmd);
        uint32_t len = read_u32(record, cmd + offsetof(qorin_nvme_passthru_cmd, data_len));
        uint8_t opcode = static_cast<const uint8_t*>(record)[cmd];
        // Tested before the direction is known, so an oversized length is refused even for an
        // opcode that moves no data.
        if (len > QORIN_KMOD_WIRE_MAX_EXTRA) return -EINVAL;
        // The data direction of an NVMe command is in the two low bits of its opcode.
        shape->extra_ptr_off = cmd + offsetof(qorin_nvme_passthru_cmd, addr);
        shape->extra_len = len;
        shape->extra_in = (opcode & 1) != 0;
        shape->extra_out = (opcode & 2) != 0;
        // An opcode such as flush (0x00) has neither bit set, so a leftover data_len must not
        // announce bytes that nobody sends. Write (0x01) sets extra_in and read (0x02) sets
        // extra_out.
        if (!shape->extra_in && !shape->extra_out) shape->extra_len = 0;
        break;
    }
    default:
        break;
    }
    return 0;
}

int qorin_kmod_send_all(int fd, const void* buf, size_t len) {
    const auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE result instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int qorin_kmod_recv_all(int fd, void* buf, size_t len) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t n = ::recv(fd, p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        // A zero return means end of stream, since len is above 0 inside the loop. A call with len
        // 0 returns 0 without touching the socket.
        if (n == 0) return -EPIPE;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int qorin_kmod_recv_growing(int fd, std::vector<uint8_t>& buf, size_t len) {
    constexpr size_t CHUNK = 64 * 1024;
    buf.clear();
    while (buf.size() < len) {
        const size_t at = buf.size();
        // Makes room for one chunk at most. For len 100000 the first pass offers 65536 bytes; if
        // 1000 arrive, the next pass starts at 1000 and offers 65536 again.
        buf.resize(at + std::min(CHUNK, len - at));
        const ssize_t n = ::recv(fd, buf.data() + at, buf.size() - at, 0);
        // Saved before the resize, which may change errno.
        const int err = errno;
        // Trims the unused room, so buf.size() again equals the bytes received, also on an error
        // or EINTR, where nothing is added.
        buf.resize(at + static_cast<size_t>(std::max<ssize_t>(n, 0)));
        if (n < 0 && err == EINTR) continue;
        if (n < 0) return -err;
        if (n == 0) return -EPIPE;
    }
    return 0;
}

int qorin_kmod_send_with_fd(int fd, const void* buf, size_t len, int passed_fd) {
    iovec iov{const_cast<void*>(buf), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Without a descriptor msg_control stays null and the message goes as plain data.
    if (passed_fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passed_fd, sizeof(int));
    }
    ssize_t n;
    // An interrupted call has sent nothing, so repeating it cannot deliver the descriptor twice.
    do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    // The descriptor went with the first byte; the rest goes as plain data.
    return qorin_kmod_send_all(fd, static_cast<const uint8_t*>(buf) + n, len - static_cast<size_t>(n));
}

int qorin_kmod_recv_with_fd(int fd, void* buf, size_t len, int* passed_fd) {
    *passed_fd = -1;
    iovec iov{buf, len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    // MSG_CMSG_CLOEXEC sets close-on-exec as the descriptor arrives, leaving no gap in which a
    // fork and exec in another thread could inherit it.
    do n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0) return -errno;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(passed_fd, CMSG_DATA(c), sizeof(int));
    }
    // Judged only after the control data was read, so that a descriptor already taken can be
    // closed below.
    int rc = n == 0 ? -EPIPE : (msg.msg_flags & MSG_CTRUNC) ? -EPROTO : 0;
    if (rc == 0) rc = qorin_kmod_recv_all(fd, static_cast<uint8_t*>(buf) + n, len - static_cast<size_t>(n));
    // The caller owns the descriptor only when the result is 0.
    if (rc != 0 && *passed_fd >= 0) {
        ::close(*passed_fd);
        *passed_fd = -1;
    }
    return rc;
}

int qorin_kmod_send_hello(int fd, const QorinKmodWireHello& hello, int passed_fd) {
    return qorin_kmod_send_with_fd(fd, &hello, sizeof(hello), passed_fd);
}

int qorin_kmod_recv_hello(int fd, QorinKmodWireHello* hello, int* passed_fd) {
    const int rc = qorin_kmod_recv_with_fd(fd, hello, sizeof(*hello), passed_fd);
    if (rc != 0) return rc == -EPIPE ? -EPROTO : rc;  // a peer that hung up is no kernel module
    // Only the magic is checked; the status field is left for the caller to read.
    if (hello->magic == QORIN_KMOD_WIRE_MAGIC) return 0;
    // The receive succeeded, so the descriptor is still open and this function must close it
    // before refusing the hello.
    if (*passed_fd >= 0) ::close(*passed_fd);
    *passed_fd = -1;
    return -EPROTO;
}

int qorin_kmod_check_peer(int fd, pid_t* pid) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // For a connected Unix socket the kernel supplies these credentials, so they do not depend on
    // anything the peer writes in its messages.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -errno;
    if (cred.uid != 0 && cred.uid != ::geteuid()) return -EACCES;
    // Written only for an accepted peer; a caller that does not need the pid may pass null.
    if (pid != nullptr) *pid = cred.pid;
    return 0;
}
