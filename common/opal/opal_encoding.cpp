/*
 * Encodes method calls and raw control payloads into a device's request buffer. resize_io_buf must
 * have run first, since it sets req, resp and size. For a method call, prepare_req_buf lets
 * prepare_cmd_init clear the frame and open the parameter list, adds the parameters through
 * opal_append_desc, closes the list with prepare_cmd_end and has prepare_cmd_header fill in the
 * lengths. The append functions report failure as 0 bytes written, which the prepare functions
 * turn into -EINVAL.
 */
#include "common/opal/opal_encoding.h"

#include <cerrno>
#include <cstring>
#include <new>

int resize_io_buf(opal_io_state& io, uint32_t size) {
    std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[2 * static_cast<size_t>(size)]());
    if (!storage) return -ENOMEM;
    // The token array is allocated once and kept across resizes. Both allocations come before any
    // buffer field changes, so on -ENOMEM the old buffers stay usable.
    if (!io.tokens) {
        io.tokens.reset(new (std::nothrow) opal_token[OPAL_MAX_TOKENS]);
        if (!io.tokens) return -ENOMEM;
    }
    io.storage = std::move(storage);
    io.size = size;
    io.req = io.storage.get();
    io.resp = io.storage.get() + size;
    // Tokens parsed earlier refer to the response buffer just released, so none may be read again.
    io.token_count = 0;
    return 0;
}

size_t append_u8(uint8_t* buf, size_t room, uint8_t byte) {
    if (room == 0) return 0;
    buf[0] = byte;
    return 1;
}

size_t append_u64(uint8_t* buf, size_t room, uint64_t value) {
    if (value < 64) return append_u8(buf, room, static_cast<uint8_t>(value));
    // 0x1234 needs n = 2 and becomes 82 12 34, while 64 becomes 81 40. The n < 8 bound also keeps
    // the shift below 64 bits.
    size_t n = 1;
    while (n < 8 && (value >> (8 * n)) != 0) ++n;
    if (room < n + 1) return 0;
    buf[0] = static_cast<uint8_t>(0x80 | n);
    for (size_t k = 0; k < n; ++k) buf[1 + k] = static_cast<uint8_t>(value >> (8 * (n - 1 - k)));
    return n + 1;
}

size_t append_bytes(uint8_t* buf, size_t room, const uint8_t* data, size_t length) {
    size_t header;
    if (length <= 15) header = 1;
    else if (length <= 2047) header = 2;
    else if (length < MAX_LONG_ATOM_DATA_LEN) header = 4;
    else return 0;
    // Testing room < header first keeps room - header from wrapping.
    if (room < header || room - header < length) return 0;
    if (header == 1) {
        buf[0] = static_cast<uint8_t>(0xA0 | length);
    } else if (header == 2) {
        // The top three bits of the 11-bit length go into the first byte: 300 is 0x12C and gives
        // D1 2C.
        buf[0] = static_cast<uint8_t>(0xD0 | (length >> 8));
        buf[1] = static_cast<uint8_t>(length & 0xFF);
    } else {
        buf[0] = 0xE2;
        buf[1] = static_cast<uint8_t>(length >> 16);
        buf[2] = static_cast<uint8_t>(length >> 8);
        buf[3] = static_cast<uint8_t>(length);
    }
    if (length != 0) std::memcpy(buf + header, data, length);
    return header + length;
}

size_t opal_append_desc(uint8_t* buf, size_t room, const opal_token_desc& desc, bool& fits) {
    size_t n = 0;
    switch (desc.kind) {
    case OPAL_DESC_U8: n = append_u8(buf, room, static_cast<uint8_t>(desc.value)); break;
    case OPAL_DESC_UINT: n = append_u64(buf, room, desc.value); break;
    case OPAL_DESC_BYTES:
        n = append_bytes(buf, room, reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(desc.value)), desc.length);
        break;
    default: return 0;
    }
    if (n == 0) fits = false;
    return n;
}

