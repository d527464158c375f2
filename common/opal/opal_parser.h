// Breaking a TCG Storage response payload into tokens and finding its method status. Parsing writes
// into token records the caller owns (one array per open device) and allocates nothing; every atom
// is checked against the payload's end before a byte of it is read.
#pragma once

#include <cstddef>
#include <cstdint>

// Most tokens one response may yield.
inline constexpr uint32_t OPAL_MAX_TOKENS = 32768;
// A byte string must be shorter than this (the long atom's 24-bit length).
inline constexpr uint32_t MAX_LONG_ATOM_DATA_LEN = 1u << 24;
// Status of a response without a recognisable method status list.
inline constexpr int OPAL_MALFORMED_RESPONSE = 137;

// Control tokens of the data stream.
enum : uint8_t {
    OPAL_STARTLIST = 0xF0,
    OPAL_ENDLIST = 0xF1,
    OPAL_STARTNAME = 0xF2,
    OPAL_ENDNAME = 0xF3,
    OPAL_CALL = 0xF8,
    OPAL_ENDOFDATA = 0xF9,
    OPAL_ENDOFSESSION = 0xFA,
    OPAL_STARTTRANSACTION = 0xFB,
    OPAL_ENDTRANSACTION = 0xFC,
    OPAL_EMPTYATOM = 0xFF,
};

// Atom widths.
enum : uint8_t { OPAL_WIDTH_TINY = 0, OPAL_WIDTH_SHORT = 1, OPAL_WIDTH_MEDIUM = 2, OPAL_WIDTH_LONG = 3, OPAL_WIDTH_TOKEN = 4 };
// Token types (the library's own codes).
enum : uint8_t { OPAL_DTA_BYTESTRING = 0xE0, OPAL_DTA_SINT = 0xE1, OPAL_DTA_UINT = 0xE2, OPAL_DTA_TOKENID = 0xE3 };

// One token of a response: where its atom starts in the payload, its total length (header
// included), width, type and, for unsigned tiny and short atoms and control tokens, the value.
struct opal_token {
    uint32_t pos;
    uint32_t len;
    uint8_t width;
    uint8_t type;
    uint64_t value;
};

// Parses `length` bytes of `payload` into `tokens` (room for `capacity`), sets `count` and returns
// it; -22 for an empty payload, an atom running past the payload or an unsigned atom of more than
// 8 data bytes (count then holds the tokens before the bad atom). Stops when the records run out.
int opal_parse_data_payload(const uint8_t* payload, int64_t length, opal_token* tokens, uint32_t capacity,
                            uint32_t& count);

// The method status of a parsed response: 0 when it begins with EndOfSession or StartTransaction,
// the status byte of the trailing [status 0 0] list (or of EndTransaction), else 137.
int opal_method_status(const opal_token* tokens, uint32_t count);

// The data of a byte-string token (after its header) and its length; false for any other token.
bool opal_token_bytes(const uint8_t* payload, const opal_token& token, const uint8_t*& data, size_t& length);
// True when the token is the given control token.
inline bool opal_token_is(const opal_token& token, uint8_t control) {
    return token.type == OPAL_DTA_TOKENID && token.value == control;
}
// True when the token is an unsigned integer (value in `value`).
inline bool opal_token_is_uint(const opal_token& token) { return token.type == OPAL_DTA_UINT; }
