// The kinds' deallocation of a byte range (their dealloc bodies). 0 when the range now reads
// zeroes; -95 when the caller must write zeroes itself; -19 for a missing drive; another negative
// errno on failure. Offsets and lengths are bytes.
#pragma once

#include "server/pd/qorin_physical_drive.h"

#include <cstdint>

// PCIe drives owned by the kernel module (request 0x12), in the drive's logical blocks. `features`
// are the drive's capability bits (QORIN_NVME_CAP_*). A range not aligned to the logical block is a
// caller's fault and ends the process.
int dealloc_pci_nvme(QorinPhysicalDrive& pd, uint64_t features, uint64_t offset, uint64_t length);
// NVMe-oF drives through Dataset Management on the device node. `ns_lba_shift` is the namespace's own
// logical-block size: the range is converted with it, so exactly the bytes asked for are
// deallocated whatever block size the module's block device shows. Failures become -95.
int dealloc_nvme_fabric(QorinPhysicalDrive& pd, uint64_t features, uint32_t ns_lba_shift, uint64_t offset,
                        uint64_t length);
// SCSI and generic block drives: a discard on the device node through the block path (pieces of at
// most dsm_max_bytes, 30 s at most); -95 without a discard limit. No alignment or state check here.
int dealloc_block(QorinPhysicalDrive& pd, uint64_t offset, uint64_t length);
// MD-backed drives leave the range as it is; fake drives store nothing. Both answer 0.
int dealloc_md(const QorinPhysicalDrive& pd);
int dealloc_fake(const QorinPhysicalDrive& pd);
