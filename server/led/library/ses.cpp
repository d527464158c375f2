/*
 * Reads an enclosure's SES pages, derives its slots from them and edits page 2 into a control
 * page. ses_load_pages must succeed first: it checks page 1 and records where the type headers
 * lie, which the slot walk and the edit both index without further checks. ses_get_slots joins
 * page 10, for addresses and indexes, with the status in page 2. ses_write_msg changes page 2 in
 * memory, and ses_send_diag sends it whole. Page reads and sends go through g_ses_transport, so
 * replacing that pointer redirects both.
 */
#include "server/led/library/ses.h"

#include "server/led/library/led_log.h"

#include <scsi/sg_cmds_extra.h>

#include <cstring>
#include <new>

namespace {

constexpr uint8_t SES_PROTOCOL_SAS = 6;
constexpr uint8_t SES_EIP = 0x10;
constexpr uint8_t SES_CTRL_SELECT = 0x80;
constexpr uint8_t SES_CTRL_PRDFAIL = 0x40;
constexpr uint8_t SES_STATUS_IDENT = 0x02;
constexpr uint8_t SES_STATUS_FAULT = 0x20 | 0x40;  // FAULT REQSTD, FAULT SENSED

// The one control bit of each supported pattern: (byte of the element, bit).
struct control_bit {
    int byte;
    uint8_t bit;
};

// LOCATE_OFF has no entry because it clears bits instead of setting one; ses_write_msg handles it
// apart. Bits in byte 1 take effect only on an Array Device Slot: for REBUILD, {1, 0x02}, on a
// plain Device Slot, ses_write_msg clears that byte again and only the select bit remains.
bool control_bit_of(led_ibpi_pattern ibpi, control_bit& out) {
    switch (ibpi) {
    case LED_IBPI_PATTERN_UNKNOWN: case LED_IBPI_PATTERN_NORMAL: case LED_IBPI_PATTERN_ONESHOT_NORMAL:
    case LED_SES_REQ_OK: out = {1, 0x80}; return true;
    case LED_IBPI_PATTERN_DEGRADED: case LED_SES_REQ_ICA: out = {1, 0x08}; return true;
    case LED_IBPI_PATTERN_HOTSPARE: case LED_SES_REQ_HOTSPARE: out = {1, 0x20}; return true;
    case LED_IBPI_PATTERN_REBUILD: case LED_SES_REQ_REBUILD: out = {1, 0x02}; return true;
    case LED_IBPI_PATTERN_FAILED_ARRAY: case LED_SES_REQ_IFA: out = {1, 0x04}; return true;
    case LED_IBPI_PATTERN_PFA: case LED_SES_REQ_PRDFAIL: out = {0, 0x40}; return true;
    case LED_IBPI_PATTERN_FAILED_DRIVE: case LED_SES_REQ_FAULT: out = {3, 0x20}; return true;
    case LED_IBPI_PATTERN_LOCATE: case LED_SES_REQ_IDENT: out = {2, 0x02}; return true;
    case LED_SES_REQ_ABORT: out = {1, 0x01}; return true;
    case LED_SES_REQ_CONS_CHECK: out = {1, 0x10}; return true;
    case LED_SES_REQ_RSVD_DEV: out = {1, 0x40}; return true;
    case LED_SES_REQ_RM: out = {2, 0x04}; return true;
    case LED_SES_REQ_INS: out = {2, 0x08}; return true;
    case LED_SES_REQ_MISSING: out = {2, 0x10}; return true;
    case LED_SES_REQ_DNR: out = {2, 0x40}; return true;
    case LED_SES_REQ_ACTIVE: out = {2, 0x80}; return true;
    case LED_SES_REQ_EN_BB: out = {3, 0x04}; return true;
    case LED_SES_REQ_EN_BA: out = {3, 0x08}; return true;
    case LED_SES_REQ_DEV_OFF: out = {3, 0x10}; return true;
    default: return false;
    }
}

bool is_slot_type(uint8_t type) { return type == SES_ELEMENT_DEVICE_SLOT || type == SES_ELEMENT_ARRAY_DEVICE_SLOT; }

// The first byte is the most significant: seven bytes ending in 01, then 02, with zeros before,
// give 0x102. Eight bytes must be readable at `p`.
uint64_t read_be64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

// The length comes from the page header and can claim up to 65539 bytes whatever was received.
// Refusing it here keeps the later walks, which are bounded by `len`, inside the buffer.
bool announces_too_much(led_ctx* ctx, const ses_page& page, int pg_code) {
    if (page.len <= SES_PAGE_SIZE) return false;
    lib_log(ctx, LED_LOG_LEVEL_DEBUG, "SES: page %d announces %zu bytes, more than the %zu read\n", pg_code, page.len,
            SES_PAGE_SIZE);
    return true;
}

int receive_sg(int sg_fd, bool pcv, int pg_code, void* resp, int mx_resp_len, bool noisy, int verbose) {
    return sg_ll_receive_diag(sg_fd, pcv, pg_code, resp, mx_resp_len, noisy, verbose);
}

int send_sg(int sg_fd, int st_code, bool pf_bit, bool st_bit, bool devofl_bit, bool unitofl_bit, int long_duration,
            void* paramp, int param_len, bool noisy, int verbose) {
    return sg_ll_send_diag(sg_fd, st_code, pf_bit, st_bit, devofl_bit, unitofl_bit, long_duration, paramp, param_len,
                           noisy, verbose);
}

}  // namespace

