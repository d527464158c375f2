// One IPMI request to the BMC through the Linux IPMI device interface.
#pragma once

#include <linux/ipmi.h>

#include <cstdint>

struct led_ctx;

// The slave address of the BMC itself.
constexpr int BMC_SA = 0x20;
// How long a request waits for the BMC's answer. A BMC that never answers must not hold the LED
// pass, and with it the LED manager's mutex that drive code takes.
constexpr int IPMI_ANSWER_TIMEOUT_MS = 5000;

// The device calls of one request; replaceable so tests can stand in for the BMC.
struct ipmi_transport {
    // IPMICTL_SEND_COMMAND: 0, or -1 with errno.
    int (*send)(int fd, ipmi_req* req);
    // Waits at most `timeout_ms` for an answer: > 0 when one is there, 0 when the time ran out,
    // -1 with errno on failure.
    int (*wait)(int fd, int timeout_ms);
    // IPMICTL_RECEIVE_MSG_TRUNC: 0, or -1 with errno (EMSGSIZE: the answer was cut to the buffer and
    // is there).
    int (*receive)(int fd, ipmi_recv* recv);
};
extern const ipmi_transport ipmi_transport_linux;
extern const ipmi_transport* g_ipmi_transport;

// Sends one request (`datalen` bytes of `data`) and takes the answer: `*rlen` data bytes after the
// completion code are copied to `resp`, at most `resplen`. 0 when an answer came (a non-zero
// completion code is logged and the answer still given), else a negative value.
int ipmicmd(led_ctx* ctx, int sa, int lun, int netfn, int cmd, int datalen, const void* data, int resplen,
            int* rlen, void* resp);
