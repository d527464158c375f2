/*
 * Turns pattern numbers into text and translates them through tables of pairs. Neither lookup
 * returns null: a miss gives the pair the scan stopped at.
 */
#include "server/led/library/led_ibpi.h"

#include <cstdio>

const char* const ibpi_str[LED_IBPI_PATTERN_COUNT] = {
    "UNKNOWN", nullptr, "NORMAL", "ONESHOT_NORMAL", "ICA", "HOTSPARE", "REBUILD",
    "IFA",     "PFA",   "FAILURE", "LOCATE",        "LOCATE_OFF", "ADDED", "REMOVED",
};

const char* const ctrl_type_str[LED_CNTRL_TYPE_AMD + 1] = {"?", "Dell SSD", "VMD", "SCSI", "AHCI", "NPEM", "AMD"};

const char* ibpi2str(unsigned ibpi, char* buf, size_t size) {
    if (ibpi < LED_IBPI_PATTERN_COUNT && ibpi_str[ibpi] != nullptr) return ibpi_str[ibpi];
    snprintf(buf, size, "(unknown: %u)", ibpi);
    return buf;
}

const ibpi2value* get_by_ibpi(unsigned ibpi, const ibpi2value* table, size_t count) {
    size_t i = 0;
    // The bound i + 1 < count keeps the result inside a table without a terminator: with three
    // such pairs, a miss returns the third without comparing it.
    for (; i + 1 < count && table[i].ibpi != 0; ++i)
        if (table[i].ibpi == ibpi) return &table[i];
    return &table[i];
}

const ibpi2value* get_by_value(unsigned value, const ibpi2value* table, size_t count) {
    size_t i = 0;
    for (; i + 1 < count && table[i].ibpi != 0; ++i)
        if (table[i].value == value) return &table[i];
    return &table[i];
}
