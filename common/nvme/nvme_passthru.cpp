/*
 * Carries an NVMe command to a node either as the Linux ioctl or, when the descriptor is a Unix
 * socket, as a framed request and reply. qorin_nvme_open_node can return either kind, and passthru
 * tells them apart with fstat on each command, so callers treat both alike. The timed call wraps
 * the same path in a TimedCommand that a worker shares.
 */
#include "common/nvme/nvme_passthru.h"

#include "common/kmod/qorin_kmod_wire.h"
#include "common/base/run_thread.h"
#include "common/base/thread_runner.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int connect_node(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating zero must both fit into sun_path; a longer path is refused, not
    // cut.
    if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ? -errno : 0;
    // The peer is checked before the descriptor is handed out, so no command reaches a server that
    // fails the check.
    if (rc == 0) rc = qorin_kmod_check_peer(fd, nullptr);
    if (rc != 0) {
        ::close(fd);
        return rc;
    }
    return fd;
}

int socket_passthru(int fd, bool admin, nvme_passthru_cmd* cmd) {
    auto* data = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(cmd->addr));
    // Both checks come before the first byte is sent, so a refused command leaves the connection
    // usable.
    if (cmd->data_len > QORIN_NVME_WIRE_MAX_DATA) return -EINVAL;
    if (cmd->data_len != 0 && data == nullptr) return -EFAULT;
    QorinNvmeWireRequest req{};
    req.magic = QORIN_NVME_WIRE_MAGIC;
    req.admin = admin ? 1 : 0;
    req.cmd = *cmd;
    req.cmd.addr = 0;
    // Identify, opcode 0x06, ends in 10b and only takes data back; a write, 0x01, only sends it.
    req.data_out_len = qorin_nvme_data_out(cmd->opcode) ? cmd->data_len : 0;
    req.data_in_len = qorin_nvme_data_in(cmd->opcode) ? cmd->data_len : 0;
    int rc = qorin_kmod_send_all(fd, &req, sizeof(req));
    if (rc == 0 && req.data_out_len != 0) rc = qorin_kmod_send_all(fd, data, req.data_out_len);
    QorinNvmeWireReply rep{};
    if (rc == 0) rc = qorin_kmod_recv_all(fd, &rep, sizeof(rep));
    // A reply longer than announced would overrun the caller's buffer, so it is refused before its
    // data is read.
    if (rc == 0 && rep.data_len > req.data_in_len) rc = -EPROTO;
    if (rc == 0 && rep.data_len != 0) rc = qorin_kmod_recv_all(fd, data, rep.data_len);
    if (rc != 0) {
        // Out of step with the server: no later command may read this one's bytes.
        ::shutdown(fd, SHUT_RDWR);
        return rc == -EPIPE || rc == -EPROTO ? -EIO : rc;
    }
    // Reached also with a positive NVMe status, so dword 0 is delivered for commands that the
    // drive rejected.
    cmd->result = rep.result;
    return rep.status;
}

int passthru(int fd, bool admin, nvme_passthru_cmd* cmd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return -errno;
    if (S_ISSOCK(st.st_mode)) return socket_passthru(fd, admin, cmd);
    int rc = ::ioctl(fd, admin ? NVME_IOCTL_ADMIN_CMD : NVME_IOCTL_IO_CMD, cmd);
    // The ioctl itself returns a positive NVMe status, which passes through unchanged; only -1 is
    // turned into an errno.
    return rc < 0 ? -errno : rc;
}

// A timed command and its buffer, co-owned by the caller and the worker.
struct TimedCommand {
    nvme_passthru_cmd cmd{};
    std::shared_ptr<uint8_t> data;
    bool admin = true;
};

int run_timed(std::shared_ptr<TimedCommand> call, int fd) {
    // The address is taken from the co-owned buffer, replacing whatever the caller's command held,
    // so it stays valid for as long as the worker keeps `call`.
    call->cmd.addr = reinterpret_cast<uintptr_t>(call->data.get());
    return passthru(fd, call->admin, &call->cmd);
}

}  // namespace

int qorin_nvme_open_node(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return fd;
    // Saved at once, since the stat below may overwrite errno.
    int err = errno;
    // open(2) of a socket fails with ENXIO: that is the stand-in's node.
    struct stat st{};
    if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return connect_node(path);
    return -err;
}

int qorin_nvme_admin_passthru(int fd, nvme_passthru_cmd* cmd) { return passthru(fd, true, cmd); }

int qorin_nvme_io_passthru(int fd, nvme_passthru_cmd* cmd) { return passthru(fd, false, cmd); }

int qorin_nvme_timed_passthru(int fd, bool admin, const nvme_passthru_cmd& cmd, std::shared_ptr<uint8_t> data,
                              uint32_t data_len, uint32_t* result, unsigned timeout_s) {
    std::shared_ptr<TimedCommand> call;
    try {
        call = retry_new_shared<TimedCommand>();
    } catch (...) {
        return -ENOMEM;
    }
    call->cmd = cmd;
    // The `data_len` argument overrides the length in the caller's command, which is copied and
    // never changed.
    call->cmd.data_len = data_len;
    call->data = std::move(data);
    call->admin = admin;
    int rc = call_with_timeout(timeout_s, call, run_timed, call, TimedCallFd(fd));
    // The worker has finished unless the call timed out or could not start.
    if (rc >= 0 && result != nullptr) *result = call->cmd.result;
    return rc;
}
