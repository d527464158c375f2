// One emulated PCIe NVMe drive of the kernel-module stand-in: its identity (subsystem NQN, serial,
// model, firmware, one namespace with a 512- or 4096-byte LBA format), its registers and PCI
// configuration space, a sparse backing file, and the administration side of its controller:
// Identify, Get Log Page (SMART / health, LBA status), Get / Set Features (volatile write cache,
// temperature threshold, number of queues, host identifier), Get LBA Status, the reservation
// commands and Dataset Management deallocation. Faults are injected per drive.
// Its storage (DriveStorage) and its fault settings (DriveFaults) are shared with the drive's I/O
// queues (NvmeQueueController), which never take the administration lock.
#pragma once

#include <nvme/ioctl.h>

#include "common/kmod/qorin_drive_records.h"
#include "sim/kmod/drives/drive_faults.h"
#include "sim/kmod/drives/drive_smart.h"
#include "sim/kmod/drives/drive_storage.h"
#include "sim/opal/opal_tper_sim.h"

#include <array>
#include <atomic>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct EmulatedNvmeConfig {
    int index = 0;             // the N of nvme<N> and of the PCI bus 0000:<N+1>:00.0
    std::string serial;
    std::string model;
    std::string firmware;
    std::string subnqn;        // empty: the drive reports none, and hosts form the fallback NQN
    uint64_t blocks = 0;       // namespace size in logical blocks
    unsigned lba_shift = 9;    // 9 or 12
    std::string backing_path;  // host path of the sparse backing file
    int numa_node = 0;
    uint16_t vid = 0x1b96;
    uint16_t ssvid = 0x1b96;
    // A self-encrypting drive hosts a TCG Opal TPer behind Security Send / Receive.
    bool self_encrypting = false;
    bool durable = false;         // flush and FUA also fdatasync the backing file
    bool forced_dblfwd = false;   // the module forces doorbell forwarding for this drive
    std::string psid;  // the label PSID of a self-encrypting drive
    // The drive's slot is driven through NPEM rather than Slot Control indicators.
    bool npem_port = false;
    // The namespace's block queue reports a rotating disk (queue/rotational 1).
    bool rotational = false;
    // Empty: a local PCIe drive. "tcp" or "rdma": a namespace of a remote subsystem that this host
    // is connected to, at the transport address `fabric_address`.
    std::string fabric_transport;
    std::string fabric_address;
    uint32_t nsid = 1;  // the namespace's id behind its controller
    std::string wwid;   // empty: derived from the index
};

// A host identifier as the drive keeps it: 16 bytes; the 8-byte form fills the first 8 (its
// little-endian value) and leaves the rest zero.
using NvmeHostId = std::array<uint8_t, 16>;
NvmeHostId nvme_host_id(uint64_t id8);
// A 16-byte identifier from uuid text (32 hex digits, hyphens anywhere ignored); false for other text.
bool nvme_host_id_from_text(const std::string& text, NvmeHostId& id);

// The stable identity of drive `index` of a machine with drives of `bytes` bytes.
EmulatedNvmeConfig emulated_nvme_default_config(int index, uint64_t bytes, unsigned lba_shift,
                                                const std::string& backing_dir, int numa_nodes);

class EmulatedNvmeDrive {
public:
    explicit EmulatedNvmeDrive(EmulatedNvmeConfig config);
    EmulatedNvmeDrive(const EmulatedNvmeDrive&) = delete;
    EmulatedNvmeDrive& operator=(const EmulatedNvmeDrive&) = delete;
    ~EmulatedNvmeDrive();

    // Creates (or reopens) the sparse backing file at its full size. 0 or a negative errno.
    int open_backing();

    // One passthrough command. `out` holds the bytes sent to the drive, `in` receives up to
    // `in_len` bytes from it; `cmd.result` gets completion dword 0. Returns 0, a positive NVMe status
    // or a negative errno (-19 for a removed drive).
    int command(bool admin, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in, uint32_t in_len);

    // The same command sent by another host, with host identifier `host`: the other system that
    // shares the drive (register, acquire, preempt, report, ...). This host's identifier stays.
    int command_as(const NvmeHostId& host, bool admin, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len,
                   uint8_t* in, uint32_t in_len);

    const EmulatedNvmeConfig& config() const { return cfg; }
    std::string address() const;       // PCI address text
    uint64_t address_value() const;    // pci_bdf_t value
    std::string nqn() const;           // the subsysnqn text the host's driver shows
    std::string wwid() const;
    std::vector<uint8_t> identify_ctrl() const;
    std::vector<uint8_t> identify_ns() const;
    std::vector<uint8_t> pci_config() const;   // 4096 bytes of configuration space
    std::vector<uint8_t> register_page() const;  // the first 4 KiB of BAR0: CAP, VS, ...

