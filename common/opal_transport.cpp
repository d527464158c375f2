/*
 * Carries TCG Opal exchanges to a drive as NVMe Security Send and Receive commands.
 * opal_snd_rcv_cmd_parse_chk runs a whole exchange: opal_send_recv sends the request, opal_recv
 * polls until the answer is ready, then the payload is parsed into tokens and the method status
 * becomes the result. The device opener and the sleep used between polls come from one
 * process-wide OpalPlatform, guarded by a mutex and filled with the real functions where a hook is
 * unset. Transport failures pass through as the transport gave them, positive for the NVMe
 * passthrough, while a malformed answer gives -EINVAL.
 */
#include "common/opal_transport.h"

#include "common/platform_root.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

// Set when an exchange fails in the transport and not cleared by a later success, so a non-zero
// value does not mean that the latest exchange failed.
std::atomic<int> nvme_error{0};

namespace {

std::mutex s_platform_mutex;
OpalPlatform s_platform;

void real_sleep_us(uint32_t us) {
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // nanosleep writes the time still left back into ts, so a signal resumes the pause instead of
    // restarting it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The Linux NVMe admin passthrough request (NVME_IOCTL_ADMIN_CMD), declared from the kernel's ABI.
// TODO(nvme admin calls): this one call moves behind the NVMe administration seam once that exists.
struct qorin_nvme_admin_cmd {
    uint8_t opcode;
    uint8_t flags;
    uint16_t rsvd1;
    uint32_t nsid;
    uint32_t cdw2;
    uint32_t cdw3;
    uint64_t metadata;
    uint64_t addr;
    uint32_t metadata_len;
    uint32_t data_len;
    uint32_t cdw10;
    uint32_t cdw11;
    uint32_t cdw12;
    uint32_t cdw13;
    uint32_t cdw14;
    uint32_t cdw15;
    uint32_t timeout_ms;
    uint32_t result;
};
// The size is part of the ioctl number below: 72 is 0x48, the second byte of 0xC0484E41. A changed
// layout would no longer match the request the kernel knows.
static_assert(sizeof(qorin_nvme_admin_cmd) == 72);
constexpr unsigned long QORIN_NVME_IOCTL_ADMIN_CMD = 0xC0484E41ul;
constexpr uint8_t NVME_ADMIN_SECURITY_SEND = 0x81;
constexpr uint8_t NVME_ADMIN_SECURITY_RECV = 0x82;

// Security Send or Receive on an NVMe node: 0, the NVMe status, or a positive errno.
int nvme_security_passthru(int fd, uint8_t opcode, uint8_t protocol, uint16_t comid, void* buf, uint32_t length) {
    qorin_nvme_admin_cmd cmd{};
    cmd.opcode = opcode;
    cmd.addr = reinterpret_cast<uintptr_t>(buf);
    cmd.data_len = length;
    // The protocol fills bits 31-24 and the ComID bits 23-8: protocol 1 with ComID 0x07FE gives
    // 0x0107FE00.
    cmd.cdw10 = static_cast<uint32_t>(protocol) << 24 | static_cast<uint32_t>(comid) << 8;
    // The length is needed twice: data_len sizes the kernel's buffer mapping, cdw11 tells the
    // drive.
    cmd.cdw11 = length;
    const int rc = ioctl(fd, QORIN_NVME_IOCTL_ADMIN_CMD, &cmd);
    return rc < 0 ? errno : rc;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

NvmePassthroughOpalTransport::~NvmePassthroughOpalTransport() {
    if (fd_ >= 0) close(fd_);
}

int NvmePassthroughOpalTransport::security_send(uint8_t protocol, uint16_t comid, const uint8_t* buf, uint32_t length) {
    return nvme_security_passthru(fd_, NVME_ADMIN_SECURITY_SEND, protocol, comid, const_cast<uint8_t*>(buf), length);
}

int NvmePassthroughOpalTransport::security_recv(uint8_t protocol, uint16_t comid, uint8_t* buf, uint32_t length) {
    return nvme_security_passthru(fd_, NVME_ADMIN_SECURITY_RECV, protocol, comid, buf, length);
}

// Every failure gives -ENODEV and leaves `out` untouched; `quiet` silences only the message for a
// failed open.
int opal_open_device_node(const std::string& path, bool quiet, std::unique_ptr<OpalTransport>& out) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!quiet) std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        return -ENODEV;
    }
    struct stat st {};
    const bool known = starts_with(path, qorin_platform_path("/dev/nvme")) ||
                       starts_with(path, qorin_platform_path("/dev/qpd")) ||
                       starts_with(path, qorin_platform_path("/dev/sd"));
    if (fstat(fd, &st) != 0 || !known) {
        close(fd);
        return -ENODEV;
    }
    // The transport owns the descriptor from here and closes it in its destructor.
    out = std::make_unique<NvmePassthroughOpalTransport>(fd);
    return 0;
}

