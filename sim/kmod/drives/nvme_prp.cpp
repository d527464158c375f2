#include "sim/kmod/drives/nvme_prp.h"

#include "sim/kmod/drives/nvme_queue_controller.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t PAGE = QORIN_NVME_PAGE_BYTES;

}  // namespace

// PRP1 may carry an offset, every other entry names a whole page; PRP2 is the second page when at
// most one page remains after the first, else a list, whose last entry chains to the next list page
// when more follow.
uint16_t nvme_prp_walk(const KmodArena& arena, uint64_t prp1, uint64_t prp2, uint64_t len, iovec* iov, int max_iov,
                       int* iovcnt) {
    using namespace nvme_status;
    *iovcnt = 0;
    auto add = [&](uint64_t addr, uint64_t n) -> uint16_t {
        uint8_t* p = arena.at(addr, n);
        if (p == nullptr) return DATA_TRANSFER_ERROR;
        if (*iovcnt > 0) {
            iovec& last = iov[*iovcnt - 1];
            if (static_cast<uint8_t*>(last.iov_base) + last.iov_len == p) {
                last.iov_len += n;
                return 0;
            }
        }
        if (*iovcnt == max_iov) return INVALID_FIELD;
        iov[(*iovcnt)++] = iovec{p, n};
        return 0;
    };
    if ((prp1 & 3) != 0) return PRP_OFFSET_INVALID;
    const uint64_t first = std::min(len, PAGE - (prp1 & (PAGE - 1)));
    if (uint16_t st = add(prp1, first)) return st;
    uint64_t left = len - first;
    if (left == 0) return 0;
    if (left <= PAGE) {
        if ((prp2 & (PAGE - 1)) != 0) return PRP_OFFSET_INVALID;
        return add(prp2, left);
    }
    if ((prp2 & 7) != 0) return PRP_OFFSET_INVALID;
    uint64_t list = prp2;
    for (;;) {
        const uint64_t in_page = (PAGE - (list & (PAGE - 1))) / 8;
        const uint8_t* entries = arena.at(list, in_page * 8);
        if (entries == nullptr) return DATA_TRANSFER_ERROR;
        uint64_t chained = 0;
        for (uint64_t k = 0; k < in_page && left > 0; ++k) {
            uint64_t entry;
            std::memcpy(&entry, entries + 8 * k, sizeof(entry));
            if ((entry & (PAGE - 1)) != 0) return PRP_OFFSET_INVALID;
            if (k == in_page - 1 && left > PAGE) {
                chained = entry;
                break;
            }
            const uint64_t n = std::min(left, PAGE);
            if (uint16_t st = add(entry, n)) return st;
            left -= n;
        }
        if (left == 0) break;
        list = chained;
    }
    return 0;
}