    DriveStorage& storage() { return storage_; }
    DriveFaults& faults() { return faults_; }
    // Whether a reservation refuses this host's writes now (read by the I/O queues).
    const std::atomic<bool>* write_blocked_flag() const { return &writes_refused; }

    // The module's internal requests (0x13, 0x0e) and deallocation (0x12) on the drive's storage:
    // 0, -22 for a range outside the namespace or not starting on a block (only reads and writes
    // may end inside one), -19 for a removed drive, -61
    // for a medium error (an unrecoverable block read, an injected media-error status), -52 for a
    // write that another host's reservation refuses. `data` holds req.length bytes for read and write.
    int internal_io(const qorin_internal_req& req, uint8_t* data);
    int module_dealloc(uint64_t first_block, uint64_t block_nr);

    // Faults and test knobs.
    // The identifier this host's commands go under; over a fabric the one the host connected with.
    void set_host_id(const NvmeHostId& host);
    // Another host registers `key` and takes the reservation of `type` (Write Exclusive: 1) at once,
    // whoever held it; command_as sends that host's commands one by one.
    void reserve_by_other_host(uint64_t other_host, uint64_t key, uint8_t type = NVME_RESERVATION_RTYPE_WE);
    // An I/O command failure applies to queued commands too.
    void fail_command(bool admin, uint8_t opcode, int status);  // status > 0 NVMe, < 0 errno
    void clear_faults();
    void set_removed(bool removed);
    bool removed() const;
    void set_temperature(uint16_t kelvin);
    // The other SMART values and how the SMART log page is answered.
    DriveSmart& smart() { return smart_; }
    // Ranges [start, start + count) that the drive tracks as unrecoverable.
    void set_unrecoverable(std::vector<std::pair<uint64_t, uint32_t>> ranges);
    // Replaces the LBA Status Information log page with these bytes (a malformed page, say).
    void set_lba_status_log(std::vector<uint8_t> raw);
    // Range counts of the Dataset Management commands received, in order.
    std::vector<uint32_t> dsm_commands() const;
    bool volatile_write_cache() const;
    // The drive's TPer; null unless the drive is self-encrypting.
    OpalTperSim* tper() { return tper_.get(); }

private:
    int admin_command(nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in, uint32_t in_len);
    int io_command(nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in, uint32_t in_len);
    int features(bool set, nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in, uint32_t in_len);
    int get_log(nvme_passthru_cmd& cmd, uint8_t* in, uint32_t in_len);
    int get_lba_status(nvme_passthru_cmd& cmd, uint8_t* in, uint32_t in_len);
    int reservation_register(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len);
    int reservation_acquire(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len);
    int reservation_release(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len);
    int reservation_report(const nvme_passthru_cmd& cmd, uint8_t* in, uint32_t in_len);
    int dataset_management(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len);
    // Read, Write and Flush on the node: the storage access of internal requests, as NVMe statuses.
    int node_io(const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in, uint32_t in_len);
    int storage_io(const qorin_internal_req& req, uint8_t* data, bool refused);
    std::vector<uint8_t> lba_status_log() const;
    bool write_blocked() const;

    int security(bool send, const nvme_passthru_cmd& cmd, const uint8_t* out, uint32_t out_len, uint8_t* in,
                 uint32_t in_len);

    const EmulatedNvmeConfig cfg;
    std::unique_ptr<OpalTperSim> tper_;
    DriveStorage storage_;
    DriveFaults faults_;
    DriveSmart smart_;
    std::atomic<bool> writes_refused{false};
    mutable std::mutex lock;
    bool gone = false;
    std::map<std::pair<bool, uint8_t>, int> cmd_faults;
    uint16_t temperature = 310;
    bool vwc = true;
    uint16_t over_temp = 343;
    uint16_t under_temp = 0;
    uint32_t queues = 0;  // allocated NCQA << 16 | NSQA, 0 until set
    NvmeHostId host_id{};
    std::optional<std::vector<uint8_t>> lba_log_override;
    std::vector<uint32_t> dsm_log;
    // Reservations of namespace 1: registrants in the order they registered, with their keys.
    std::vector<std::pair<NvmeHostId, uint64_t>> registrants;
    std::vector<std::pair<NvmeHostId, uint64_t>>::iterator registrant(const NvmeHostId& host);
    std::optional<NvmeHostId> holder;
    uint8_t rtype = 0;
    uint32_t generation = 0;
};
