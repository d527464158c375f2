// A drive without hardware: it has a size but no device. It is ready at construction, never goes
// missing, and its internal I/O and deallocation succeed without doing anything.
#pragma once

#include "server/pd/qorin_physical_drive.h"

#include <cerrno>
#include <memory>

class FakeDrive : public QorinPhysicalDrive {
public:
    FakeDrive(std::shared_ptr<QorinHandle> handle, const qrapi::PhysicalDriveConfig& cfg);
    ~FakeDrive() override;

    int get_numa_node() override { return -1; }
    bool is_hdd() const override { return false; }
    bool is_fake() const override { return true; }
    // Nothing can plug a drive that has no device: reaching this is our own fault.
    void hot_plugged() override;
    void hot_removed(PDRemoveMode) override {}
    int dealloc(uint64_t offset, uint64_t length) override;
    int debug_io_pause_on(uint8_t, uint64_t, uint64_t) override { return -EOPNOTSUPP; }
    int debug_io_pause_off() override { return -EOPNOTSUPP; }
    int do_internal_io(qorin_internal_req&) override { return 0; }

    // 2^31 sectors (1 TiB) unless the record restricts the size.
    static constexpr uint64_t FAKE_MAX_SECTS = 0x80000000;
};
