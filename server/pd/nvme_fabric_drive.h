// A namespace of a remote NVMe-oF subsystem that the host's NVMe-oF stack has connected, found by its
// WWID in the host's NVMe sysfs tree and reached through a kernel-module block device over the
// namespace's node. Reservations and deallocation go to the node itself.
#pragma once

#include "server/pd/qorin_physical_drive.h"

#include "common/kmod/qorin_drive_records.h"

#include <cerrno>
#include <memory>

class NVMeFabricDrive : public QorinPhysicalDrive {
public:
    NVMeFabricDrive(std::shared_ptr<QorinHandle> handle, const qrapi::PhysicalDriveConfig& cfg);
    ~NVMeFabricDrive() override;

    int get_numa_node() override { return -1; }
    uint32_t get_active_nsid() const override { return static_cast<uint32_t>(active_nsid); }
    bool is_hdd() const override { return false; }
    bool support_resv() override { return (nvme_features & QORIN_NVME_CAP_RESV) != 0; }
    int dealloc(uint64_t offset, uint64_t length) override;
    int do_set_vwc(bool on) override;
    int debug_io_pause_on(uint8_t, uint64_t, uint64_t) override { return -EOPNOTSUPP; }
    int debug_io_pause_off() override { return -EOPNOTSUPP; }
    int do_init() override;
    int do_reset() override;
    void do_offline() override;
    // The block path; an I/O error that another host's reservation explains becomes -52.
    int do_internal_io(qorin_internal_req& req) override;
    InternalIoRunner internal_io_runner() override { return bdev_internal_io_runner(); }
    int internal_io_verdict(int rc) override;
    int do_resv_check(resv_check_t kind, uint64_t& key) override;
    int do_resv_acquire(uint64_t preempt_key) override;
    int do_resv_release() override;
    int do_resv_register() override;
    void do_resv_unregister() override;

    static constexpr uint64_t QORIN_NVME_CAP_RESV = 0x400;

    qorin_blk_dev_param blk_param{};
    uint64_t nvme_features = 0;
    int32_t active_nsid = -1;
    // The namespace's own logical-block size: deallocation addresses the namespace in it, while the
    // module's block device (lba_shift) shows 512-byte sectors.
    uint32_t ns_lba_shift = 9;

private:
    int bring_up();
};
