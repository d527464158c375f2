// How TCG Storage ComPackets travel to a drive and back: Security Send / Security Receive over a
// small transport interface, receive polling for responses the drive has not finished, and the
// exchange of one command with its method status.
//
// The transport is the seam to the device: the real one issues the NVMe admin passthrough on the
// device node; stand-ins (the TPer simulator) implement the same two calls. Which transport a path
// gets, and how polling sleeps, is chosen by the process-wide OpalPlatform.
#pragma once

#include "common/opal/opal_encoding.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Security protocols: 1 carries Level 0 discovery, sessions and methods; 2 the ComID management
// requests (TPer reset, Block SID, stack reset).
inline constexpr uint8_t OPAL_PROTOCOL_TCG = 1;
inline constexpr uint8_t OPAL_PROTOCOL_COMID_MGMT = 2;
inline constexpr uint16_t OPAL_LEVEL0_COMID = 0x0001;

// Receive polling: pause between attempts and the most attempts before giving up (about 15 s).
inline constexpr uint32_t OPAL_RECV_POLL_US = 15000;
inline constexpr uint32_t OPAL_RECV_MAX_POLLS = 1000;

// Security Send / Receive on one device. Both return 0, a positive NVMe status (status code in the
// low 8 bits, status type above) or a positive errno of the transport.
class OpalTransport {
public:
    virtual ~OpalTransport() = default;
    virtual int security_send(uint8_t protocol, uint16_t comid, const uint8_t* buf, uint32_t length) = 0;
    virtual int security_recv(uint8_t protocol, uint16_t comid, uint8_t* buf, uint32_t length) = 0;
};

// The transport over an NVMe device node's file descriptor (owned, closed on destruction).
class NvmePassthroughOpalTransport : public OpalTransport {
public:
    explicit NvmePassthroughOpalTransport(int fd) : fd_(fd) {}
    ~NvmePassthroughOpalTransport() override;
    NvmePassthroughOpalTransport(const NvmePassthroughOpalTransport&) = delete;
    NvmePassthroughOpalTransport& operator=(const NvmePassthroughOpalTransport&) = delete;
    int security_send(uint8_t protocol, uint16_t comid, const uint8_t* buf, uint32_t length) override;
    int security_recv(uint8_t protocol, uint16_t comid, uint8_t* buf, uint32_t length) override;

private:
    int fd_;
};

// Opens the transport for a device path: 0, or -19 when the node cannot be opened. `quiet` keeps
// an open failure off standard error.
using OpalTransportOpener = std::function<int(const std::string& path, bool quiet, std::unique_ptr<OpalTransport>& out)>;

struct OpalPlatform {
    OpalTransportOpener open;
    std::function<void(uint32_t microseconds)> sleep_us;
};

// The process-wide platform; empty members fall back to the device nodes and real sleeps.
// Set before any device is opened (tests and the drive emulator install their stand-ins here).
void opal_set_platform(OpalPlatform platform);
const OpalPlatform& opal_platform();

// The default opener: the node read-only, which must be an NVMe controller or namespace node or a
// physical-drive node under the platform root.
int opal_open_device_node(const std::string& path, bool quiet, std::unique_ptr<OpalTransport>& out);

// The library's last transport or open failure (kept for diagnosis; nothing reads it).
extern std::atomic<int> nvme_error;

// Security Send of `length` bytes: 0, a positive NVMe status or a positive errno.
int opal_send(OpalTransport& transport, uint8_t protocol, uint16_t comid, const uint8_t* buf, uint32_t length);
// Security Receive into `length` bytes, polled while the drive reports outstanding data without a
// minimum transfer; ETIMEDOUT (positive) after OPAL_RECV_MAX_POLLS attempts.
int opal_recv(OpalTransport& transport, uint8_t protocol, uint16_t comid, uint8_t* buf, uint32_t length);
int opal_send_recv(OpalTransport& transport, uint8_t protocol, uint16_t comid, const uint8_t* req, uint32_t req_length,
                   uint8_t* resp, uint32_t resp_length);

// Sends the prepared request of `io` on protocol 1 and its ComID, receives and parses the response
// into io.tokens and returns the method status (0, a TCG status, 137), -22 for an empty or
// malformed response, or the positive transport failure. With `end_of_session` the session numbers
// are cleared once a non-empty response has arrived.
int opal_snd_rcv_cmd_parse_chk(OpalTransport& transport, opal_io_state& io, bool end_of_session);

// Returns the parsed tokens of the last response.
void opal_put_all_tokens(opal_io_state& io);

// The payload of the last response (valid after a successful opal_snd_rcv_cmd_parse_chk).
inline const uint8_t* opal_resp_payload(const opal_io_state& io) { return io.resp + OPAL_PAYLOAD_OFFSET; }
