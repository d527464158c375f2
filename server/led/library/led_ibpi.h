// Texts of the pattern numbers and controller kinds, and the (pattern, value) tables the transports
// translate patterns with.
#pragma once

#include "server/led/library/led_library.h"

#include <cstddef>

// Texts of patterns 0 to 13 ("UNKNOWN", none for 1, "NORMAL", ... "REMOVED"); null where a number
// has none. Indexed by pattern number up to LED_IBPI_PATTERN_COUNT - 1.
extern const char* const ibpi_str[LED_IBPI_PATTERN_COUNT];
// Texts of the controller kinds 0 to 6.
extern const char* const ctrl_type_str[LED_CNTRL_TYPE_AMD + 1];

// The text of `ibpi`, or "(unknown: %u)" written into `buf` (of `size` bytes) and returned.
const char* ibpi2str(unsigned ibpi, char* buf, size_t size);

// A text of `ibpi` for log lines: the table's text or "(unknown: %u)" held in a small buffer that
// lives until the end of the full expression.
struct ibpi_text {
    explicit ibpi_text(unsigned ibpi) { text = ibpi2str(ibpi, buf, sizeof(buf)); }
    const char* c_str() const { return text; }
    char buf[32];
    const char* text;
};

// One pair of a translation table; a table ends with the pair whose pattern is 0.
struct ibpi2value {
    unsigned ibpi;
    unsigned value;
};

// The first pair whose pattern (value) equals `key` among the first `count` pairs, or the
// terminating pair.
const ibpi2value* get_by_ibpi(unsigned ibpi, const ibpi2value* table, size_t count);
const ibpi2value* get_by_value(unsigned value, const ibpi2value* table, size_t count);
