// The stand-in's JSON text handling behind spdk/json.h: parsing a text into SPDK's value array and
// finding where one value ends in a stream of them.
#pragma once

#include "sim/spdk/sim_spdk.h"
#include "spdk/json.h"

#include <cstddef>
#include <string_view>

namespace qorin_spdk_sim {

// Where the first JSON value of `text` (after white space) ends.
enum class JsonFrame {
    complete,    // [*begin, *end) holds one object or array
    incomplete,  // more bytes are needed; *begin is set
    invalid,     // no object or array starts there, or it nests too deep
};
inline constexpr int JSON_MAX_DEPTH = 64;
JsonFrame json_frame(std::string_view text, size_t* begin, size_t* end);

// Writes `text`, one JSON value as text (a number of a request's id), as the next value.
int json_write_raw_value(spdk_json_write_ctx* w, std::string_view text);
// Writes `len` bytes of `val` as a JSON string (they may hold zero bytes).
int json_write_string_raw(spdk_json_write_ctx* w, const char* val, size_t len);

// Whether a STRING or NAME value is `text`.
bool json_equals(const spdk_json_val* val, std::string_view text);
// Index of the value after `i` and everything inside it.
size_t json_skip(const spdk_json_val* values, size_t i);

}  // namespace qorin_spdk_sim
