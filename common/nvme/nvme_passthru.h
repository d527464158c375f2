// The one way NVMe commands leave the platform layer: admin and I/O passthrough on an NVMe
// controller node (/dev/nvme<n>), namespace node (/dev/nvme<n>n<m>) or the kernel module's drive
// node (/dev/qpd<n>). On a production host the node is a character or block device and the command
// goes out as the Linux NVMe passthrough ioctl. On a simulated machine the kernel-module stand-in
// serves the node as a Unix stream socket and the same command travels as one framed request
// (below). libnvme helpers that would issue their own ioctl are not called: their commands are
// built with libnvme's types and constants and sent here, so the stand-in can answer them.
//
// Results of the passthrough calls follow the ioctl: 0; a positive NVMe status (status code type
// and code, with the DNR and MORE bits as the driver reports them); or a negative errno.
#pragma once

#include <nvme/ioctl.h>

#include <cstdint>
#include <memory>
#include <string>

// Opens a node (a machine path already under the platform root) with open(2) `flags`. A Unix
// socket is connected to as the stand-in's node; its server must run as root or as our uid.
// The descriptor, or a negative errno (nothing logged).
int qorin_nvme_open_node(const std::string& path, int flags);

// Sends `cmd`, whose addr and data_len describe the data buffer, and waits for its completion;
// `cmd->result` receives completion dword 0. The direction of the data follows the opcode's two low
// bits, as in the NVMe command set: 01b to the drive, 10b from the drive, 11b both.
int qorin_nvme_admin_passthru(int fd, nvme_passthru_cmd* cmd);
int qorin_nvme_io_passthru(int fd, nvme_passthru_cmd* cmd);

// The same on a worker thread with a time-out of `timeout_s` seconds (see common/base/thread_runner.h).
// The command and the data buffer are co-owned by the worker, so a call that overruns is detached
// and may still complete into `data` later: on -110 the buffer's content must not be read. `data`
// may be null when `data_len` is 0. `result` (may be null) receives dword 0 on completion.
int qorin_nvme_timed_passthru(int fd, bool admin, const nvme_passthru_cmd& cmd, std::shared_ptr<uint8_t> data,
                              uint32_t data_len, uint32_t* result, unsigned timeout_s);

// The stand-in's framing: {request, bytes to the drive} answered by {reply, bytes from the drive}.
inline constexpr uint32_t QORIN_NVME_WIRE_MAGIC = 0x514e5631;  // "QNV1"
inline constexpr uint32_t QORIN_NVME_WIRE_MAX_DATA = 16u << 20;

struct QorinNvmeWireRequest {
    uint32_t magic;
    uint32_t admin;          // 1 admin queue, 0 I/O queue
    nvme_passthru_cmd cmd;   // addr is meaningless to the server
    uint32_t data_out_len;   // bytes that follow, sent to the drive
    uint32_t data_in_len;    // bytes the caller takes back at most
};

struct QorinNvmeWireReply {
    int32_t status;   // as the passthrough result above
    uint32_t result;  // completion dword 0
    uint32_t data_len;
    uint32_t reserved;
};

// True when the opcode moves data to / from the drive.
constexpr bool qorin_nvme_data_out(uint8_t opcode) { return (opcode & 1) != 0; }
constexpr bool qorin_nvme_data_in(uint8_t opcode) { return (opcode & 2) != 0; }
