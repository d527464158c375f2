// The diagnostic report file the assert checker leaves behind after an engine assertion or a freeze:
// the creation time in clear (8 bytes, little-endian), then the gzip stream of the raw report
// scrambled with that time as seed.
#pragma once

#include "core/wire/gpu_records.h"

#include <cstddef>
#include <ctime>
#include <string>

inline constexpr const char* QORIN_DIAG_REPORT_DIR = "/var/log/qorin/";

// The report's path for controller `ctlr_id` created at `now` (local time), under the platform root.
std::string diag_report_path(int ctlr_id, time_t now);

// The gzip stream of `len` bytes (default level, window bits 31, memory level 8) into `out`;
// 0, or -1 after logging when the compressor cannot start or does not finish.
int diag_report_gzip(const void* data, size_t len, std::string& out);

// Compresses, scrambles and writes `report` to the report file of `ctlr_id` and `now` (mode 0600:
// the pools can hold fragments of user data); 0 or a negative error after logging.
int diag_report_write(int ctlr_id, time_t now, const DiagReport& report);
