// What an NVMe device path leads to: its controller node and namespace, the drive's identity
// (subsystem NQN, model, serial, firmware), the namespace's capacity, the transport, and for drives
// that may become RAID members a few capability values. Commands go through the passthrough seam
// (common/nvme/nvme_passthru.h) as timed calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// Every blocking NVMe administration command waits at most this long.
inline constexpr unsigned QORIN_NVME_ADMIN_TIMEOUT_S = 60;
inline constexpr uint32_t QORIN_NVME_IDENTIFY_LEN = 4096;
inline constexpr uint32_t QORIN_NVME_CAP_UNREAD = 0xDEADBEEF;

struct qorin_nvme_cap_info {
    uint32_t nr_io_queues;       // min(NSQA + 1, NCQA + 1)
    uint32_t mdts;               // Identify Controller MDTS
    uint32_t lbads;              // LBA data size of the format in use, power of two (0 read as 9)
    uint32_t mpsmin;             // CAP.MPSMIN              (PCIe only)
    uint32_t max_queue_entries;  // CAP.MQES + 1, or QORIN_NVME_CAP_UNREAD (PCIe only)
    uint32_t timeout_ms;         // CAP.TO x 500           (PCIe only)
};

// A positive NVMe status s becomes -s; negative codes stay.
constexpr int qorin_nvme_negate(int rc) { return rc > 0 ? -rc : rc; }

// The controller node to send admin commands to and, for a namespace node, its namespace id
// (`nsid` untouched otherwise). 0; -1 for a path of no accepted form; the negative error of a failed
// read or lookup. A namespace is reached through the first live controller of its subsystem.
int parse_nvme_devpath(const std::string& devpath, std::string& ctrl_path, int& nsid);

// Identify Controller / Namespace on an open node, timed, into a fresh 4096-byte buffer aligned to
// 4096. 0, a positive NVMe status or a negative code.
int qorin_nvme_identify_ctrl(int fd, std::shared_ptr<uint8_t>& data);
int qorin_nvme_identify_ns(int fd, uint32_t nsid, std::shared_ptr<uint8_t>& data);

// Writes into the 256-byte SUBNQN field the NQN that the Linux NVMe driver forms for a controller
// that reports none: the NVM Express prefix, VID and SSVID, then SN and MN as stored.
void qorin_nvme_fallback_nqn(uint16_t vid, uint16_t ssvid, const char (&sn)[20], const char (&mn)[40],
                             char (&subnqn)[256]);

// The SUBNQN text of identify data (the fallback when the drive reports none or an unterminated
// one), without trailing whitespace.
std::string qorin_nvme_subnqn_text(const uint8_t* id_ctrl);

// 0 or a negative code; the out-parameters are filled as far as the call got.
int qorin_os_nvme_get_info(const std::string& devpath, std::string& nqn, std::string& model, std::string& serial,
                           std::string& firmware, int& nsid, uint64_t& capacity, std::string& transport,
                           qorin_nvme_cap_info* cap);