const ses_transport ses_transport_sg = {receive_sg, send_sg};
const ses_transport* g_ses_transport = &ses_transport_sg;

int get_ses_page(int fd, ses_page* page, int pg_code) {
    int rc = -1;
    page->len = 0;
    // Any failure is retried, and the last code is returned with `len` still 0. The buffer is
    // cleared before each attempt so that no bytes of an earlier page or attempt remain.
    for (int attempt = 0; attempt < SES_READ_ATTEMPTS; ++attempt) {
        memset(page->buf, 0, sizeof(page->buf));
        rc = g_ses_transport->receive_diag(fd, true, pg_code, page->buf, sizeof(page->buf), false, 0);
        if (rc == 0) {
            // Bytes 2 and 3 count, high byte first, what follows the 4-byte header: 01 2C gives
            // 300 + 4 = 304.
            page->len = (static_cast<size_t>(page->buf[2]) << 8) + page->buf[3] + 4;
            return 0;
        }
    }
    return rc;
}

int ses_load_pages(int fd, ses_pages* sp, led_ctx* ctx) {
    // Page 1's type headers count only once they are known to lie within it.
    sp->page1_types_len = 0;
    if (int rc = get_ses_page(fd, &sp->page1, SES_PAGE_CONFIGURATION); rc != 0) return rc;
    if (announces_too_much(ctx, sp->page1, SES_PAGE_CONFIGURATION)) return 1;

    const uint8_t* p1 = sp->page1.buf;
    const size_t len = sp->page1.len;
    size_t pos = 8;
    // Byte 1 counts the secondary enclosures only; the primary one is added.
    int enclosures = p1[1] + 1;
    int types = 0;
    for (int i = 0; i < enclosures; ++i) {
        if (pos + 4 > len) {
            lib_log(ctx, LED_LOG_LEVEL_DEBUG, "SES: Error, response pare 1 truncated at %zu\n", pos);
            return 1;
        }
        // Sums the type headers announced by each enclosure while stepping over its descriptor,
        // because the headers of all enclosures follow the last descriptor. With one enclosure
        // whose length byte is 36, the descriptor takes 40 bytes and the headers start at 8 + 40 =
        // 48. A descriptor under 40 bytes is logged but still accepted.
        types += p1[pos + 2];
        size_t desc_len = p1[pos + 3] + 4u;
        if (desc_len <= 39) lib_log(ctx, LED_LOG_LEVEL_DEBUG, "SES: Response too short for page 1: %zu\n", desc_len);
        pos += desc_len;
    }
    for (int i = 0; i < types; ++i) {
        size_t header = pos + 4 * static_cast<size_t>(i);
        if (header + 4 > len) {
            lib_log(ctx, LED_LOG_LEVEL_DEBUG, "SES: Response page 1 truncated at %zu\n", header);
            return 1;
        }
    }
    // Published only after each header was found to fit. An earlier return leaves the count at 0,
    // so the loops over the headers do nothing.
    sp->page1_types = pos;
    sp->page1_types_len = types;

    if (int rc = get_ses_page(fd, &sp->page2, SES_PAGE_ENCLOSURE_STATUS); rc != 0) return rc;
    if (announces_too_much(ctx, sp->page2, SES_PAGE_ENCLOSURE_STATUS)) return 1;
    if (int rc = get_ses_page(fd, &sp->page10, SES_PAGE_ADDITIONAL_STATUS); rc != 0) return rc;
    if (announces_too_much(ctx, sp->page10, SES_PAGE_ADDITIONAL_STATUS)) return 1;
    return 0;
}