int prepare_cmd_init(opal_io_state& io, uint8_t* payload, size_t room, size_t& pos, const uint8_t* invoking_uid,
                     const uint8_t* method_uid) {
    // payload may lie inside io.req, so the clearing has to come before the first byte is written.
    std::memset(io.req, 0, io.size);
    opal_put_be16(io.req + OPAL_COMPACKET_COMID, io.comid);
    pos = 0;
    size_t n = append_u8(payload, room, OPAL_CALL);
    if (n == 0) return -EINVAL;
    pos += n;
    for (const uint8_t* uid : {invoking_uid, method_uid}) {
        n = append_bytes(payload + pos, room - pos, uid, 8);
        if (n == 0) return -EINVAL;
        pos += n;
    }
    n = append_u8(payload + pos, room - pos, OPAL_STARTLIST);
    if (n == 0) return -EINVAL;
    pos += n;
    return 0;
}

int prepare_cmd_end(uint8_t* payload, size_t room, size_t& pos) {
    static constexpr uint8_t tail[] = {OPAL_ENDLIST, OPAL_ENDOFDATA, OPAL_STARTLIST, 0, 0, 0, OPAL_ENDLIST};
    if (pos > room || room - pos < sizeof(tail)) return -EINVAL;
    std::memcpy(payload + pos, tail, sizeof(tail));
    pos += sizeof(tail);
    return 0;
}

int prepare_cmd_header(opal_io_state& io, size_t payload_length) {
    // Rounds the payload up to four bytes: 45 bytes become 48, so padded is 104. Each length
    // counts what follows its own field, giving 84, 60 and the unpadded 45.
    const size_t padded = OPAL_PAYLOAD_OFFSET + ((payload_length + 3) & ~static_cast<size_t>(3));
    if (padded > io.size) return -EINVAL;
    opal_put_be32(io.req + OPAL_COMPACKET_LENGTH, static_cast<uint32_t>(padded - 20));
    opal_put_be32(io.req + OPAL_PACKET_TSN, io.tsn);
    opal_put_be32(io.req + OPAL_PACKET_HSN, io.hsn);
    opal_put_be32(io.req + OPAL_PACKET_LENGTH, static_cast<uint32_t>(padded - 44));
    opal_put_be32(io.req + OPAL_SUBPACKET_LENGTH, static_cast<uint32_t>(payload_length));
    return 0;
}

int prepare_req_buf(opal_io_state& io, const opal_token_desc* descs, size_t count, const uint8_t* invoking_uid,
                    const uint8_t* method_uid) {
    // Without this test the subtraction below would wrap to a huge room.
    if (io.size <= OPAL_PAYLOAD_OFFSET) return -EINVAL;
    uint8_t* payload = io.req + OPAL_PAYLOAD_OFFSET;
    const size_t room = io.size - OPAL_PAYLOAD_OFFSET;
    size_t pos = 0;
    if (prepare_cmd_init(io, payload, room, pos, invoking_uid, method_uid) != 0) return -EINVAL;
    bool fits = true;
    for (size_t k = 0; k < count && fits; ++k) pos += opal_append_desc(payload + pos, room - pos, descs[k], fits);
    if (!fits || prepare_cmd_end(payload, room, pos) != 0) return -EINVAL;
    return prepare_cmd_header(io, pos);
}

int prepare_raw_payload(opal_io_state& io, const uint8_t* bytes, size_t length) {
    if (io.size <= OPAL_PAYLOAD_OFFSET || length > io.size - OPAL_PAYLOAD_OFFSET) return -EINVAL;
    std::memset(io.req, 0, io.size);
    opal_put_be16(io.req + OPAL_COMPACKET_COMID, io.comid);
    std::memcpy(io.req + OPAL_PAYLOAD_OFFSET, bytes, length);
    return prepare_cmd_header(io, length);
}
