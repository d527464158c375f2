// The diagnostic lines' text: NVMe status names as the Linux NVMe header spells them, and the
// device-side formatter that renders a line before it goes into the printf buffer.
#include "core/engine/diag_text.h"
#include "core/engine/nvme_defs.h"

#include <gtest/gtest.h>

namespace {

// Status words are built by nvme_status, read back as names and flag texts, and then fed with
// plain numbers through diag_format into one buffer that three calls reuse.
TEST(DiagText, StatusNamesAndFormatting) {
    EXPECT_STREQ(nvme_status_name(0), "NVME_SC_SUCCESS");
    EXPECT_STREQ(nvme_status_name(nvme_status(2, 0x81, true)), "NVME_SC_READ_ERROR");
    EXPECT_STREQ(nvme_status_name(nvme_status(0, 0x04, false)), "NVME_SC_DATA_XFER_ERROR");
    EXPECT_STREQ(nvme_status_name(nvme_status(1, 0x82, false)), "NVME_SC_READ_ONLY");
    // A code with no known name gives fixed text, not null.
    EXPECT_STREQ(nvme_status_name(nvme_status(0, 0x7f, false)), "Unknown");
    EXPECT_STREQ(nvme_status_dnr_text(nvme_status(2, 0x81, true)), "(DNR)");
    // More is bit 14 here because the word keeps the phase tag in bit 0.
    EXPECT_STREQ(nvme_status_more(0x4000), "(MORE)");

    char out[256];
    // The last argument comes back as CRD=1; More stays clear, so its %s prints nothing.
    const uint16_t st = nvme_status(2, 0x81, true, 1);
    const DiagArg a[] = {3u, 7u, 5u, uint64_t{0}, 2u, nvme_status_name(st), nvme_status_crd(st), nvme_status_more(st),
                         nvme_status_dnr_text(st), 12u, 0xabcu, uint64_t{0x1122334455667788ull}};
    diag_format(out, sizeof(out),
                "[%u,%u]: PD%u(DG%u:DSK%u) returned error: Status Code=%s(CRD=%d)%s%s rcmdidx=%u cqe0=0x%08x "
                "prp1=0x%016llx",
                a, 12);
    EXPECT_STREQ(out, "[3,7]: PD5(DG0:DSK2) returned error: Status Code=NVME_SC_READ_ERROR(CRD=1)(DNR) rcmdidx=12 "
                      "cqe0=0x00000abc prp1=0x1122334455667788");
    // %d takes the low 32 bits as signed, so this 64-bit 4294967295 prints as -1.
    const DiagArg neg[] = {uint64_t{0xffffffffu}};
    diag_format(out, sizeof(out), "W[%d] 100%%", neg, 1);
    EXPECT_STREQ(out, "W[-1] 100%");
    // The size counts the terminator: 8 bytes hold seven characters.
    diag_format(out, 8, "abcdefghij", nullptr, 0);
    EXPECT_STREQ(out, "abcdefg");
}

}  // namespace
