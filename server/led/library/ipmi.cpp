/*
 * Carries out an IPMI request as one blocking exchange: open the first device node that works,
 * send, wait with a time limit, receive, close. The device calls go through g_ipmi_transport, so a
 * replacement sees the same order of calls. The answer lands in a local buffer with room for the
 * completion code, and the caller gets what follows that code.
 */
#include "server/led/library/ipmi.h"

#include "server/led/library/led_context.h"
#include "server/led/library/led_log.h"
#include "server/led/library/led_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* const IPMI_NODES[] = {"/dev/ipmi0", "/dev/ipmidev/0", "/dev/ipmidev0", "/dev/bmc"};

int linux_send(int fd, ipmi_req* req) { return ioctl(fd, IPMICTL_SEND_COMMAND, req); }

int linux_wait(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    int rc = poll(&p, 1, timeout_ms);
    return rc < 0 ? -1 : rc;
}

int linux_receive(int fd, ipmi_recv* recv) { return ioctl(fd, IPMICTL_RECEIVE_MSG_TRUNC, recv); }

int open_ipmi_device() {
    for (const char* node : IPMI_NODES) {
        int fd = led_open(node, O_RDWR);
        if (fd >= 0) return fd;
    }
    return -1;
}

}  // namespace

const ipmi_transport ipmi_transport_linux = {linux_send, linux_wait, linux_receive};
const ipmi_transport* g_ipmi_transport = &ipmi_transport_linux;

int ipmicmd(led_ctx* ctx, int sa, int lun, int netfn, int cmd, int datalen, const void* data, int resplen,
            int* rlen, void* resp) {
    *rlen = 0;
    if (datalen < 0 || resplen < 0) return -1;
    int fd = open_ipmi_device();
    if (fd < 0) return -1;

    ipmi_system_interface_addr bmc_addr{};
    ipmi_ipmb_addr ipmb_addr{};
    ipmi_req req{};
    // The lun goes into the IPMB address; for the BMC itself it is not used. Both address structs
    // live outside the branches because req.addr points at one of them until the send is done.
    if (sa == BMC_SA) {
        bmc_addr.addr_type = IPMI_SYSTEM_INTERFACE_ADDR_TYPE;
        bmc_addr.channel = IPMI_BMC_CHANNEL;
        req.addr = reinterpret_cast<unsigned char*>(&bmc_addr);
        req.addr_len = sizeof(bmc_addr);
    } else {
        ipmb_addr.addr_type = IPMI_IPMB_ADDR_TYPE;
        ipmb_addr.channel = 0;
        ipmb_addr.slave_addr = static_cast<unsigned char>(sa);
        ipmb_addr.lun = static_cast<unsigned char>(lun);
        req.addr = reinterpret_cast<unsigned char*>(&ipmb_addr);
        req.addr_len = sizeof(ipmb_addr);
    }
    req.msgid = ++ctx->ipmi_msgid;
    req.msg.netfn = static_cast<unsigned char>(netfn);
    req.msg.cmd = static_cast<unsigned char>(cmd);
    req.msg.data_len = static_cast<unsigned short>(datalen);
    req.msg.data = static_cast<unsigned char*>(const_cast<void*>(data));

    if (g_ipmi_transport->send(fd, &req) < 0) {
        // errno is saved at once, as fprintf and close may change it.
        int err = errno;
        fprintf(stderr, "send: %s\n", strerror(err));
        close(fd);
        return -err;
    }

    int ready = g_ipmi_transport->wait(fd, IPMI_ANSWER_TIMEOUT_MS);
    // A time-out and a failed wait both end here: the first returns -ETIMEDOUT, the second the
    // wait's own negative value.
    if (ready <= 0) {
        int err = ready == 0 ? ETIMEDOUT : errno;
        fprintf(stderr, "select: %s\n", strerror(err));
        close(fd);
        return ready < 0 ? ready : -ETIMEDOUT;
    }

    // One byte more than asked for: the completion code comes first.
    std::vector<unsigned char> buf(static_cast<size_t>(resplen) + 1, 0);
    ipmi_addr from{};
    ipmi_recv recv{};
    recv.addr = reinterpret_cast<unsigned char*>(&from);
    recv.addr_len = sizeof(from);
    recv.msg.data = buf.data();
    recv.msg.data_len = static_cast<unsigned short>(buf.size());
    if (g_ipmi_transport->receive(fd, &recv) < 0) {
        int err = errno;
        if (err != EMSGSIZE) {
            lib_log(ctx, LED_LOG_LEVEL_INFO, "%s\n", strerror(err));
            close(fd);
            return -err;
        }
        lib_log(ctx, LED_LOG_LEVEL_INFO, "too short..\n");
    }
    close(fd);

    // The length is capped at the buffer, so the copy below stays within resplen: with resplen 20
    // the buffer has 21 bytes, and a full answer gives an rlen of 20.
    size_t received = std::min<size_t>(recv.msg.data_len, buf.size());
    if (received == 0) {
        // Not even a completion code: no answer to give.
        lib_log(ctx, LED_LOG_LEVEL_INFO, "IPMI: empty answer\n");
        return -EPROTO;
    }
    // The code is logged but not passed on, so a caller has to judge from rlen and the data
    // whether the request worked.
    if (buf[0] != 0) lib_log(ctx, LED_LOG_LEVEL_DEBUG, "IPMI Error: %.2x\n", buf[0]);
    *rlen = static_cast<int>(received - 1);
    memcpy(resp, buf.data() + 1, received - 1);
    return 0;
}
