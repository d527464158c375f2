// Any other block device or partition, named by its path or by its partition UUID ("qorin.blk:"
// followed by the path), reached through a kernel-module block device over it. No write cache
// control, no reservations, no slot LED of its own.
#pragma once

#include "server/pd/qorin_physical_drive.h"

#include "common/kmod/qorin_drive_records.h"

#include <cerrno>
#include <memory>
#include <string>

class BlockDeviceDrive : public QorinPhysicalDrive {
public:
    BlockDeviceDrive(std::shared_ptr<QorinHandle> handle, const qrapi::PhysicalDriveConfig& cfg);
    ~BlockDeviceDrive() override;

    int get_numa_node() override { return -1; }
    bool is_hdd() const override { return rotational; }
    int dealloc(uint64_t offset, uint64_t length) override;
    int debug_io_pause_on(uint8_t, uint64_t, uint64_t) override { return -EOPNOTSUPP; }
    int debug_io_pause_off() override { return -EOPNOTSUPP; }
    // Every failure leaves the drive MISSING and answers -22.
    int do_init() override;
    int do_reset() override;
    void do_offline() override;
    int do_internal_io(qorin_internal_req& req) override { return do_bdev_internal_io(&req); }
    InternalIoRunner internal_io_runner() override { return bdev_internal_io_runner(); }

    static constexpr const char* MODEL = "QORIN_Generic_Blk";

    bool rotational = false;
    bool is_partition = false;
    std::string part_uuid;
    qorin_blk_dev_param blk_param{};

private:
    int bring_up();
};
