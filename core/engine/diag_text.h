// Text of the engine's diagnostic lines: NVMe status names as the Linux NVMe header spells its
// status constants, and a small formatter for the device (the printf records carry four 32-bit
// arguments at most, so longer lines are rendered before they go out). Pure code.
#pragma once

#include "gpu/gpu_compat.h"

#include <cstdint>

// The name of a completion status word (SC << 1 | SCT << 9 | ..., as the engine keeps them):
// generic (SCT 0), command specific (1), media and data integrity (2), path related (3) codes.
__host__ __device__ inline const char* nvme_status_name(uint16_t status) {
    // The switch key is the status type in bits 8 to 10 over the 8-bit status code, so the phase,
    // CRD, MORE and DNR bits don't affect the name. For example 0x8502 gives type 2 and code 0x81,
    // key 0x281, NVME_SC_READ_ERROR, just as 0x0502 does without DNR.
    switch (((status >> 9) & 7) << 8 | ((status >> 1) & 0xff)) {
    case 0x000: return "NVME_SC_SUCCESS";
    case 0x001: return "NVME_SC_INVALID_OPCODE";
    case 0x002: return "NVME_SC_INVALID_FIELD";
    case 0x003: return "NVME_SC_CMDID_CONFLICT";
    case 0x004: return "NVME_SC_DATA_XFER_ERROR";
    case 0x005: return "NVME_SC_POWER_LOSS";
    case 0x006: return "NVME_SC_INTERNAL";
    case 0x007: return "NVME_SC_ABORT_REQ";
    case 0x008: return "NVME_SC_ABORT_QUEUE";
    case 0x009: return "NVME_SC_FUSED_FAIL";
    case 0x00a: return "NVME_SC_FUSED_MISSING";
    case 0x00b: return "NVME_SC_INVALID_NS";
    case 0x00c: return "NVME_SC_CMD_SEQ_ERROR";
    case 0x00d: return "NVME_SC_SGL_INVALID_LAST";
    case 0x00e: return "NVME_SC_SGL_INVALID_COUNT";
    case 0x00f: return "NVME_SC_SGL_INVALID_DATA";
    case 0x010: return "NVME_SC_SGL_INVALID_METADATA";
    case 0x011: return "NVME_SC_SGL_INVALID_TYPE";
    case 0x012: return "NVME_SC_CMB_INVALID_USE";
    case 0x013: return "NVME_SC_PRP_INVALID_OFFSET";
    case 0x014: return "NVME_SC_ATOMIC_WU_EXCEEDED";
    case 0x015: return "NVME_SC_OP_DENIED";
    case 0x016: return "NVME_SC_SGL_INVALID_OFFSET";
    case 0x017: return "NVME_SC_RESERVED";
    case 0x018: return "NVME_SC_HOST_ID_INCONSIST";
    case 0x019: return "NVME_SC_KA_TIMEOUT_EXPIRED";
    case 0x01a: return "NVME_SC_KA_TIMEOUT_INVALID";
    case 0x01b: return "NVME_SC_ABORTED_PREEMPT_ABORT";
    case 0x01c: return "NVME_SC_SANITIZE_FAILED";
    case 0x01d: return "NVME_SC_SANITIZE_IN_PROGRESS";
    case 0x01e: return "NVME_SC_SGL_INVALID_GRANULARITY";
    case 0x01f: return "NVME_SC_CMD_NOT_SUP_CMB_QUEUE";
    case 0x020: return "NVME_SC_NS_WRITE_PROTECTED";
    case 0x021: return "NVME_SC_CMD_INTERRUPTED";
    case 0x022: return "NVME_SC_TRANSIENT_TR_ERR";
    case 0x024: return "NVME_SC_ADMIN_COMMAND_MEDIA_NOT_READY";
    case 0x02c: return "NVME_SC_INVALID_IO_CMD_SET";
    case 0x080: return "NVME_SC_LBA_RANGE";
    case 0x081: return "NVME_SC_CAP_EXCEEDED";
    case 0x082: return "NVME_SC_NS_NOT_READY";
    case 0x083: return "NVME_SC_RESERVATION_CONFLICT";
    case 0x084: return "NVME_SC_FORMAT_IN_PROGRESS";
    case 0x100: return "NVME_SC_CQ_INVALID";
    case 0x101: return "NVME_SC_QID_INVALID";
    case 0x102: return "NVME_SC_QUEUE_SIZE";
    case 0x103: return "NVME_SC_ABORT_LIMIT";
    case 0x104: return "NVME_SC_ABORT_MISSING";
    case 0x105: return "NVME_SC_ASYNC_LIMIT";
    case 0x106: return "NVME_SC_FIRMWARE_SLOT";
    case 0x107: return "NVME_SC_FIRMWARE_IMAGE";
    case 0x108: return "NVME_SC_INVALID_VECTOR";
    case 0x109: return "NVME_SC_INVALID_LOG_PAGE";
    case 0x10a: return "NVME_SC_INVALID_FORMAT";
    case 0x10b: return "NVME_SC_FW_NEEDS_CONV_RESET";
    case 0x10c: return "NVME_SC_INVALID_QUEUE";
    case 0x10d: return "NVME_SC_FEATURE_NOT_SAVEABLE";
    case 0x10e: return "NVME_SC_FEATURE_NOT_CHANGEABLE";
    case 0x10f: return "NVME_SC_FEATURE_NOT_PER_NS";
    case 0x110: return "NVME_SC_FW_NEEDS_SUBSYS_RESET";
    case 0x111: return "NVME_SC_FW_NEEDS_RESET";
    case 0x112: return "NVME_SC_FW_NEEDS_MAX_TIME";
    case 0x113: return "NVME_SC_FW_ACTIVATION_PROHIBITED";
    case 0x114: return "NVME_SC_OVERLAPPING_RANGE";
    case 0x115: return "NVME_SC_NS_INSUFFICIENT_CAP";
    case 0x116: return "NVME_SC_NS_ID_UNAVAILABLE";
    case 0x118: return "NVME_SC_NS_ALREADY_ATTACHED";
    case 0x119: return "NVME_SC_NS_IS_PRIVATE";
    case 0x11a: return "NVME_SC_NS_NOT_ATTACHED";
    case 0x11b: return "NVME_SC_THIN_PROV_NOT_SUPP";
    case 0x11c: return "NVME_SC_CTRL_LIST_INVALID";
    case 0x11d: return "NVME_SC_SELT_TEST_IN_PROGRESS";
    case 0x11e: return "NVME_SC_BP_WRITE_PROHIBITED";
    case 0x11f: return "NVME_SC_CTRL_ID_INVALID";
    case 0x120: return "NVME_SC_SEC_CTRL_STATE_INVALID";
    case 0x121: return "NVME_SC_CTRL_RES_NUM_INVALID";
    case 0x122: return "NVME_SC_RES_ID_INVALID";
    case 0x123: return "NVME_SC_PMR_SAN_PROHIBITED";
    case 0x124: return "NVME_SC_ANA_GROUP_ID_INVALID";
    case 0x125: return "NVME_SC_ANA_ATTACH_FAILED";
    case 0x180: return "NVME_SC_BAD_ATTRIBUTES";
    case 0x181: return "NVME_SC_INVALID_PI";
    case 0x182: return "NVME_SC_READ_ONLY";
    case 0x183: return "NVME_SC_ONCS_NOT_SUPPORTED";
    case 0x280: return "NVME_SC_WRITE_FAULT";
    case 0x281: return "NVME_SC_READ_ERROR";
    case 0x282: return "NVME_SC_GUARD_CHECK";
    case 0x283: return "NVME_SC_APPTAG_CHECK";
    case 0x284: return "NVME_SC_REFTAG_CHECK";
    case 0x285: return "NVME_SC_COMPARE_FAILED";
    case 0x286: return "NVME_SC_ACCESS_DENIED";
    case 0x287: return "NVME_SC_UNWRITTEN_BLOCK";
    case 0x300: return "NVME_SC_INTERNAL_PATH_ERROR";
    case 0x301: return "NVME_SC_ANA_PERSISTENT_LOSS";
    case 0x302: return "NVME_SC_ANA_INACCESSIBLE";
    case 0x303: return "NVME_SC_ANA_TRANSITION";
    case 0x360: return "NVME_SC_CTRL_PATH_ERROR";
    case 0x370: return "NVME_SC_HOST_PATH_ERROR";
    case 0x371: return "NVME_SC_HOST_ABORTED_CMD";
    case 0x372: return "NVME_SC_CMD_ABORTED_PREMEPT";
    // Numbers missing from the table, such as 0x023 or 0x117, and vendor codes end here, so
    // callers always get a printable text and never null.
    default: return "Unknown";
    }
}
// Bit 14 here is bit 30 of completion dword 3, since the status word is that dword's upper half
// with the phase tag at bit 0; DNR is the bit above it.
__host__ __device__ constexpr const char* nvme_status_more(uint16_t status) { return (status & 0x4000) ? "(MORE)" : ""; }
__host__ __device__ constexpr const char* nvme_status_dnr_text(uint16_t status) { return (status & 0x8000) ? "(DNR)" : ""; }
// The result is 0 to 3; 0x2502 gives 2.
__host__ __device__ constexpr unsigned nvme_status_crd(uint16_t status) { return (status >> 12) & 3; }

