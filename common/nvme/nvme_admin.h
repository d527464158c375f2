// NVMe administration and reservation commands that the management daemon sends to a drive: host
// identifier, reservations, volatile write cache, SMART / health log, temperature thresholds, the
// capability probe, LBA status and Dataset Management deallocation. Each call opens the node
// itself, sends its commands through the passthrough seam (common/nvme/nvme_passthru.h) and closes it.
//
// Paths are machine paths of controller nodes (/dev/nvme<n>), namespace nodes (/dev/nvme<n>n<m>) or
// the kernel module's drive nodes (/dev/qpd<n>). Results are 0 or negative, with the exceptions
// noted: reservation and host-identifier calls may pass a positive NVMe status on unchanged.
// Timed calls (write cache, SMART, identify, LBA status, deallocation) wait at most 60 s.
#pragma once

#include "common/base/interval_set.h"

#include <cstdint>
#include <string>

struct qorin_nvme_smart_log {
    uint8_t bytes[512];  // the SMART / Health Information log page (02h) as the drive returns it
};
static_assert(sizeof(qorin_nvme_smart_log) == 512);

struct FeatureTempThreshold {
    int32_t wctemp;  // warning composite temperature threshold, degrees Celsius
    int32_t cctemp;  // critical composite temperature threshold, degrees Celsius
};

// Capability flags of qorin_os_nvme_get_features.
inline constexpr uint64_t QORIN_NVME_CAP_NS_MGMT = 0x1;
inline constexpr uint64_t QORIN_NVME_CAP_DSM = 0x2;
inline constexpr uint64_t QORIN_NVME_CAP_DEALLOC_ZEROES = 0x4;
inline constexpr uint64_t QORIN_NVME_CAP_WRITE_ZEROES = 0x8;
inline constexpr uint64_t QORIN_NVME_CAP_COMPARE = 0x10;
inline constexpr uint64_t QORIN_NVME_CAP_VWC = 0x20;
inline constexpr uint64_t QORIN_NVME_CAP_SECURITY = 0x40;
inline constexpr uint64_t QORIN_NVME_CAP_DEALLOC_ONES = 0x80;
inline constexpr uint64_t QORIN_NVME_CAP_WRITE_UNCORRECTABLE = 0x100;
inline constexpr uint64_t QORIN_NVME_CAP_GET_LBA_STATUS = 0x200;
inline constexpr uint64_t QORIN_NVME_CAP_RESERVATIONS = 0x400;

// Command time-out of the reservation, LBA-status and deallocation commands.
inline constexpr uint32_t QORIN_NVME_CMD_TIMEOUT_MS = 5000;
// The Get LBA Status loop reports the whole device once the drive has named more descriptors.
inline constexpr uint64_t QORIN_NVME_MAX_LBA_DESCRIPTORS = 131070;

int qorin_os_nvme_set_hostid(const std::string& path, uint64_t id);
int qorin_os_nvme_resv_register(const std::string& path, uint32_t nsid, uint64_t new_key, uint64_t current_key);
int qorin_os_nvme_resv_unregister(const std::string& path, uint32_t nsid, uint64_t key);
int qorin_os_nvme_acquire_excl_write(const std::string& path, uint32_t nsid, uint64_t current_key,
                                     uint64_t preempt_key);
int qorin_os_nvme_release_excl_write(const std::string& path, uint32_t nsid, uint64_t key);
// The buffer is cleared over `length` bytes first, also when the node cannot be opened.
int qorin_os_nvme_resv_report(const std::string& path, uint32_t nsid, void* buffer, uint32_t length, bool extended);

int qorin_os_nvme_set_vwc(const std::string& path, bool enable);
int qorin_os_nvme_get_vwc(const std::string& path, bool& enabled);
int qorin_os_nvme_get_log_smart(const std::string& path, qorin_nvme_smart_log& log);
int qorin_os_nvme_get_temp_threshold(const std::string& path, FeatureTempThreshold& threshold);
int qorin_os_nvme_get_features(const std::string& path, int nsid, uint64_t& flags, uint8_t& mdts);

// Ranges the drive tracks as unrecoverable, added to `ranges` (never cleared).
int qorin_os_nvme_get_tracked_lba_status(const std::string& path, uint32_t nsid, interval_set<unsigned long>& ranges);
int qorin_os_nvme_get_lba_status(const std::string& path, uint32_t nsid, interval_set<unsigned long>& ranges);
// The Get LBA Status loop from `start_lba` on an open controller node.
int qorin_os_nvme_get_lba_status_cmd(int fd, uint32_t nsid, uint64_t start_lba, interval_set<unsigned long>& ranges);

// Deallocates `block_count` blocks from `start_lba` in as few Dataset Management commands as the
// limits allow. Stops at the first failing command with its error; -22 when `max_ranges` or
// `max_blocks_per_range` is 0.
int qorin_os_nvme_dealloc(const std::string& path, uint8_t max_ranges, uint64_t max_blocks_per_range,
                          uint64_t start_lba, uint64_t block_count, int nsid);
