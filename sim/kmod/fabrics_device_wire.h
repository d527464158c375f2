// The framing of DIR/dev/nvme-fabrics on a simulated machine. On a real host a connect is one
// write(2) of the option string ("nqn=...,transport=tcp,traddr=...,...") to /dev/nvme-fabrics,
// which fails with the errno of the connect, and a read(2) of "instance=N,cntlid=M\n". The
// stand-in serves the device as a Unix stream socket (peers run as root or as its uid), one connect
// per connection: {request, option string} answered by {reply, answer text}.
#pragma once

#include <cstdint>

inline constexpr uint32_t NVMF_DEVICE_WIRE_MAGIC = 0x514e4631;  // "QNF1"
// The kernel takes one page of options at most.
inline constexpr uint32_t NVMF_DEVICE_MAX_OPTIONS = 4096;

struct NvmfDeviceWireRequest {
    uint32_t magic;
    uint32_t length;  // bytes of option string that follow
};

struct NvmfDeviceWireReply {
    int32_t result;   // 0, or the negative errno the write would fail with
    uint32_t length;  // bytes of answer that follow
};
