/*
 * Serves a drive's I/O from a sparse map of 4 KiB blocks. Each operation first passes through
 * enter(), which counts it, calls the test's hook and yields the injected code; a non-zero code
 * ends it before the image or the recorded ranges change. Reads go through image_at() and changes
 * through put(), which both split a byte range at block boundaries.
 */
#include "tests/support/memory_drive.h"

#include "server/config/qorin_config.h"

#include <algorithm>
#include <cstring>

int MemoryDrive::dealloc(uint64_t offset, uint64_t length) {
    if (int rc = enter(OP_DEALLOC)) return rc;
    dealloc_ranges.emplace_back(offset, length);
    put(offset, nullptr, length);
    return 0;
}

int MemoryDrive::do_reset() { return enter(OP_RESET); }

int MemoryDrive::do_set_vwc(bool) { return enter(OP_SET_VWC); }

int MemoryDrive::do_internal_io(qorin_internal_req& req) {
    switch (req.type) {
    case QORIN_IIO_READ: {
        if (int rc = enter(OP_READ)) return rc;
        const std::string data = image_at(req.offset, req.length);
        std::memcpy(reinterpret_cast<void*>(req.buf), data.data(), data.size());
        return 0;
    }
    case QORIN_IIO_WRITE:
        if (int rc = enter(OP_WRITE)) return rc;
        put(req.offset, reinterpret_cast<const char*>(req.buf), req.length);
        bytes_written += req.length;
        return 0;
    case QORIN_IIO_WRITE_ZEROES:
        if (int rc = enter(OP_WRITE_ZEROES)) return rc;
        put(req.offset, nullptr, req.length);
        return 0;
    // Only the range is recorded: the image keeps its bytes, and a later read of them still
    // succeeds unless OP_READ is set to fail.
    case QORIN_IIO_WRITE_UNCORRECTABLE:
        if (int rc = enter(OP_WRITE_UNCOR)) return rc;
        uncor_ranges.emplace_back(req.offset, req.length);
        return 0;
    case QORIN_IIO_FLUSH: return enter(OP_FLUSH);
    // -EINVAL for a type not handled here; it is not counted and on_op is not called.
    default: return -22;
    }
}

std::string MemoryDrive::image_at(uint64_t offset, uint64_t length) const {
    std::string out(length, '\0');
    for (uint64_t done = 0; done < length;) {
        const uint64_t at = offset + done;
        const uint64_t in_block = at % BLOCK;
        // Stops at the block's end: offset 4000 with length 200 takes 96 bytes from block 0, then
        // 104 from block 1.
        const uint64_t n = std::min(length - done, BLOCK - in_block);
        auto it = image.find(at / BLOCK);
        if (it != image.end()) std::memcpy(out.data() + done, it->second.data() + in_block, n);
        done += n;
    }
    return out;
}

// Null `data` means zeros, which lets deallocation and write-zeroes share this path; blocks
// already present are cleared in place, not removed.
void MemoryDrive::put(uint64_t offset, const char* data, uint64_t length) {
    for (uint64_t done = 0; done < length;) {
        const uint64_t at = offset + done;
        const uint64_t in_block = at % BLOCK;
        const uint64_t n = std::min(length - done, BLOCK - in_block);
        auto it = image.find(at / BLOCK);
        if (it == image.end()) {
            if (data == nullptr) {  // zeros where nothing was written are already zeros
                done += n;
                continue;
            }
            it = image.emplace(at / BLOCK, std::array<char, BLOCK>{}).first;
        }
        if (data)
            std::memcpy(it->second.data() + in_block, data + done, n);
        else
            std::memset(it->second.data() + in_block, 0, n);
        done += n;
    }
}

std::shared_ptr<MemoryDrive> make_memory_drive(QorinConfig& config, const std::string& guid,
                                               qrapi::PhysicalDriveState state, uint32_t flags, uint64_t nr_sects) {
    const int id = config.create_pd_conf(guid, qrapi::PDT_NVME_PCI, flags, 0, 20000);
    if (id < 0) return nullptr;
    auto pd = std::make_shared<MemoryDrive>(nullptr, config.get_pd_conf(id));
    // Counted in 512-byte sectors whatever the block size: the default 1 << 21 is 1 GiB, or 262144
    // blocks of 4 KiB.
    pd->nr_sects = nr_sects;
    pd->lba_shift = 12;
    pd->state = state;
    return pd;
}
