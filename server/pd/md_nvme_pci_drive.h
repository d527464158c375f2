// An NVMe drive that is a member of a Linux MD array. It stays with the operating system's "nvme"
// driver and the GPU engine never reaches it: Linux MD does the RAID work, the daemon watches the
// drive (its state follows the MD member's state, its health the SMART worker) and guards it with
// an exclusive-write reservation. No kernel instance, no internal I/O, no metadata on the drive.
#pragma once

#include "server/pd/pd_smart_worker.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/storage/md_array.h"

#include <cerrno>
#include <memory>
#include <string>

class MDNVMePCIDrive : public QorinPhysicalDrive {
public:
    MDNVMePCIDrive(std::shared_ptr<QorinHandle> handle, const qrapi::PhysicalDriveConfig& cfg);
    ~MDNVMePCIDrive() override;

    int get_numa_node() override;
    uint32_t get_active_nsid() const override { return static_cast<uint32_t>(active_nsid); }
    // The state from the MD member's state rather than from the flags; no change announcement and
    // no metadata check.
    void revalidate_state(bool missing) override;
    bool is_hdd() const override { return false; }
    bool support_resv() override { return (nvme_features & QORIN_NVME_CAP_RESV) != 0; }
    int dealloc(uint64_t offset, uint64_t length) override;
    // Removes the drive after a SMART fetch hung for more than 60 s (1); records no SMART events.
    int check_smart_status() override;
    int debug_io_pause_on(uint8_t, uint64_t, uint64_t) override { return -EOPNOTSUPP; }
    int debug_io_pause_off() override { return -EOPNOTSUPP; }
    void unset_foreign() override;
    int update_bdf() override;
    int do_init() override;
    // Holds the reservation of a drive in use; the drive carries no metadata to check.
    int post_init(bool check, bool rewrite) override;
    void do_offline() override;
    int do_internal_io(qorin_internal_req&) override { return 0; }
    InternalIoRunner internal_io_runner() override {
        return [](qorin_internal_req&) { return 0; };
    }
    int do_resv_check(resv_check_t kind, uint64_t& key) override;
    int do_resv_acquire(uint64_t preempt_key) override;
    int do_resv_release() override;
    int do_resv_register() override;
    void do_resv_unregister() override;

    static constexpr uint64_t QORIN_NVME_CAP_RESV = 0x400;

    qorin_os_md_slave_info md_slave;
    std::string md_name;
    PDSmartWorker smart{*this};
    uint64_t nvme_features = 0;
    uint8_t mdts = 0;
    int32_t active_nsid = -1;

private:
    int bring_up();
};

// The MD array that holds the member at `path` and the member's state there: 0, or -2 when either
// cannot be read.
int get_md_pd_info(const std::string& path, std::string& md_name, qorin_os_md_slave_info& slave);
