// The test drive kind with media: an image in memory. Its state, flags, instance, raw size, type,
// NUMA node and rotation are what the test sets; internal I/O, flush, deallocation and reset act on
// the image, the write-cache switch only answers; each kind of operation counts its calls and fails
// with the code the test injects. Not a fake drive unless the test says so (`fake`).
#pragma once

#include "tests/support/test_drive.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QorinConfig;

class MemoryDrive : public TestDrive {
public:
    enum Op { OP_READ, OP_WRITE, OP_WRITE_ZEROES, OP_WRITE_UNCOR, OP_FLUSH, OP_DEALLOC, OP_RESET, OP_SET_VWC, OP_COUNT };

    MemoryDrive(std::shared_ptr<QorinHandle> handle, const qrapi::PhysicalDriveConfig& cfg)
        : TestDrive(std::move(handle), cfg) {
        fake = false;
    }

    int get_numa_node() override { return numa_node; }
    bool is_hdd() const override { return hdd; }
    // Only recorded, unless `real_removal` asks for the drive layer's own (the state changes).
    void hot_removed(PDRemoveMode mode) override {
        if (real_removal)
            QorinPhysicalDrive::hot_removed(mode);
        else
            TestDrive::hot_removed(mode);
    }
    int dealloc(uint64_t offset, uint64_t length) override;
    int do_reset() override;
    int do_set_vwc(bool on) override;
    int do_internal_io(qorin_internal_req& req) override;
    // Reads the scripted LBA status: fails with `lba_status_rc`, else reports `lba_status` (4 KiB
    // units) and, when `record`, adds it to the drive's alert set.
    int handle_lba_alert(bool record) override {
        ++lba_status_reads;
        if (lba_status_rc != 0) return lba_status_rc;
        if (record) lba_alert_ranges.union_of(lba_status);
        return 0;
    }

    // `length` bytes of the image from `offset` (zeros where nothing was written).
    std::string image_at(uint64_t offset, uint64_t length) const;
    // Places `data` in the image at `offset`, as something written before the test began.
    void write_image(uint64_t offset, const std::string& data) { put(offset, data.data(), data.size()); }

    int numa_node = -1;
    bool hdd = false;
    bool real_removal = false;
    std::array<int, OP_COUNT> fail_rc{};  // non-zero: every later call of the operation fails so
    std::array<int, OP_COUNT> calls{};
    interval_set<unsigned long> lba_status;
    int lba_status_rc = 0;
    int lba_status_reads = 0;
    uint64_t bytes_written = 0;  // by successful writes
    // The byte ranges (offset, length) marked uncorrectable and deallocated, in call order.
    std::vector<std::pair<uint64_t, uint64_t>> uncor_ranges;
    std::vector<std::pair<uint64_t, uint64_t>> dealloc_ranges;
    // Called as each operation begins (before an injected failure), on the thread that runs it.
    std::function<void(Op)> on_op;

private:
    // Counts the call; the injected failure, else 0.
    int enter(Op op) {
        ++calls[op];
        if (on_op) on_op(op);
        return fail_rc[op];
    }
    void put(uint64_t offset, const char* data, uint64_t length);

    // Sparse, by 4 KiB block: members are written near their end (metadata) and rarely elsewhere.
    static constexpr uint64_t BLOCK = 4096;
    std::map<uint64_t, std::array<char, BLOCK>> image;
};

// A drive of `state` with `flags` on a new record of the configuration (GUID `guid`), `nr_sects`
// usable 512-byte sectors and 4 KiB blocks.
std::shared_ptr<MemoryDrive> make_memory_drive(QorinConfig& config, const std::string& guid,
                                               qrapi::PhysicalDriveState state, uint32_t flags = 0,
                                               uint64_t nr_sects = 1ull << 21);
