// The framing of requests towards the kernel-module stand-in (its records, QorinKmodWireHello,
// QorinKmodWireRequest and QorinKmodWireReply, are in qorin_shared_records.h): request shapes and
// whole-message socket I/O.
#pragma once

#include "common/kmod/qorin_shared_records.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

// Largest buffers a request may carry, so that neither side allocates what a peer claims blindly.
inline constexpr uint32_t QORIN_KMOD_WIRE_MAX_RECORD = 4u << 20;
inline constexpr uint64_t QORIN_KMOD_WIRE_MAX_EXTRA = 16u << 20;
inline constexpr uint32_t QORIN_KMOD_MAX_BAR1_PIN_PAGES = 1u << 18;
inline constexpr uint32_t QORIN_KMOD_MAX_VD_RANGES = 1u << 16;

// What a request moves, derived from its code and (for variable shapes) from its record.
struct QorinKmodWireShape {
    bool by_value = false;       // the argument is the integer itself; no record
    uint32_t record_len = 0;     // bytes at the argument's address
    bool record_out = false;     // the module writes the record back
    uint32_t extra_ptr_off = 0;  // offset in the record of the uint64 address of the extra buffer
    uint64_t extra_len = 0;
    bool extra_in = false;       // the module reads the extra buffer
    bool extra_out = false;      // the module writes the extra buffer
};

// Shape of request `code`. The variable shapes read their sizes from `record`, of which
// `record_avail` bytes are readable (a null record: 0); too few gives -22. -25 (ENOTTY) for an
// unknown code, -22 for a record that claims more than the limits above.
int qorin_kmod_wire_shape(uint32_t code, const void* record, size_t record_avail, QorinKmodWireShape* shape);

// Whole-buffer socket I/O: 0, or a negative errno (-EPIPE for a peer that closed mid-message).
int qorin_kmod_send_all(int fd, const void* buf, size_t len);
int qorin_kmod_recv_all(int fd, void* buf, size_t len);
// Receives exactly `len` bytes into `buf`, which grows with what arrives (a chunk at a time): a peer
// that announces a large message and stalls holds only what it sent. Results as qorin_kmod_recv_all.
int qorin_kmod_recv_growing(int fd, std::vector<uint8_t>& buf, size_t len);

// The whole of `buf` with the descriptor `passed_fd` attached (< 0: none); 0 or a negative errno.
int qorin_kmod_send_with_fd(int fd, const void* buf, size_t len, int passed_fd);
// Receives the whole of `buf` and the descriptor that came with it (-1 when none; closed on failure):
// 0, or a negative errno (-EPROTO for a descriptor that did not fit).
int qorin_kmod_recv_with_fd(int fd, void* buf, size_t len, int* passed_fd);
// The hello with the arena descriptor attached (passed_fd < 0: none).
int qorin_kmod_send_hello(int fd, const QorinKmodWireHello& hello, int passed_fd);
// Receives the hello and the descriptor that came with it (-1 when none).
int qorin_kmod_recv_hello(int fd, QorinKmodWireHello* hello, int* passed_fd);

// A control-device peer is trusted when it runs as root or as our own effective uid. Gives its pid.
// 0, -EACCES for any other uid, or the errno of the credential query.
int qorin_kmod_check_peer(int fd, pid_t* pid);