int ses_get_slots(ses_pages* sp, std::vector<ses_slot>* slots, led_ctx* ctx) {
    const uint8_t* p1 = sp->page1.buf;
    const uint8_t* p2 = sp->page2.buf;
    const uint8_t* p10 = sp->page10.buf;
    int count = -1;
    for (int i = 0; i < sp->page1_types_len; ++i) {
        const uint8_t* header = p1 + sp->page1_types + 4 * static_cast<size_t>(i);
        if (is_slot_type(header[0])) {
            count = header[1];
            break;
        }
    }
    // -1 means that no slot type was found, which is a failure; a slot type with 0 elements goes
    // on and gives an empty list.
    if (count < 0) return 1;

    // Both walks take the device-slot elements to be the first of page 2 and of page 10.
    auto truncated = [ctx](int pg_code, size_t at) {
        lib_log(ctx, LED_LOG_LEVEL_DEBUG, "SES: Response page %d truncated at %zu\n", pg_code, at);
        return 1;
    };
    // Filled aside and swapped in at the end, so a truncated page leaves the caller's list as it
    // was.
    std::vector<ses_slot> fresh;
    try {
        fresh.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    size_t pos = 8;
    for (int i = 0; i < count; ++i) {
        if (pos + 2 > sp->page10.len) return truncated(SES_PAGE_ADDITIONAL_STATUS, pos);
        const uint8_t* desc = p10 + pos;
        size_t desc_len = desc[1] + 2u;
        if (pos + desc_len > sp->page10.len) return truncated(SES_PAGE_ADDITIONAL_STATUS, pos);
        // Advanced before the protocol test so that a skipped descriptor still moves the walk on;
        // the error below subtracts the length again to report where the descriptor began.
        pos += desc_len;
        if ((desc[0] & 0x0f) != SES_PROTOCOL_SAS) continue;  // slot keeps index -1

        bool eip = (desc[0] & SES_EIP) != 0;
        if (eip && desc_len < 4) return truncated(SES_PAGE_ADDITIONAL_STATUS, pos - desc_len);
        // With EIP set, the descriptor carries its own element index in byte 3 and its address
        // lies four bytes later; otherwise its position in the walk serves as the index.
        int index = eip ? desc[3] : i;
        size_t address_at = eip ? 20 : 16;
        // Skips the 8-byte page header and the 4-byte overall element that leads the type: index 5
        // is at 12 + 20 = 32.
        size_t status_at = 12 + 4 * static_cast<size_t>(index);
        if (status_at + 4 > sp->page2.len) return truncated(SES_PAGE_ENCLOSURE_STATUS, status_at);

        ses_slot& slot = fresh[static_cast<size_t>(i)];
        slot.element_index = index;
        // A descriptor without a phy descriptor holds no address.
        slot.sas_address = address_at + 8 <= desc_len ? read_be64(desc + address_at) : 0;
        const uint8_t* status = p2 + status_at;
        slot.ibpi = (status[2] & SES_STATUS_IDENT) ? LED_IBPI_PATTERN_LOCATE : LED_IBPI_PATTERN_NORMAL;
        // Comes after the identify test so that a fault wins when both are shown.
        if (status[3] & SES_STATUS_FAULT) slot.ibpi = LED_IBPI_PATTERN_FAILED_DRIVE;
    }
    slots->swap(fresh);
    return 0;
}

// Edits the cached page 2 only. Gives 1, with the page unchanged, for a negative index, a pattern
// without a control bit, or an element that no leading slot type has or that lies beyond the page.
int ses_write_msg(led_ibpi_pattern ibpi, ses_pages* sp, int idx) {
    control_bit cb{};
    bool locate_off = ibpi == LED_IBPI_PATTERN_LOCATE_OFF;
    if (idx < 0 || (!locate_off && !control_bit_of(ibpi, cb))) return 1;

    // Among the slot types that lead page 1, the one with the highest element-type code that has
    // element `idx` takes the request: an Array Device Slot wins over a Device Slot.
    const uint8_t* p1 = sp->page1.buf;
    size_t pos2 = 8;
    int best_type = -1;
    size_t element_at = 0;
    for (int i = 0; i < sp->page1_types_len; ++i) {
        const uint8_t* header = p1 + sp->page1_types + 4 * static_cast<size_t>(i);
        if (!is_slot_type(header[0])) break;
        if (header[1] > idx && header[0] > best_type) {
            best_type = header[0];
            // `pos2` is at the type's overall element, which the extra 4 skips. With two types of
            // 12 elements, the second starts at 8 + 52 = 60, and its element 3 is at 60 + 4 + 12 =
            // 76.
            element_at = pos2 + 4 + 4 * static_cast<size_t>(idx);
        }
        pos2 += 4 + 4 * static_cast<size_t>(header[1]);
    }
    if (best_type < 0 || element_at + 4 > sp->page2.len) return 1;

    uint8_t* element = sp->page2.buf + element_at;
    if (locate_off) {
        // Drops the identify bit 0x02 but keeps, among others, the insert, remove and
        // do-not-remove bits here and the fault request 0x20 in byte 3, so ending a locate does
        // not end a requested fault.
        element[2] &= 0x4C;
        element[3] &= 0x3C;
    } else {
        // A pattern replaces the whole element, so earlier requests for this slot do not add up: a
        // locate after a fault leaves only the locate.
        memset(element, 0, 4);
        element[cb.byte] = cb.bit;
    }
    // The select bit asks the enclosure to act on this element. The status code read into the low
    // bits is dropped and only the predicted-failure bit is kept, so PFA gives 0xC0.
    element[0] = SES_CTRL_SELECT | (element[0] & SES_CTRL_PRDFAIL);
    if (best_type != SES_ELEMENT_ARRAY_DEVICE_SLOT) element[1] = 0;
    sp->changes++;
    return 0;
}

// Sends the page at its full announced length, header included. Edits touch only elements, so the
// generation code in bytes 4 to 7 goes back as it was read.
int ses_send_diag(int fd, ses_pages* sp) {
    return g_ses_transport->send_diag(fd, 0, true, false, false, false, 0, sp->page2.buf,
                                      static_cast<int>(sp->page2.len), false, 0);
}
