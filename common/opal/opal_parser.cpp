/*
 * Walks a response payload atom by atom into the caller's token array, then reads the method
 * status off the tail of that array. Tokens hold offsets rather than data, so byte strings are
 * fetched later from the same payload, which must still be unchanged by then. The status lookup
 * works on the tokens alone and needs the count the parse produced.
 */
#include "common/opal/opal_parser.h"

#include <cerrno>

namespace {

// Width, type and total length of the atom at payload[pos]; false when its header or data would run
// past `end` or an unsigned atom is wider than 64 bits.
bool decode_atom(const uint8_t* payload, uint64_t pos, uint64_t end, opal_token& t) {
    // The caller guarantees pos < end, so this byte may be read; longer headers are checked in
    // their own branches.
    const uint8_t b = payload[pos];
    uint64_t len;
    t.value = 0;
    if (b < 0x80) {
        t.width = OPAL_WIDTH_TINY;
        t.type = b < 0x40 ? OPAL_DTA_UINT : OPAL_DTA_SINT;
        if (b < 0x40) t.value = b;
        len = 1;
    } else if (b < 0xC0) {
        t.width = OPAL_WIDTH_SHORT;
        t.type = (b & 0x20) ? OPAL_DTA_BYTESTRING : (b & 0x10) ? OPAL_DTA_SINT : OPAL_DTA_UINT;
        // The low four bits count the data bytes and the header adds one: 0x82 0x10 0x00 gives len
        // 3 and, further down, the value 0x1000 = 4096.
        len = (b & 0x0F) + 1;
    } else if (b < 0xE0) {
        if (pos + 2 > end) return false;
        t.width = OPAL_WIDTH_MEDIUM;
        t.type = (b & 0x10) ? OPAL_DTA_BYTESTRING : (b & 0x08) ? OPAL_DTA_SINT : OPAL_DTA_UINT;
        len = ((static_cast<uint64_t>(b & 0x07) << 8) | payload[pos + 1]) + 2;
    } else if (b < 0xE4) {
        if (pos + 4 > end) return false;
        t.width = OPAL_WIDTH_LONG;
        t.type = (b & 0x02) ? OPAL_DTA_BYTESTRING : (b & 0x01) ? OPAL_DTA_SINT : OPAL_DTA_UINT;
        len = ((static_cast<uint64_t>(payload[pos + 1]) << 16) | (payload[pos + 2] << 8) | payload[pos + 3]) + 4;
    } else {
        t.width = OPAL_WIDTH_TOKEN;
        t.type = OPAL_DTA_TOKENID;
        t.value = b;
        len = 1;
    }
    if (pos + len > end) return false;
    if (t.type == OPAL_DTA_UINT && t.width == OPAL_WIDTH_SHORT) {
        if (len - 1 > 8) return false;
        for (uint64_t k = 1; k < len; ++k) t.value = (t.value << 8) | payload[pos + k];
    } else if (t.type == OPAL_DTA_UINT && t.width > OPAL_WIDTH_SHORT) {
        // Wider unsigned atoms carry no value we use; reject those that cannot be an integer at all.
        const uint64_t header = t.width == OPAL_WIDTH_MEDIUM ? 2 : 4;
        if (len - header > 8) return false;
        for (uint64_t k = header; k < len; ++k) t.value = (t.value << 8) | payload[pos + k];
    }
    t.pos = static_cast<uint32_t>(pos);
    t.len = static_cast<uint32_t>(len);
    return true;
}

}  // namespace

int opal_parse_data_payload(const uint8_t* payload, int64_t length, opal_token* tokens, uint32_t capacity,
                            uint32_t& count) {
    count = 0;
    if (payload == nullptr || tokens == nullptr || capacity == 0 || length <= 0) return -EINVAL;
    const uint64_t end = static_cast<uint64_t>(length);
    uint64_t pos = 0;
    while (pos < end && count < capacity) {
        opal_token& t = tokens[count];
        if (!decode_atom(payload, pos, end, t)) return -EINVAL;
        // An atom is at least one byte long, so the loop always advances. A full array also ends
        // it, without an error for the bytes left over.
        pos += t.len;
        ++count;
    }
    return static_cast<int>(count);
}

int opal_method_status(const opal_token* tokens, uint32_t count) {
    if (count == 0) return OPAL_MALFORMED_RESPONSE;
    if (opal_token_is(tokens[0], OPAL_ENDOFSESSION) || opal_token_is(tokens[0], OPAL_STARTTRANSACTION)) return 0;
    if (count <= 4) return OPAL_MALFORMED_RESPONSE;
    // Empty atoms after the status list are skipped. With 9 tokens of which the last two are
    // empty, n becomes 7: StartList must be at index 2, the status at 3 and EndList at 6.
    uint32_t n = count;
    while (n > 0 && opal_token_is(tokens[n - 1], OPAL_EMPTYATOM)) --n;
    if (opal_token_is(tokens[0], OPAL_ENDTRANSACTION)) {
        if (n < 2 || !opal_token_is_uint(tokens[n - 1])) return OPAL_MALFORMED_RESPONSE;
        return static_cast<uint8_t>(tokens[n - 1].value);
    }
    if (n < 5 || !opal_token_is(tokens[n - 5], OPAL_STARTLIST) || !opal_token_is(tokens[n - 1], OPAL_ENDLIST))
        return OPAL_MALFORMED_RESPONSE;
    if (!opal_token_is_uint(tokens[n - 4])) return OPAL_MALFORMED_RESPONSE;
    return static_cast<uint8_t>(tokens[n - 4].value);
}

bool opal_token_bytes(const uint8_t* payload, const opal_token& token, const uint8_t*& data, size_t& length) {
    if (token.type != OPAL_DTA_BYTESTRING) return false;
    // Header bytes to skip: a medium token of len 258 yields 256 data bytes at pos + 2. The result
    // points into payload and is not a copy.
    const uint32_t header = token.width == OPAL_WIDTH_SHORT ? 1 : token.width == OPAL_WIDTH_MEDIUM ? 2 : 4;
    data = payload + token.pos + header;
    length = token.len - header;
    return true;
}