void opal_set_platform(OpalPlatform platform) {
    std::lock_guard<std::mutex> g(s_platform_mutex);
    if (!platform.open) platform.open = opal_open_device_node;
    if (!platform.sleep_us) platform.sleep_us = real_sleep_us;
    s_platform = std::move(platform);
}

// The lock covers only the filling of empty hooks. The caller uses the returned reference without
// it, so the platform must not be replaced while another thread is still using it.
const OpalPlatform& opal_platform() {
    std::lock_guard<std::mutex> g(s_platform_mutex);
    if (!s_platform.open) s_platform.open = opal_open_device_node;
    if (!s_platform.sleep_us) s_platform.sleep_us = real_sleep_us;
    return s_platform;
}

int opal_send(OpalTransport& transport, uint8_t protocol, uint16_t comid, const uint8_t* buf, uint32_t length) {
    return transport.security_send(protocol, comid, buf, length);
}

int opal_recv(OpalTransport& transport, uint8_t protocol, uint16_t comid, uint8_t* buf, uint32_t length) {
    for (uint32_t attempt = 0; attempt < OPAL_RECV_MAX_POLLS; ++attempt) {
        // Clears what an earlier poll left, so a short transfer cannot be read together with old
        // header bytes.
        std::memset(buf, 0, length);
        const int rc = transport.security_recv(protocol, comid, buf, length);
        if (rc != 0) return rc;
        // A drive still building its answer reports outstanding data without a minimum transfer.
        if (length < OPAL_COMPACKET_MINTRANSFER + 4 || opal_get_be32(buf + OPAL_COMPACKET_OUTSTANDING) == 0 ||
            opal_get_be32(buf + OPAL_COMPACKET_MINTRANSFER) != 0)
            return 0;
        opal_platform().sleep_us(OPAL_RECV_POLL_US);
    }
    // Positive like the errno values of the passthrough, so callers test for non-zero, not for
    // negative.
    return ETIMEDOUT;
}

int opal_send_recv(OpalTransport& transport, uint8_t protocol, uint16_t comid, const uint8_t* req, uint32_t req_length,
                   uint8_t* resp, uint32_t resp_length) {
    const int rc = opal_send(transport, protocol, comid, req, req_length);
    if (rc != 0) return rc;
    return opal_recv(transport, protocol, comid, resp, resp_length);
}

int opal_snd_rcv_cmd_parse_chk(OpalTransport& transport, opal_io_state& io, bool end_of_session) {
    // Drops the previous answer's tokens first, so they cannot be taken for this one's if the
    // exchange fails.
    opal_put_all_tokens(io);
    const int rc = opal_send_recv(transport, OPAL_PROTOCOL_TCG, io.comid, io.req, io.size, io.resp, io.size);
    if (rc != 0) {
        nvme_error = rc;
        return rc;
    }
    const uint32_t compacket_len = opal_get_be32(io.resp + OPAL_COMPACKET_LENGTH);
    const uint32_t packet_len = opal_get_be32(io.resp + OPAL_PACKET_LENGTH);
    const uint32_t sub_len = opal_get_be32(io.resp + OPAL_SUBPACKET_LENGTH);
    // The three headers are nested, so a zero length in any of them means there is no payload to
    // parse.
    if (compacket_len == 0 || packet_len == 0 || sub_len == 0) return -EINVAL;
    // The session is forgotten once a non-empty answer arrives, even if parsing then fails; the
    // earlier returns keep both numbers.
    if (end_of_session) {
        io.hsn = 0;
        io.tsn = 0;
    }
    // The SubPacket must lie inside the buffer, whatever its header claims.
    if (sub_len > io.size - OPAL_PAYLOAD_OFFSET) return -EINVAL;
    const int parsed = opal_parse_data_payload(opal_resp_payload(io), sub_len, io.tokens.get(), OPAL_MAX_TOKENS,
                                               io.token_count);
    if (parsed < 0) {
        io.token_count = 0;
        return -EINVAL;
    }
    return opal_method_status(io.tokens.get(), io.token_count);
}

void opal_put_all_tokens(opal_io_state& io) { io.token_count = 0; }
