// SCSI Enclosure Services (SES-3) pages of one enclosure: the Configuration page (1), the Enclosure
// Status page (2), which is edited in place and sent back as the Enclosure Control page, and the
// Additional Element Status page (0x0A); the device slots read from them and the control element
// written for a pattern.
//
// Every walk over a page stays within the page's announced length, and a page that announces more
// than the 4096-byte buffer holds is refused: an enclosure with such a page does not come up.
#pragma once

#include "server/led/library/led_library.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct led_ctx;

constexpr int SES_PAGE_CONFIGURATION = 0x01;
constexpr int SES_PAGE_ENCLOSURE_STATUS = 0x02;
constexpr int SES_PAGE_ADDITIONAL_STATUS = 0x0A;
constexpr size_t SES_PAGE_SIZE = 4096;
constexpr int SES_READ_ATTEMPTS = 4;
constexpr uint8_t SES_ELEMENT_DEVICE_SLOT = 0x01;
constexpr uint8_t SES_ELEMENT_ARRAY_DEVICE_SLOT = 0x17;

struct ses_page {
    uint8_t buf[SES_PAGE_SIZE];
    // The length the page announces: bytes 2 and 3 plus the 4-byte header.
    size_t len;
};

struct ses_pages {
    ses_page page1;
    ses_page page2;
    ses_page page10;
    // Position of the first type descriptor header in page 1, and the number of headers.
    size_t page1_types = 0;
    int page1_types_len = 0;
    // Control elements written since the enclosure record was created; never reset.
    int changes = 0;
};

// One device slot of the enclosure.
struct ses_slot {
    int element_index = -1;  // -1 for a descriptor whose protocol is not SAS
    uint64_t sas_address = 0;
    led_ibpi_pattern ibpi = LED_IBPI_PATTERN_UNKNOWN;
};

// The diagnostic-page calls of sg3_utils, by their signatures; replaceable so tests can stand in
// for an enclosure.
struct ses_transport {
    int (*receive_diag)(int sg_fd, bool pcv, int pg_code, void* resp, int mx_resp_len, bool noisy, int verbose);
    int (*send_diag)(int sg_fd, int st_code, bool pf_bit, bool st_bit, bool devofl_bit, bool unitofl_bit,
                     int long_duration, void* paramp, int param_len, bool noisy, int verbose);
};
extern const ses_transport ses_transport_sg;
extern const ses_transport* g_ses_transport;

// Reads one page, up to 4 attempts; 0 and the page's length stored, or the last failure.
int get_ses_page(int fd, ses_page* page, int pg_code);
// Pages 1, 2 and 10; 1 when page 1 (or, refused here, any page) is truncated, else a read failure.
int ses_load_pages(int fd, ses_pages* sp, led_ctx* ctx);
// Rebuilds `slots` from the pages; 1 when page 1 lists no device-slot type or a page is truncated,
// -1 when the slots cannot be allocated. `slots` is untouched on failure.
int ses_get_slots(ses_pages* sp, std::vector<ses_slot>* slots, led_ctx* ctx);
// Edits the control element of slot `idx` in page 2 for the pattern; 1 when no element was found or
// the pattern is not supported (nothing changed).
int ses_write_msg(led_ibpi_pattern ibpi, ses_pages* sp, int idx);
// Sends page 2 as the Enclosure Control page.
int ses_send_diag(int fd, ses_pages* sp);
