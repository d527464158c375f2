// Encoding of TCG Storage method calls: atoms, parameter descriptors and the ComPacket / Packet /
// SubPacket framing (all header fields big-endian). A call that does not fit its buffer completely
// is refused before anything is sent.
#pragma once

#include "common/opal/opal_parser.h"

#include <cstddef>
#include <cstdint>
#include <memory>

// Frame offsets.
inline constexpr size_t OPAL_COMPACKET_COMID = 4;
inline constexpr size_t OPAL_COMPACKET_OUTSTANDING = 8;
inline constexpr size_t OPAL_COMPACKET_MINTRANSFER = 12;
inline constexpr size_t OPAL_COMPACKET_LENGTH = 16;
inline constexpr size_t OPAL_PACKET_TSN = 20;
inline constexpr size_t OPAL_PACKET_HSN = 24;
inline constexpr size_t OPAL_PACKET_LENGTH = 40;
inline constexpr size_t OPAL_SUBPACKET_LENGTH = 52;
inline constexpr size_t OPAL_PAYLOAD_OFFSET = 56;

// Buffer size of a freshly opened device, before the TPer's MaxComPacketSize is known.
inline constexpr uint32_t OPAL_DEFAULT_IO_SIZE = 2048;

// Kinds of parameter descriptors.
enum : uint32_t { OPAL_DESC_U8 = 1, OPAL_DESC_UINT = 2, OPAL_DESC_BYTES = 3 };

// One parameter of a method call: a raw byte (control token or tiny atom), an unsigned integer atom
// or a byte-string atom of `length` bytes at address `value`. Other kinds are skipped.
struct opal_token_desc {
    uint32_t kind;
    uint32_t length;
    uint64_t value;
};
static_assert(sizeof(opal_token_desc) == 16);

inline opal_token_desc opal_raw(uint8_t byte) { return {OPAL_DESC_U8, 0, byte}; }
inline opal_token_desc opal_uint(uint64_t value) { return {OPAL_DESC_UINT, 0, value}; }
inline opal_token_desc opal_bytes(const void* data, size_t length) {
    return {OPAL_DESC_BYTES, static_cast<uint32_t>(length), reinterpret_cast<uintptr_t>(data)};
}

// The command buffers, response tokens and session numbers of one open device. Request and
// response buffer have the same size and come from one zero-filled allocation (request first).
struct opal_io_state {
    uint16_t comid = 0;
    uint32_t hsn = 0;
    uint32_t tsn = 0;
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> storage;
    uint8_t* req = nullptr;
    uint8_t* resp = nullptr;
    std::unique_ptr<opal_token[]> tokens;
    uint32_t token_count = 0;
};

// Sets up the buffer pair at `size` bytes (and the token records on first use); 0 or -12.
int resize_io_buf(opal_io_state& io, uint32_t size);

extern "C" {
// One raw byte: 1, or 0 when room is 0.
size_t append_u8(uint8_t* buf, size_t room, uint8_t byte);
// An unsigned integer atom (tiny below 64, else short with the fewest bytes): bytes written, 0 when
// it does not fit.
size_t append_u64(uint8_t* buf, size_t room, uint64_t value);
// A byte-string atom (short up to 15 bytes, medium up to 2047, long below 2^24): bytes written, 0
// when it does not fit or is too long.
size_t append_bytes(uint8_t* buf, size_t room, const uint8_t* data, size_t length);
}

// Writes one descriptor; bytes written, 0 when it does not fit (an unknown kind writes nothing and
// counts as fitting).
size_t opal_append_desc(uint8_t* buf, size_t room, const opal_token_desc& desc, bool& fits);

// Clears the request buffer, sets the ComID and writes Call, the two UIDs and StartList. 0 or -22.
int prepare_cmd_init(opal_io_state& io, uint8_t* payload, size_t room, size_t& pos, const uint8_t* invoking_uid,
                     const uint8_t* method_uid);
// EndList, EndOfData and the empty method status list. 0 or -22 when they do not fit.
int prepare_cmd_end(uint8_t* payload, size_t room, size_t& pos);
// Fills the three headers for `payload_length` bytes of payload; -22 when the padded frame does
// not fit the buffer.
int prepare_cmd_header(opal_io_state& io, size_t payload_length);
// A whole method call. 0, or -22 when any part does not fit (nothing may then be sent).
int prepare_req_buf(opal_io_state& io, const opal_token_desc* descs, size_t count, const uint8_t* invoking_uid,
                    const uint8_t* method_uid);
// A session-control payload (EndOfSession, StartTransaction ...) of raw bytes, framed. 0 or -22.
int prepare_raw_payload(opal_io_state& io, const uint8_t* bytes, size_t length);

// Big-endian field access in the frames.
inline uint32_t opal_get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint16_t opal_get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline void opal_put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void opal_put_be16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
