// The local PCIe NVMe drive: taken from the operating system's "nvme" driver and handed to the
// kernel module's "qorin-nvme" driver at construction, brought up against the module's record of
// the drive, reset and taken offline through the module, and handed back when the object goes.
// The daemon sees such a drive only through the module's record, its requests and the drive's node.
#pragma once

#include "server/pd/pd_smart_worker.h"
#include "server/pd/qorin_physical_drive.h"

#include "common/kmod/qorin_drive_records.h"
#include "common/nvme/nvme_identify.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class NVMePCIDrive : public QorinPhysicalDrive {
public:
    NVMePCIDrive(std::shared_ptr<QorinHandle> handle, const qrapi::PhysicalDriveConfig& cfg);
    ~NVMePCIDrive() override;

    int get_numa_node() override;
    uint32_t get_active_nsid() const override { return static_cast<uint32_t>(active_nsid); }
    bool is_hdd() const override { return false; }
    bool support_resv() override { return (nvme_features & QORIN_NVME_CAP_RESV) != 0; }
    int handle_lba_alert(bool record) override;
    int dealloc(uint64_t offset, uint64_t length) override;
    int do_set_vwc(bool on) override;
    int get_wctemp() const override { return wctemp; }
    int get_cctemp() const override { return cctemp; }
    // Removes the drive after a SMART fetch hung for more than 60 s (1); else refreshes the
    // drive's snapshot from the worker's and records the health events of the page (0).
    int check_smart_status() override;
    int debug_io_pause_on(uint8_t op, uint64_t slba, uint64_t nlb) override;
    int debug_io_pause_off() override;
    int nvme_bind() const override;
    int update_bdf() override;
    int do_init() override;
    int do_reset() override;
    void do_offline() override;
    void withdraw() override;
    int do_internal_io(qorin_internal_req& req) override;
    InternalIoRunner internal_io_runner() override;
    int do_resv_check(resv_check_t kind, uint64_t& key) override;
    int do_resv_acquire(uint64_t preempt_key) override;
    int do_resv_release() override;
    int do_resv_register() override;
    void do_resv_unregister() override;

    // 0, or -22 with `reason` set when the device cannot serve as a drive.
    // Logical-block ranges in 4 KiB units, the units touched counted once; empty for a format of
    // neither 512 nor 4096 bytes.
    interval_set<unsigned long> convert_to_4k_lba_range(interval_set<unsigned long> ranges) const;
    static int check_nvme_cap(const std::string& path, const qorin_nvme_cap_info& cap, std::string& reason);
    int nvme_unbind() const;
    int setup_dblfwd();
    int clear_dblfwd();
    // Capabilities, write-cache and write-uncorrectable flags, temperature thresholds and a first
    // SMART read. 0 or the error of the first failing step.
    int get_nvme_features();
    int get_nvme_smart_info();

    // The SMART worker: from construction to destruction, paused until the first successful
    // bring-up, while offline and around resets.
    void create_smart_thread();
    void destroy_smart_thread();
    void pause_smart_thread();
    void resume_smart_thread();
    bool smart_paused();

    // The doorbell-forwarding choice of the constructor (before any device is touched);
    // `server_cpu` tells whether the host processor is a server processor.
    void choose_dblfwd(const std::function<bool()>& server_cpu);

    static constexpr uint64_t QORIN_NVME_CAP_RESV = 0x400;
    // Attempts of the record query: at least 20, one a second.
    static uint32_t query_attempts(uint32_t timeout_ms);
    // Printable ASCII only: a byte outside 0x20..0x7E becomes '?'.
    static std::string printable(const char* bytes, size_t len);

    int32_t active_nsid = -1;
    qorin_pci_nvme_dev nvme_dev{};
    uint64_t nvme_features = 0;
    uint8_t mdts = 0;
    int32_t wctemp = 0;
    int32_t cctemp = 0;

private:
    // Steps 4 to 6 of the construction: PCI function, slot and its LED. The lookup's result.
    int find_pci_function();
    // The hand-over of the PD id and the move to "qorin-nvme"; the bind's result.
    int bind_to_module() const;
    void init_failed();
    // The once-filter of the SMART events: each is recorded once in the life of the drive record.
    bool smart_event_once(uint64_t code);

    PDSmartWorker smart{*this};
};
