// The reservation commands of the NVMe kinds in their two forms, each a kind's slot body:
// - through the kernel module's passthrough, for PCIe drives the module owns (standard report);
// - through the platform layer on the drive's device node: the MD-backed kind (standard report) and
//   the NVMe-oF kind (extended report, 16-byte host identifiers compared as uuid text).
// This host's identity is read from the configuration at every call: the key is `uuid_low`, the
// 8-byte host identifier `uuid_high`, the 16-byte one the text of the configuration uuid.
#pragma once

#include "server/pd/qorin_physical_drive.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The report buffer and the entries that fit in it after the header.
inline constexpr uint32_t RESV_REPORT_BYTES = 4096;
inline constexpr size_t RESV_STD_HEADER = 24, RESV_STD_ENTRY = 24;
inline constexpr size_t RESV_EXT_HEADER = 64, RESV_EXT_ENTRY = 64;
inline constexpr size_t RESV_STD_ENTRIES_MAX = (RESV_REPORT_BYTES - RESV_STD_HEADER) / RESV_STD_ENTRY;  // 169
inline constexpr size_t RESV_EXT_ENTRIES_MAX = (RESV_REPORT_BYTES - RESV_EXT_HEADER) / RESV_EXT_ENTRY;  // 63

// The NVMe reservation opcodes and the fields the commands use.
inline constexpr uint8_t NVME_OP_RESV_REGISTER = 0x0D;
inline constexpr uint8_t NVME_OP_RESV_REPORT = 0x0E;
inline constexpr uint8_t NVME_OP_RESV_ACQUIRE = 0x11;
inline constexpr uint8_t NVME_OP_RESV_RELEASE = 0x15;
inline constexpr uint32_t RESV_REPORT_NUMD = 0x3FF;     // 1024 dwords, zero-based
inline constexpr uint32_t RESV_RTYPE_WRITE_EXCL = 0x100;  // RTYPE 1 in cdw10 bits 15:8
inline constexpr uint32_t RESV_PASSTHRU_TIMEOUT_MS = 5000;
// xfer_dir of the passthrough request.
inline constexpr int32_t PASSTHRU_FROM_DRIVE = 1;
inline constexpr int32_t PASSTHRU_TO_DRIVE = 2;

// Prints 16 host-identifier bytes as uuid text: two lower-case digits a byte, hyphens after the
// 4th, 6th, 8th and 10th byte.
std::string resv_host_id_text(const uint8_t* bytes16);

// Passthrough form (NVMe PCIe kind).
int resv_passthru_check(QorinPhysicalDrive& pd, QorinPhysicalDrive::resv_check_t question, uint64_t& key);
int resv_passthru_acquire(QorinPhysicalDrive& pd, uint64_t preempt_key);
int resv_passthru_release(QorinPhysicalDrive& pd);
int resv_passthru_register(QorinPhysicalDrive& pd);
void resv_passthru_unregister(QorinPhysicalDrive& pd);

// Device-node form: `fabric` selects the NVMe-oF behaviour (extended report, no host identifier
// written, the module's block-device cache dropped after a preemption and after acquiring).
int resv_node_check(QorinPhysicalDrive& pd, bool fabric, QorinPhysicalDrive::resv_check_t question, uint64_t& key);
int resv_node_acquire(QorinPhysicalDrive& pd, bool fabric, uint64_t preempt_key);
int resv_node_release(QorinPhysicalDrive& pd);
int resv_node_register(QorinPhysicalDrive& pd, bool fabric);
void resv_node_unregister(QorinPhysicalDrive& pd);
// The release of a drive object that goes: only in an existing state, with its outcome logged.
void resv_node_release_on_destroy(QorinPhysicalDrive& pd);
