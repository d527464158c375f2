/*
 * Carries one request to the drive and brings its answer back as parsed tokens and a method
 * status. opal_snd_rcv_cmd_parse_chk drives the path: send, polled receive, length checks on the
 * three nested headers, atom parsing, status lookup. Transport failures come back as positive
 * numbers, while an empty or malformed answer is -EINVAL. The device opener and the sleep between
 * polls come from one process-wide platform record, whose missing members are filled with defaults
 * under a mutex.
 */
#include "common/opal/opal_transport.h"

#include "common/nvme/nvme_passthru.h"
#include "common/base/platform_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

std::atomic<int> nvme_error{0};

namespace {

// Covers replacing the platform and filling in its defaults. opal_platform hands out a reference
// that is used after the lock is released, so the platform must not be replaced while devices are
// in use.
std::mutex s_platform_mutex;
OpalPlatform s_platform;

void real_sleep_us(uint32_t us) {
    timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    // nanosleep writes the unslept rest back into ts, so a signal does not shorten the pause.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Security Send or Receive on an NVMe node: 0, the NVMe status, or a positive errno.
int nvme_security_passthru(int fd, uint8_t opcode, uint8_t protocol, uint16_t comid, void* buf, uint32_t length) {
    nvme_passthru_cmd cmd{};
    cmd.opcode = opcode;
    cmd.addr = reinterpret_cast<uintptr_t>(buf);
    cmd.data_len = length;
    // The protocol goes in the top byte and the ComID in the two below it: protocol 1 with ComID
    // 0x07FE gives 0x0107FE00.
    cmd.cdw10 = static_cast<uint32_t>(protocol) << 24 | static_cast<uint32_t>(comid) << 8;
    cmd.cdw11 = length;
    const int rc = qorin_nvme_admin_passthru(fd, &cmd);
    return rc < 0 ? -rc : rc;
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

NvmePassthroughOpalTransport::~NvmePassthroughOpalTransport() {
    if (fd_ >= 0) close(fd_);
}

int NvmePassthroughOpalTransport::security_send(uint8_t protocol, uint16_t comid, const uint8_t* buf, uint32_t length) {
    return nvme_security_passthru(fd_, nvme_admin_security_send, protocol, comid, const_cast<uint8_t*>(buf), length);
}

int NvmePassthroughOpalTransport::security_recv(uint8_t protocol, uint16_t comid, uint8_t* buf, uint32_t length) {
    return nvme_security_passthru(fd_, nvme_admin_security_recv, protocol, comid, buf, length);
}

int opal_open_device_node(const std::string& path, bool quiet, std::unique_ptr<OpalTransport>& out) {
    const int fd = qorin_nvme_open_node(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!quiet) std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(-fd));
        return -ENODEV;
    }
    struct stat st {};
    const bool known = starts_with(path, qorin_platform_path("/dev/nvme")) ||
                       starts_with(path, qorin_platform_path("/dev/qpd")) ||
                       starts_with(path, qorin_platform_path("/dev/sd"));
    if (fstat(fd, &st) != 0 || !known) {
        // No transport owns the descriptor yet, so it is closed by hand; once the transport below
        // is built, its destructor does that.
        close(fd);
        return -ENODEV;
    }
    out = std::make_unique<NvmePassthroughOpalTransport>(fd);
    return 0;
}

void opal_set_platform(OpalPlatform platform) {
    std::lock_guard<std::mutex> g(s_platform_mutex);
    if (!platform.open) platform.open = opal_open_device_node;
    if (!platform.sleep_us) platform.sleep_us = real_sleep_us;
    s_platform = std::move(platform);
}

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
        // Cleared on each attempt so that the header test below never sees bytes of an earlier
        // answer.
        std::memset(buf, 0, length);
        const int rc = transport.security_recv(protocol, comid, buf, length);
        if (rc != 0) return rc;
        // A drive still building its answer reports outstanding data without a minimum transfer.
        if (length < OPAL_COMPACKET_MINTRANSFER + 4 || opal_get_be32(buf + OPAL_COMPACKET_OUTSTANDING) == 0 ||
            opal_get_be32(buf + OPAL_COMPACKET_MINTRANSFER) != 0)
            return 0;
        opal_platform().sleep_us(OPAL_RECV_POLL_US);
    }
    return ETIMEDOUT;
}

int opal_send_recv(OpalTransport& transport, uint8_t protocol, uint16_t comid, const uint8_t* req, uint32_t req_length,
                   uint8_t* resp, uint32_t resp_length) {
    const int rc = opal_send(transport, protocol, comid, req, req_length);
    if (rc != 0) return rc;
    return opal_recv(transport, protocol, comid, resp, resp_length);
}

int opal_snd_rcv_cmd_parse_chk(OpalTransport& transport, opal_io_state& io, bool end_of_session) {
    opal_put_all_tokens(io);
    const int rc = opal_send_recv(transport, OPAL_PROTOCOL_TCG, io.comid, io.req, io.size, io.resp, io.size);
    if (rc != 0) {
        nvme_error = rc;
        return rc;
    }
    const uint32_t compacket_len = opal_get_be32(io.resp + OPAL_COMPACKET_LENGTH);
    const uint32_t packet_len = opal_get_be32(io.resp + OPAL_PACKET_LENGTH);
    const uint32_t sub_len = opal_get_be32(io.resp + OPAL_SUBPACKET_LENGTH);
    // An empty answer leaves the session numbers as they were. The clearing below comes before the
    // payload is parsed, so a malformed answer to EndOfSession still clears them.
    if (compacket_len == 0 || packet_len == 0 || sub_len == 0) return -EINVAL;
    if (end_of_session) {
        io.hsn = 0;
        io.tsn = 0;
    }
    // The SubPacket must lie inside the buffer, whatever its header claims.
    if (sub_len > io.size - OPAL_PAYLOAD_OFFSET) return -EINVAL;
    const int parsed = opal_parse_data_payload(opal_resp_payload(io), sub_len, io.tokens.get(), OPAL_MAX_TOKENS,
                                               io.token_count);
    if (parsed < 0) {
        // The parser leaves the number of tokens before the bad atom here; zero keeps callers from
        // using a partial answer.
        io.token_count = 0;
        return -EINVAL;
    }
    return opal_method_status(io.tokens.get(), io.token_count);
}

// Only the count is reset; the token array stays allocated for the next response.
void opal_put_all_tokens(opal_io_state& io) { io.token_count = 0; }
