// A drive kind of the tests whose media is an image in memory: its state, flags, instance, raw size,
// type, NUMA node and rotation are what the test sets; internal I/O, flush, deallocation and reset act
// on the image, each kind of operation counts its calls and fails with the code the test injects.
#pragma once

#include "server/pd/qorin_physical_drive.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>

class QorinConfig;

class MemoryDrive : public QorinPhysicalDrive {
public:
    enum Op { OP_READ, OP_WRITE, OP_WRITE_ZEROES, OP_WRITE_UNCOR, OP_FLUSH, OP_DEALLOC, OP_RESET, OP_COUNT };

    using QorinPhysicalDrive::QorinPhysicalDrive;

    int get_numa_node() override { return numa_node; }
    bool is_hdd() const override { return hdd; }
    bool is_fake() const override { return fake; }
    void handle_lba_alert(bool) override {}
    int dealloc(uint64_t offset, uint64_t length) override;
    int check_resv_status() override { return 0; }
    void debug_io_pause_on(uint8_t, uint64_t, uint64_t) override {}
    void debug_io_pause_off() override {}
    int do_reset() override;
    int do_internal_io(qorin_internal_req& req) override;
    int do_resv_check(resv_check_t, uint64_t&) override { return 0; }
    int do_resv_acquire(uint64_t) override { return 0; }
    int do_resv_release() override { return 0; }
    int do_resv_register() override { return 0; }
    int do_resv_unregister() override { return 0; }

    // `length` bytes of the image from `offset` (zeros where nothing was written).
    std::string image_at(uint64_t offset, uint64_t length) const;

    int numa_node = -1;
    bool hdd = false;
    bool fake = false;
    std::array<int, OP_COUNT> fail_rc{};  // non-zero: every later call of the operation fails so
    std::array<int, OP_COUNT> calls{};

private:
    // Counts the call; the injected failure, else 0.
    int enter(Op op) { return ++calls[op], fail_rc[op]; }
    void put(uint64_t offset, const char* data, uint64_t length);

    std::string image;  // grows with the highest byte written
};

// A drive of `state` with `flags` on a new record of the configuration (GUID `guid`), `nr_sects`
// usable 512-byte sectors and 4 KiB blocks.
std::shared_ptr<MemoryDrive> make_memory_drive(QorinConfig& config, const std::string& guid,
                                               qrapi::PhysicalDriveState state, uint32_t flags = 0,
                                               uint64_t nr_sects = 1ull << 21);