// One argument: a number, or a text when `s` is set.
struct DiagArg {
    // Nothing records the signedness or width of the number: the conversion letter and any l in
    // the format decide how these 64 bits are read.
    uint64_t v;
    const char* s;
    // Being implicit, the two constructors let one braced array mix numbers and texts. A bare
    // literal 0 would fit both equally and not compile, hence the uint64_t{0} in diag_format.
    __host__ __device__ DiagArg(uint64_t x) : v(x), s(nullptr) {}  // NOLINT: numbers convert
    __host__ __device__ DiagArg(const char* t) : v(0), s(t) {}     // NOLINT: texts convert
};

// Renders `fmt` with %u %d %x %s (flag 0, width, l/ll) and %% into out (NUL-terminated, cut at
// cap - 1); the length written.
__host__ __device__ inline unsigned diag_format(char* out, unsigned cap, const char* fmt, const DiagArg* args,
                                                unsigned nargs) {
    // n counts the characters stored, a the arguments consumed.
    unsigned n = 0, a = 0;
    auto put = [&](char c) {
        // One byte stays free for the terminator. Once the buffer is full, characters are dropped
        // while the format is still walked to its end.
        if (n + 1 < cap) out[n++] = c;
    };
    for (unsigned i = 0; fmt[i] != 0; ++i) {
        if (fmt[i] != '%') {
            put(fmt[i]);
            continue;
        }
        ++i;
        if (fmt[i] == '%') {
            put('%');
            continue;
        }
        // This only peeks: the width loop also consumes the flag as a leading zero digit, which
        // leaves the width unchanged, so %08x gives zero set and width 8.
        const bool zero = fmt[i] == '0';
        unsigned width = 0;
        while (fmt[i] >= '0' && fmt[i] <= '9') width = width * 10 + static_cast<unsigned>(fmt[i++] - '0');
        bool wide = false;
        // One l and two mean the same here, a 64-bit argument.
        while (fmt[i] == 'l') {
            wide = true;
            ++i;
        }
        const char conv = fmt[i];
        // A format ending inside a conversion stops here, before the loop's increment could step
        // past the terminator.
        if (conv == 0) break;
        // A conversion without an argument prints 0, or nothing for %s, rather than reading beyond
        // args; args may therefore be null when nargs is 0.
        const DiagArg arg = a < nargs ? args[a] : DiagArg(uint64_t{0});
        ++a;
        if (conv == 's') {
            // Width and zero flag don't apply to texts, and a number passed to %s prints nothing.
            for (const char* t = arg.s != nullptr ? arg.s : ""; *t != 0; ++t) put(*t);
            continue;
        }
        // Without l only the low 32 bits count, so the upper half of a 64-bit argument is lost
        // unless the format says so.
        uint64_t v = wide ? arg.v : (arg.v & 0xffffffffu);
        bool neg = false;
        if (conv == 'd') {
            // The narrow cast restores the sign of a 32-bit value: 0xffffffff becomes -1.
            const int64_t sv = wide ? static_cast<int64_t>(arg.v) : static_cast<int32_t>(arg.v);
            neg = sv < 0;
            // Adding 1 before negating keeps the smallest int64_t from overflowing; -5 becomes 4
            // and then 5.
            v = neg ? static_cast<uint64_t>(-(sv + 1)) + 1 : static_cast<uint64_t>(sv);
        }
        // Letters other than x, d and s, including X, are rendered as unsigned decimal.
        const unsigned base = conv == 'x' ? 16 : 10;
        // The longest case, 2^64 - 1 in decimal, takes 20 digits.
        char digits[24];
        unsigned d = 0;
        // Digits come out lowest first and are emitted backwards below; the do loop gives the
        // value 0 its one digit.
        do {
            const unsigned r = static_cast<unsigned>(v % base);
            digits[d++] = static_cast<char>(r < 10 ? '0' + r : 'a' + r - 10);
            v /= base;
        } while (v != 0);
        // The sign precedes the zero padding and counts towards the width: -5 with %04d has d = 1,
        // gets two zeros and prints -005.
        if (neg) put('-');
        for (unsigned k = d + (neg ? 1 : 0); k < width; ++k) put(zero ? '0' : ' ');
        while (d != 0) put(digits[--d]);
    }
    // The terminator is written even when nothing was rendered, so cap must be at least 1.
    out[n < cap ? n : cap - 1] = 0;
    // Unlike snprintf, this is the length actually stored, so a cut line can't be recognised by a
    // result beyond cap.
    return n;
}
